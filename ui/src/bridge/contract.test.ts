import { describe, expect, it } from 'vitest';
import { contractProblems, type ListedCommand } from './contract';
import { COMMANDS, type CommandTable } from './table';

// The built back end's `list_commands` answer, handed in by the CTest test
// ui_command_contract; a plain `vitest run` has none and skips the live check.
const listing = (globalThis as { process?: { env?: Record<string, string | undefined> } }).process?.env
  ?.ANVIL_COMMAND_LIST;

describe.skipIf(listing === undefined)("the page's command table against the built back end", () => {
  it('names every command and argument as the back end decodes it', () => {
    const listed = JSON.parse(listing ?? 'null') as ListedCommand[];
    expect(Array.isArray(listed) && listed.length > 0).toBe(true);
    expect(contractProblems(COMMANDS, listed)).toEqual([]);
  });
});

describe('contract check', () => {
  const backEnd: ListedCommand[] = [
    { name: 'list_commands', thread: 'main', args: [] },
    {
      name: 'probe',
      thread: 'task',
      args: [
        { key: 'port', type: 'u16', required: true },
        { key: 'knob', type: 'f32', required: false },
        { key: 'ports', type: 'u16[]', required: true },
      ],
    },
  ];
  const agreeing: CommandTable = { list_commands: {}, probe: { port: 'u16', knob: 'f32?', ports: 'u16[]' } };

  it.each<[string, CommandTable, string[]]>([
    ['agreeing tables', agreeing, []],
    [
      'a misspelled key',
      { ...agreeing, probe: { prot: 'u16', knob: 'f32?', ports: 'u16[]' } },
      ['`probe`: the page lacks argument `port` (u16)', '`probe`: the back end reads no argument `prot`'],
    ],
    [
      'a retyped key',
      { ...agreeing, probe: { port: 'u32', knob: 'f32?', ports: 'u16[]' } },
      ['`probe` argument `port`: the page sends u32, the back end reads u16'],
    ],
    [
      'a list sent as one value',
      { ...agreeing, probe: { port: 'u16', knob: 'f32?', ports: 'u16' } },
      ['`probe` argument `ports`: the page sends u16, the back end reads u16[]'],
    ],
    [
      'a required key the page thinks optional',
      { ...agreeing, probe: { port: 'u16?', knob: 'f32?', ports: 'u16[]' } },
      ['`probe` argument `port`: the page sends optional u16, the back end reads u16'],
    ],
    [
      'an optional key the page thinks required',
      { ...agreeing, probe: { port: 'u16', knob: 'f32', ports: 'u16[]' } },
      ['`probe` argument `knob`: the page sends f32, the back end reads optional f32'],
    ],
    [
      'a renamed command',
      { list_commands: {}, prob: agreeing.probe },
      ['the back end has no command `prob`', "the page's table lacks command `probe`"],
    ],
  ])('%s', (_name, table, problems) => {
    expect(contractProblems(table, backEnd)).toEqual(problems);
  });
});
