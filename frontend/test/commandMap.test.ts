// @vitest-environment node
// The command map against the C++ sources it describes: a command, argument or event renamed on
// one side only fails here, before it fails at run time.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { CORE_COMMAND_ARGS, DOWNLOAD_CHANNEL_PREFIX, EVENT_NAMES, SHELL_COMMAND_NAMES } from '../src/core/commandMap';

// npm runs the tests in frontend/.
const sources = join(process.cwd(), '..', 'src');
const read = (path: string) => readFileSync(join(sources, path), 'utf8');

function cppFiles(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return cppFiles(path);
    return /\.(h|cpp)$/.test(name) && !/_test\.(h|cpp)$/.test(name) ? [path] : [];
  });
}

// Each entry of the table with the argument names its handler reads, in reading order; an argument
// read through a `…_arg(a)` helper is the one that helper reads.
function commandTable(): Record<string, string[]> {
  const text = read('app/command_table.cpp');
  const helperArg = (helper: string) =>
    new RegExp(`\\b${helper}\\(const ArgReader& a\\)[^]*?\\ba\\.[a-z_]+\\("([A-Za-z]+)"\\)`).exec(text)?.[1] ?? `${helper}?`;
  const body = text.slice(text.indexOf('kCommands'), text.indexOf('});', text.indexOf('kCommands')));
  const entries = [...body.matchAll(/\{"([a-z_]+)",/g)];
  return Object.fromEntries(
    entries.map((entry, i) => {
      const handler = body.slice(entry.index, entries[i + 1]?.index ?? body.length);
      const reads = [...handler.matchAll(/\ba\.[a-z_]+\("([A-Za-z]+)"\)|\b([a-z_]+_arg)\(a\)/g)];
      return [entry[1], reads.map((m) => m[1] ?? helperArg(m[2]))];
    }),
  );
}

// The table's size counted by its handlers (one each, up to its index), so a parse that misses
// entries fails here.
function tableSize(): number {
  const text = read('app/command_table.cpp');
  return text.slice(text.indexOf('kCommands'), text.indexOf('kIndex')).match(/\[\]\(const ArgReader&/g)?.length ?? 0;
}

// The event names the core emits: its `k…Event` constants and the literal names its `emit…` calls pass.
function emittedEvents(): string[] {
  const names = new Set<string>();
  for (const file of cppFiles(sources)) {
    const text = readFileSync(file, 'utf8');
    for (const m of text.matchAll(/\bk[A-Za-z]+Event\s*=\s*"([^"]+)"/g)) names.add(m[1]);
    for (const m of text.matchAll(/\bemit\w*\((?:\w+,\s*)?"([^"]+)"/g)) names.add(m[1]);
  }
  return [...names].sort();
}

describe('the command map', () => {
  it('names the core table’s commands, each with the arguments its handler reads', () => {
    const table = commandTable();
    expect(Object.keys(CORE_COMMAND_ARGS).sort()).toEqual(Object.keys(table).sort());
    expect(Object.keys(table)).toHaveLength(tableSize());
    for (const [name, args] of Object.entries(CORE_COMMAND_ARGS)) {
      expect({ name, args: [...args].sort() }).toEqual({ name, args: [...(table[name] ?? [])].sort() });
    }
  });

  it('calls only built-ins the shell answers', () => {
    const builtins = read('shell/builtin_commands.cpp');
    const updater = read('shell/updater/updater.cpp');
    for (const name of SHELL_COMMAND_NAMES) {
      const windowOp = name.startsWith('plugin:window|') ? name.slice('plugin:window|'.length) : null;
      // The shell passes the updater's keys on to the updater, which must answer them too.
      const byUpdater = /^plugin:(updater|resources)\|/.test(name);
      const answered = windowOp
        ? builtins.includes(`command == "${windowOp}"`)
        : builtins.includes(`"${name}"`) && (!byUpdater || updater.includes(`key == "${name}"`));
      expect({ name, answered }).toEqual({ name, answered: true });
    }
  });

  it('names every event the core emits, and no other', () => {
    expect([...EVENT_NAMES].sort()).toEqual(emittedEvents());
    expect(read('shell/updater/updater.cpp')).toContain(`"${DOWNLOAD_CHANNEL_PREFIX}{}"`);
  });
});
