// The PROTECTIONS explainer: one entry per protection layer, and the two-column layout.

export type ExplainerGroup = 'anvil' | 'shared';
export type ExplainerAccent = 'emerald' | 'amber' | 'cyan' | 'sky';

export interface ExplainerEntry {
  group: ExplainerGroup;
  accent: ExplainerAccent;
  title: string;
  body: string;
}

export const EXPLAINER_GROUPS: ReadonlyArray<{ id: ExplainerGroup; heading: string; subtitle: string }> = [
  {
    id: 'anvil',
    heading: 'Only in Bastion Anvil',
    subtitle: 'Layers this console adds for a workstation with the network taken out.',
  },
  {
    id: 'shared',
    heading: 'Also in Lodestar',
    subtitle: 'Layers shared with the Lodestar bar, running here on every request.',
  },
];

export const EXPLAINER_ENTRIES: readonly ExplainerEntry[] = [
  {
    group: 'anvil',
    accent: 'emerald',
    title: 'NO NETWORK PATH AT ALL',
    body:
      'There is no remote model dispatch in this program: every channel talks to a server on this machine, and nothing else. ' +
      "The window's content-security policy only allows connections to localhost, so even a compromised page has nowhere to send anything.\n\n" +
      'No account, no sign-in, no telemetry endpoint. Search the program file for the host name of any cloud AI provider — you will not find one.',
  },
  {
    group: 'anvil',
    accent: 'amber',
    title: 'HAM RADIO (CW) — LIVE MORSE DECODE & PRACTICE',
    body:
      'Ham radio is licensed amateur radio; CW is its oldest mode, Morse code sent as an on-off tone. ' +
      'Live decode listens to the microphone through a Goertzel filter tuned to the TONE pitch (400 to 1200 Hz), works out the speed from the signal itself and shows it as WPM, ' +
      'and stays silent until the tone clears a usable signal-to-noise margin. A key-down lamp and a strength bar show what it hears.\n\n' +
      'Practice checks you against the ITU table; KEY IT plays a sidetone at PARIS timing and TRAIN mode drills you. The CW MODE switch picks AUTO, TRAIN or OFF. ' +
      'Tested against synthesised tones — not yet against a real transmitter.',
  },
  {
    group: 'anvil',
    accent: 'emerald',
    title: 'V.E.V.E.R. OFFLINE REFERENCE',
    body:
      'Maps, medical, recipes and RF references read only from the BastionAnvil/nomad folder in your home directory. ' +
      'Maps come from a .pmtiles file you supply. No daemon, no index server, no network call.\n\n' +
      'If a shelf is empty it stays empty — you get nothing rather than content nobody checked.',
  },
  {
    group: 'anvil',
    accent: 'sky',
    title: 'MODEL WEIGHT INTEGRITY',
    body:
      'Computes the SHA-256 of a model file, streamed on a background thread so the console stays responsive. ' +
      "There is no built-in list of known-good hashes: comparing the digest with the publisher's is yours to do.",
  },
  {
    group: 'anvil',
    accent: 'amber',
    title: 'REAL GENERATION CONTROLS',
    body:
      'The TEMP and TOP-P knobs on each channel are passed straight to the model server as sampling parameters. ' +
      "Leave a knob at DEF and the server's own default applies.",
  },
  {
    group: 'anvil',
    accent: 'emerald',
    title: 'SIX LOCAL CHANNELS',
    body:
      'Every channel talks to a model server on this machine — Ollama, LM Studio, vLLM, Text Generation WebUI, or any endpoint speaking the OpenAI-compatible chat interface. ' +
      'No provider account is needed.\n\n' +
      'Caps count tokens, not dollars: a dollar cap on a free local model would never trip.',
  },
  {
    group: 'shared',
    accent: 'emerald',
    title: 'NETWORK PORT DIRECTOR',
    body:
      'Every request is checked against a port blocklist in the back end before the socket opens, and again on every redirect hop. ' +
      'SSH (22), SMTP (25, 465, 587) and other high-risk ports are refused.\n\n' +
      "It governs this program's own traffic only, so it needs no administrator rights.",
  },
  {
    group: 'shared',
    accent: 'amber',
    title: 'CUSTOM PORT BLOCKLIST',
    body: 'Ports you add on the PROFILE page are refused by exactly the same pre-connection check as the built-in ones.',
  },
  {
    group: 'shared',
    accent: 'cyan',
    title: 'CONTEXT INJECTION SHIELD',
    body:
      'Prompts are scanned in memory before dispatch: look-alike letters are folded back to plain ones, zero-width characters stripped, ' +
      'bypass phrasings and hidden base64 payloads flagged. Flagged phrases are sent as typed unless STRIP FLAGGED is on, which removes them before sending.\n\n' +
      'It protects the model from the input — only the category of a finding is logged, never the text.',
  },
  {
    group: 'shared',
    accent: 'cyan',
    title: 'MUTE / SOLO / PAUSE / HALT',
    body:
      'Four separate controls. MUTE hides the output while the channel keeps working and counting. PAUSE freezes the channel in place.\n\n' +
      "HALT is the hard stop: it pushes the model out of the server's memory at once instead of leaving it for Ollama's keep-alive window. " +
      'SOLO suspends every other channel.',
  },
  {
    group: 'shared',
    accent: 'amber',
    title: 'RFT CROSS-CHECK',
    body:
      'Levels 1 and 2 are the fast path with no review. Levels 3 to 5 have one to three other active channels review each reply; ' +
      "all must agree, or the reply is withheld with the reviewer's reason.\n\n" +
      'With no other channel active, the review is skipped.',
  },
  {
    group: 'shared',
    accent: 'sky',
    title: 'CHANNEL ROLLBACK',
    body:
      'UNDO steps a channel back up to five turns, in memory only and never logged. ' +
      'It cleans the strip: no conversation history is ever sent to the model, so there is nothing to take back from it.',
  },
  {
    group: 'shared',
    accent: 'cyan',
    title: 'CHANNEL TALKBACK',
    body:
      'Push-to-talk speech is transcribed on this machine and never stored or logged. The transcript lands in the composer and passes the same shield as typed text; ' +
      'a failed recording types nothing.\n\n' +
      'Spoken channel commands — pause and resume, mute and unmute, halt and revive, solo and unsolo — are matched by fixed rules and touch only the named channel.',
  },
  {
    group: 'shared',
    accent: 'sky',
    title: "OPERATOR'S LOG",
    body:
      "Events are appended to a newline-delimited JSON file in the program's data directory, with real token counts. " +
      'Grep it with ordinary tools; a torn write costs one line, never the file.',
  },
  {
    group: 'shared',
    accent: 'amber',
    title: 'SIEM WEBHOOK',
    body:
      'The one outbound exception: a Splunk HEC, Datadog or generic JSON endpoint that you name receives blocked threats. ' +
      'Off unless configured, and posted by the back end, not by the window.\n\n' +
      'Leave it empty for an air-gapped console.',
  },
];

const characters = (text: string) => Array.from(text).length;

/**
 * Deals the entries into two columns: each goes to the column whose bodies so far hold
 * fewer characters, the left one on a tie.
 */
export function balanceColumns<T extends { body: string }>(entries: readonly T[]): [T[], T[]] {
  const columns: [T[], T[]] = [[], []];
  const totals = [0, 0];
  for (const entry of entries) {
    const side = totals[1] < totals[0] ? 1 : 0;
    columns[side].push(entry);
    totals[side] += characters(entry.body);
  }
  return columns;
}
