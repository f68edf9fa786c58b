// @vitest-environment node
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, expect, it } from 'vitest';
import { build } from 'vite';
import { MOCK_BRIDGE_MARKER } from './mockBridge';

// npm runs the tests in frontend/.
const root = process.cwd();
const scratch = mkdtempSync(join(tmpdir(), 'qm-dist-'));

afterAll(() => rmSync(scratch, { recursive: true, force: true }));

function files(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? files(path) : [path];
  });
}

it('the build output holds no trace of the mock bridge', async () => {
  // QM_FRONTEND_DIST: a build tree's output (scripts/test); else a fresh build of our own.
  let dist = process.env.QM_FRONTEND_DIST;
  if (!dist) {
    dist = join(scratch, 'dist');
    await build({ root, logLevel: 'silent', build: { outDir: dist, emptyOutDir: true } });
  }
  const built = files(dist);
  expect(built.some((f) => f.endsWith('index.html'))).toBe(true);
  for (const file of built) {
    const text = readFileSync(file, 'latin1');
    expect(text.includes(MOCK_BRIDGE_MARKER), file).toBe(false);
    expect(text.includes('installMockBridge'), file).toBe(false);
  }
}, 60_000);
