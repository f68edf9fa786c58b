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

// QM_FRONTEND_DIST: a build tree's output (scripts/test); else a fresh build of our own, made once.
let built: Promise<string[]> | undefined;
function builtFiles(): Promise<string[]> {
  built ??= (async () => {
    let dist = process.env.QM_FRONTEND_DIST;
    if (!dist) {
      dist = join(scratch, 'dist');
      await build({ root, logLevel: 'silent', build: { outDir: dist, emptyOutDir: true } });
    }
    return files(dist);
  })();
  return built;
}

it('the build output holds no trace of the mock bridge', async () => {
  const built = await builtFiles();
  expect(built.some((f) => f.endsWith('index.html'))).toBe(true);
  for (const file of built) {
    const text = readFileSync(file, 'latin1');
    expect(text.includes(MOCK_BRIDGE_MARKER), file).toBe(false);
    expect(text.includes('installMockBridge'), file).toBe(false);
  }
}, 60_000);

it('every font face ships once, as woff2, and names a file of the build', async () => {
  const built = await builtFiles();
  const names = new Set(built.map((f) => f.slice(f.lastIndexOf('/') + 1)));
  expect(built.filter((f) => f.endsWith('.woff'))).toEqual([]);
  const css = built
    .filter((f) => f.endsWith('.css'))
    .map((f) => readFileSync(f, 'utf8'))
    .join('\n');
  const faces = css.match(/@font-face\{[^}]*\}/g) ?? [];
  expect(faces.length).toBeGreaterThan(0);
  for (const face of faces) {
    const urls = [...face.matchAll(/url\(([^)]*)\)/g)].map((m) => m[1].replace(/^["']|["']$/g, ''));
    expect(urls.length, face).toBe(1);
    expect(urls[0], face).toMatch(/\.woff2$/);
    expect(names.has(urls[0].slice(urls[0].lastIndexOf('/') + 1)), face).toBe(true);
  }
}, 60_000);
