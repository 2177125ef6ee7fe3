// Holds the page's command table against the back end's own listing (the answer of
// `list_commands`): the same command names, and for each the same argument keys with
// the same types and the same required-or-optional. Used by the suite only.
import type { CommandTable } from './table';

/** One command as `list_commands` answers it. */
export interface ListedCommand {
  name: string;
  thread: string;
  args: Array<{ key: string; type: string; required: boolean }>;
}

const describe = (type: string, required: boolean) => (required ? type : `optional ${type}`);

/** Every difference between the two, one line each; none when they agree. */
export function contractProblems(table: CommandTable, listed: readonly ListedCommand[]): string[] {
  const problems: string[] = [];
  const backEnd = new Map(listed.map((c) => [c.name, c]));
  for (const name of Object.keys(table)) {
    if (!backEnd.has(name)) problems.push(`the back end has no command \`${name}\``);
  }
  for (const command of listed) {
    const page = table[command.name];
    if (!page) {
      problems.push(`the page's table lacks command \`${command.name}\``);
      continue;
    }
    const read = new Set<string>();
    for (const { key, type, required } of command.args) {
      read.add(key);
      const declared = page[key];
      const backEndSays = describe(type, required);
      if (declared === undefined) {
        problems.push(`\`${command.name}\`: the page lacks argument \`${key}\` (${backEndSays})`);
        continue;
      }
      const optional = declared.endsWith('?');
      const pageSays = describe(optional ? declared.slice(0, -1) : declared, !optional);
      if (pageSays !== backEndSays)
        problems.push(
          `\`${command.name}\` argument \`${key}\`: the page sends ${pageSays}, the back end reads ${backEndSays}`,
        );
    }
    for (const key of Object.keys(page)) {
      if (!read.has(key)) problems.push(`\`${command.name}\`: the back end reads no argument \`${key}\``);
    }
  }
  return problems;
}
