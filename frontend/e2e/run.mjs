// npm run e2e [-- NAME...]: runs e2e/NAME.test.mjs (every script when no name is given) on node --test.
import { readdirSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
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
// A step that hangs fails after five minutes instead of holding the whole run.
const run = spawnSync(process.execPath, ['--test', '--test-concurrency=1', '--test-timeout=300000', ...files], { stdio: 'inherit' });
process.exit(run.status ?? 1);
