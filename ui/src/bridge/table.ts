// The back end's commands as the page calls them: one table of command names and their
// argument keys, each with its type as the back end's `list_commands` names it
// ("boolean", "string", "u16", "u32", "u64", "f32", "f64", "object" for a record, a list
// as "u16[]"); a key the call may leave out or send as null ends in "?". `invoke` takes
// its arguments typed from this table, and the suite holds the table against the built
// back end's `list_commands`, so a renamed or retyped argument fails one or the other.

type Scalar = 'boolean' | 'string' | 'u8' | 'u16' | 'u32' | 'u64' | 'i32' | 'i64' | 'f32' | 'f64' | 'object' | 'any';
type Plain = Scalar | `${Scalar}[]`;
export type ArgType = Plain | `${Plain}?`;

export const COMMANDS = {
  list_commands: {},
  quit_app: {},
  set_toolbar_expanded: { expanded: 'boolean', collapsedHeight: 'f64?' },
  start_resize: {},
  scan_local_ports: {},
  probe_local_port: { port: 'u16', id: 'string' },
  check_egress: { url: 'string', customBlocklist: 'u16[]' },
  default_blocked_ports: {},
  dispatch_local_request: {
    channel: 'string',
    port: 'u16',
    model: 'string',
    prompt: 'string',
    maxTokens: 'u32?',
    customBlocklist: 'u16[]?',
    temperature: 'f32?',
    topP: 'f32?',
  },
  dispatch_local_stream: {
    channel: 'string',
    port: 'u16',
    model: 'string',
    prompt: 'string',
    maxTokens: 'u32?',
    customBlocklist: 'u16[]?',
    temperature: 'f32?',
    topP: 'f32?',
    requestId: 'string',
  },
  dispatch_stop: { requestId: 'string' },
  unload_local_model: { channel: 'string', port: 'u16', model: 'string' },
  vault_store_key: { provider: 'string', key: 'string' },
  vault_key_hint: { provider: 'string' },
  vault_has_key: { provider: 'string' },
  vault_delete_key: { provider: 'string' },
  append_telemetry: { events: 'object[]' },
  read_telemetry: { offset: 'u64', limit: 'u64', modelFilter: 'string?', category: 'string?' },
  delete_telemetry_event: { id: 'string' },
  clear_telemetry: {},
  telemetry_file_path: {},
  post_siem_event: { url: 'string', event: 'object' },
  forward_siem_event: { url: 'string', event: 'object' },
  siem_forward_status: {},
  nomad_ensure_dirs: {},
  nomad_data_dir_path: {},
  nomad_list_docs: {},
  nomad_read_doc: { filename: 'string' },
  nomad_maps_status: {},
  nomad_list_archives: {},
  hash_file: { path: 'string' },
  cw_list_inputs: {},
  cw_start: { toneHz: 'f32?', deviceName: 'string?' },
  cw_stop: {},
  cw_set_tone: { toneHz: 'f32' },
  sdr_start: { freqHz: 'u32', toneHz: 'f32?' },
  sdr_stop: {},
  sdr_set_frequency: { freqHz: 'u32' },
  sdr_set_volume: { volume: 'f32' },
  talkback_start: {},
  talkback_stop: {},
  talkback_model_path: {},
  runs_keep: { run: 'object' },
  runs_vote: {
    runId: 'string',
    at: 'u64',
    outcome: 'string',
    winner: 'string?',
    models: 'string[]',
    selfNamed: 'string[]',
  },
  runs_list: { tag: 'string?' },
  runs_leaderboard: { tag: 'string?', resamples: 'u32?', seed: 'u64?' },
  runs_forget: {},
} as const satisfies Record<string, Record<string, ArgType>>;

export type CommandTable = Record<string, Record<string, ArgType>>;
export type CommandName = keyof typeof COMMANDS;

type Stripped<T> = T extends `${infer P}?` ? P : T;
type ValueOf<T> = T extends `${infer E}[]`
  ? ValueOf<E>[]
  : T extends 'boolean'
    ? boolean
    : T extends 'string'
      ? string
      : T extends 'object'
        ? object
        : T extends 'any'
          ? unknown
          : number;
type Flat<T> = { -readonly [K in keyof T]: T[K] };

/** The argument object of one command: required keys required, optional ones may be null. */
export type ArgsOf<N extends CommandName> = Flat<
  {
    [K in keyof (typeof COMMANDS)[N] as (typeof COMMANDS)[N][K] extends `${string}?` ? never : K]: ValueOf<
      (typeof COMMANDS)[N][K]
    >;
  } & {
    [K in keyof (typeof COMMANDS)[N] as (typeof COMMANDS)[N][K] extends `${string}?` ? K : never]?: ValueOf<
      Stripped<(typeof COMMANDS)[N][K]>
    > | null;
  }
>;

/** A command without required arguments may be called without an argument object. */
export type ArgsParam<N extends CommandName> = {} extends ArgsOf<N> ? [args?: ArgsOf<N>] : [args: ArgsOf<N>];
