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

// ---- real mode: the release program's loopback bridge against the stand-in service

import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { setTimeout as sleep } from 'node:timers/promises';

export const releaseTree = process.env.QM_E2E_TREE || join(repoDir, 'build/release');

// Why the real mode cannot run here, or null when the release program offers --serve (its usage
// line names it).
export function whyNoServe() {
  const program = join(releaseTree, 'quillmere');
  if (!existsSync(program)) return `${program} is missing: build the release tree`;
  const run = spawnSync(program, ['--no-such-option'], { encoding: 'utf8', timeout: 10_000 });
  return `${run.stderr}${run.stdout}`.includes('--serve') ? null : `${program} has no --serve`;
}

async function waitFor(what, probe, ms = 30_000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

// The stand-in service on a free loopback port, seeded with `state` ({accounts: [...]}).
export async function startFakeService(scratch, state) {
  const portFile = join(scratch, 'service.port');
  const seed = join(scratch, 'service-state.json');
  writeFileSync(seed, JSON.stringify(state));
  const child = spawn(
    join(releaseTree, 'quillmere-fake-service'),
    ['--port', '0', '--port-file', portFile, '--base-path', '/api/', '--request-log', join(scratch, 'requests.jsonl'),
      '--state', seed],
    { stdio: ['ignore', 'ignore', 'inherit'] },
  );
  const port = await waitFor('the stand-in service', () => {
    const text = existsSync(portFile) ? readFileSync(portFile, 'utf8').trim() : '';
    return /^\d+$/.test(text) ? text : null;
  });
  const origin = `http://127.0.0.1:${port}`;
  return {
    apiUrl: `${origin}/api/`,
    control: (method, name, body) =>
      fetch(`${origin}/_fake/${name}`, {
        method,
        headers: { 'Content-Type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
      }),
    stop: () => child.kill('SIGKILL'),
  };
}

// `quillmere --serve` with fresh data folders; resolves once its address line is out.
export async function startServe(scratch, serviceUrl) {
  const dirs = {};
  for (const sub of ['local', 'roaming', 'home', 'tmp']) {
    dirs[sub] = join(scratch, sub);
    mkdirSync(dirs[sub], { recursive: true, mode: 0o700 });
  }
  const env = { ...process.env };
  for (const key of Object.keys(env)) if (key.startsWith('QUILLMERE_')) delete env[key];
  Object.assign(env, {
    QUILLMERE_LOCAL_DATA_DIR: dirs.local,
    QUILLMERE_ROAMING_DATA_DIR: dirs.roaming,
    QUILLMERE_HOME_DIR: dirs.home,
    QUILLMERE_TEMP_DIR: dirs.tmp,
    QUILLMERE_CREDENTIAL_STORE: 'memory',
    QUILLMERE_SERVICE_URL: serviceUrl,
    QUILLMERE_OPENER_LOG: join(scratch, 'opener.log'),
  });
  const child = spawn(join(releaseTree, 'quillmere'), ['--serve'], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  child.stdout.on('data', (chunk) => (out += chunk));
  const url = await waitFor('the --serve address line', () => {
    for (const line of out.split('\n')) {
      try {
        const parsed = JSON.parse(line);
        if (parsed?.serve?.url) return parsed.serve.url;
      } catch {
        // not the address line
      }
    }
    return null;
  });
  const logDir = join(dirs.local, 'Quillmere', 'logs');
  return {
    url,
    logText: () =>
      existsSync(logDir)
        ? readdirSync(logDir)
            .filter((f) => f.startsWith('quillmere.'))
            .sort()
            .map((f) => readFileSync(join(logDir, f), 'utf8'))
            .join('')
        : '',
    stop: async () => {
      child.kill('SIGTERM');
      await Promise.race([new Promise((ok) => child.once('exit', ok)), sleep(10_000)]);
      child.kill('SIGKILL');
    },
  };
}

export function scratchFolder(name) {
  const dir = mkdtempSync(join(tmpdir(), `qm-e2e-${name}-`));
  return { dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}
