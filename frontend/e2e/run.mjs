// npm run e2e [-- NAME...]: runs e2e/NAME.test.mjs (every script when no name is given) on node --test.
import { readdirSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import { availableParallelism } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const all = readdirSync(here)
  .filter((f) => f.endsWith('.test.mjs'))
  .sort();
const names = process.argv.slice(2);
const missing = names.filter((n) => !all.includes(`${n}.test.mjs`));
if (missing.length > 0) {
  console.error(`e2e: no script named ${missing.join(', ')} (have: ${all.map((f) => f.replace('.test.mjs', '')).join(', ')})`);
  process.exit(2);
}
const files = (names.length > 0 ? names.map((n) => `${n}.test.mjs`) : all).map((f) => join(here, f));
// Two side by side even on two cores: one alone leaves gaps while it waits on the program and the
// stand-ins (a fifth less time for the whole run on two cores). A step that hangs fails after five
// minutes instead of holding the whole run.
const concurrency = Math.max(2, Math.floor(availableParallelism() / 2));
const run = spawnSync(process.execPath, ['--test', `--test-concurrency=${concurrency}`, '--test-timeout=300000', ...files], {
  stdio: 'inherit',
});
process.exit(run.status ?? 1);
