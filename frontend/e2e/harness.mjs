// Shared pieces of the browser scripts: Debian's chromium driven by playwright-core (never a
// downloaded browser), a small static server for the mock mode, the mock bridge compiled from
// test/mockBridge.ts, and numbered screenshots under build/e2e-artifacts/{script}/.

import { createServer } from 'node:http';
import { existsSync, mkdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, extname, join, normalize, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import ts from 'typescript';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const frontendDir = resolve(here, '..');
export const repoDir = resolve(frontendDir, '..');

export const CHROMIUM = process.env.QM_CHROMIUM || '/usr/bin/chromium';

export function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  });
}

// The release tree's build output, else the test tree's; QM_E2E_DIST names another.
export function distDir() {
  const candidates = [
    process.env.QM_E2E_DIST,
    join(repoDir, 'build/release/frontend/dist'),
    join(repoDir, 'build/test/frontend/dist'),
  ].filter(Boolean);
  const found = candidates.find((dir) => existsSync(join(dir, 'index.html')));
  if (!found) throw new Error(`no front-end build output in ${candidates.join(', ')}: build a tree first`);
  return found;
}

const TYPES = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2',
};

// Serves `root` on 127.0.0.1 with the index fallback of the embedded table: a path that is no file
// answers the index page.
export async function startStaticServer(root) {
  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    let path = normalize(join(root, decodeURIComponent(url.pathname)));
    if (!path.startsWith(root + sep) || !existsSync(path) || statSync(path).isDirectory()) {
      path = join(root, 'index.html');
    }
    res.writeHead(200, { 'Content-Type': TYPES[extname(path)] || 'application/octet-stream' });
    res.end(readFileSync(path));
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}/`, close: () => new Promise((ok) => server.close(ok)) };
}

// test/mockBridge.ts as a page script that installs the bridge with `handlers` and keeps the handle
// on window.__qmMock.
export function mockBridgeScript(handlers) {
  const source = readFileSync(join(frontendDir, 'test/mockBridge.ts'), 'utf8');
  const { outputText } = ts.transpileModule(source, {
    compilerOptions: { module: ts.ModuleKind.CommonJS, target: ts.ScriptTarget.ES2022 },
  });
  return `(() => {
    const exports = {};
    ${outputText}
    window.__qmMock = exports.installMockBridge(${JSON.stringify(handlers)});
  })();`;
}

// Numbered screenshots of one script's named steps.
export function screenshots(script) {
  const dir = join(repoDir, 'build/e2e-artifacts', script);
  mkdirSync(dir, { recursive: true });
  let n = 0;
  return async (page, step) => {
    n += 1;
    await page.screenshot({ path: join(dir, `${String(n).padStart(2, '0')}-${step}.png`) });
  };
}
