// Shared pieces of the browser scripts: Debian's chromium through playwright-core, the two modes
// (the built page with the mock bridge, or the real program's loopback bridge) and named steps that
// each leave a screenshot in build/e2e-artifacts/{script}/{NN}-{step}.png.

import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { once } from 'node:events';
import { createReadStream, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { basename, dirname, extname, join, normalize, resolve, sep } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';
import { chromium } from 'playwright-core';
import ts from 'typescript';

export const frontendDir = resolve(dirname(fileURLToPath(import.meta.url)), '..');
export const repoDir = resolve(frontendDir, '..');
export const releaseDir = process.env.QM_E2E_RELEASE_DIR || join(repoDir, 'build', 'release');
export const artifactsDir = join(repoDir, 'build', 'e2e-artifacts');

export const CHROMIUM = process.env.QM_CHROMIUM || '/usr/bin/chromium';
const CHROMIUM_FLAGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];

// The user agents the platform branches are tried with (shared with the unit tests).
export const USER_AGENTS = JSON.parse(readFileSync(join(frontendDir, 'test', 'userAgents.json'), 'utf8'));

export async function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_FLAGS });
}

// ---- the page's files

// The release tree's build output, else the test tree's; QM_E2E_DIST names another.
export function distDir() {
  const candidates = [
    process.env.QM_E2E_DIST,
    join(releaseDir, 'frontend', 'dist'),
    join(repoDir, 'build', 'test', 'frontend', 'dist'),
  ].filter(Boolean);
  const found = candidates.find((dir) => existsSync(join(dir, 'index.html')));
  if (!found) throw new Error(`no front-end build output in ${candidates.join(', ')}: build a tree first`);
  return found;
}

const MIME = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2',
  '.woff': 'font/woff',
  '.json': 'application/json',
};

// A static server over `root` on loopback; any path that names no file answers the index page, as
// the program's own resolver does.
export async function startStaticServer(root) {
  const base = resolve(root);
  const server = createServer((req, res) => {
    let rel = decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname);
    let file = normalize(join(base, rel));
    if (!(file === base || file.startsWith(base + sep)) || !existsSync(file) || statSync(file).isDirectory()) {
      file = join(base, 'index.html');
    }
    res.writeHead(200, { 'Content-Type': MIME[extname(file)] ?? 'application/octet-stream', 'Cache-Control': 'no-store' });
    createReadStream(file).pipe(res);
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}/`, close: () => new Promise((done) => server.close(done)) };
}

// ---- the mock bridge in the browser

let compiledMock;

// test/mockBridge.ts compiled for the browser: installs the bridge before the page's own code runs
// and keeps the controller on window.__qmMock. Scripted replies are kept in session storage, so a
// reload finds the same script.
export function mockBridgeScript(handlers) {
  if (!compiledMock) {
    const source = readFileSync(join(frontendDir, 'test', 'mockBridge.ts'), 'utf8');
    compiledMock = ts.transpileModule(source, {
      compilerOptions: { module: ts.ModuleKind.CommonJS, target: ts.ScriptTarget.ES2022 },
    }).outputText;
  }
  return `(() => {
  const exports = {};
  ${compiledMock}
  const KEY = 'qm-e2e-mock-script';
  let script;
  try { script = JSON.parse(sessionStorage.getItem(KEY) || 'null'); } catch (e) { script = null; }
  if (!script) script = ${JSON.stringify(handlers ?? {})};
  const mock = exports.installMockBridge(script);
  const reply = mock.reply.bind(mock);
  mock.reply = (cmd, handler) => {
    reply(cmd, handler);
    script[cmd] = handler;
    try { sessionStorage.setItem(KEY, JSON.stringify(script)); } catch (e) {}
  };
  window.__qmMock = mock;
})();`;
}

// ---- steps and screenshots

function slug(text) {
  return text
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/^-|-$/g, '');
}

// Numbered screenshots of one script's named steps: shot(page, step) → the file written. The
// script's folder is emptied first, so it only ever holds the last run's shots.
export function screenshots(script) {
  const dir = join(artifactsDir, script);
  rmSync(dir, { recursive: true, force: true });
  mkdirSync(dir, { recursive: true });
  let n = 0;
  return async (page, step) => {
    n += 1;
    const file = join(dir, `${String(n).padStart(2, '0')}-${slug(step)}.png`);
    // Finite animations are run to their end, so a shot never catches a screen half faded in.
    await page.screenshot({ path: file, animations: 'disabled' });
    // Every screen a script shows is checked as it is shot.
    assert.deepEqual(await accessibilityProblems(page), [], `accessibility of ${script}: ${step}`);
    return file;
  };
}

// ---- accessibility

let axeSource;

// axe-core defers its work with zero-delay timers, which a paused Playwright clock would hold for
// ever: it gets its own, on a message channel, and delays it only waits for frames the page lacks.
const AXE_TIMERS = `(() => {
  const channel = new MessageChannel();
  const due = new Map();
  let next = 0;
  channel.port1.onmessage = ({ data }) => {
    const run = due.get(data);
    due.delete(data);
    run?.();
  };
  const setTimeout = (fn, ms, ...args) => {
    next += 1;
    if (!ms) {
      due.set(next, () => fn(...args));
      channel.port2.postMessage(next);
    }
    return next;
  };
  const clearTimeout = (id) => due.delete(id);
  return { setTimeout, clearTimeout };
})()`;

// An element axe names, with the colours it measured when it measured any.
const where = (node) => {
  const colours = node.any?.find((check) => check.data?.fgColor)?.data;
  return colours
    ? `${node.target.join(' ')} (${colours.fgColor} on ${colours.bgColor}, ${colours.contrastRatio}:1)`
    : node.target.join(' ');
};

// axe-core's serious and critical findings on the page as it stands, one line each: the rule, its
// help text and the elements it names.
// A text still fading in is measured against its blend with the page: the check waits (at most 2 s)
// for the finite animations to end. Polled from here, as the page's own timers may be paused.
async function animationsSettled(page) {
  for (let i = 0; i < 40; i += 1) {
    const running = await page.evaluate(() =>
      document.getAnimations().some((a) => a.playState === 'running' && a.effect?.getComputedTiming().iterations !== Infinity),
    );
    if (!running) return;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

export async function accessibilityProblems(page) {
  await animationsSettled(page);
  axeSource ??= `(function (setTimeout, clearTimeout) {\n${createRequire(import.meta.url)('axe-core').source}\n}).call(window, ...Object.values(${AXE_TIMERS}));`;
  // Evaluated rather than added as a script tag, which the program's content policy refuses.
  if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(axeSource);
  const violations = await page.evaluate(async () => (await window.axe.run(document, { resultTypes: ['violations'] })).violations);
  return violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id} (${v.impact}): ${v.help} — ${v.nodes.map(where).join(', ')}`);
}

// ---- mock mode

// Opens the built page with the mock bridge. `handlers` are the first scripted replies (see
// test/mockBridge.ts); `storage` seeds local storage before the page loads; `clock` installs
// Playwright's clock (running at first) so a step can pause and step the page's timers.
// A fresh context at the given size, platform and theme. The page probes the service only while
// `navigator.onLine` holds, which Chromium bases on the host's interfaces: false where only loopback
// is up (a network namespace), though everything the scripts reach is on loopback. So the context
// reports the network up, and a step that loses it says so through its events.
async function newPageContext(browser, options) {
  const context = await browser.newContext({
    viewport: options.viewport ?? { width: 900, height: 700 },
    userAgent: USER_AGENTS[options.platform ?? 'linux'],
    colorScheme: options.colorScheme ?? 'light',
  });
  await context.addInitScript(() => Object.defineProperty(Navigator.prototype, 'onLine', { configurable: true, get: () => true }));
  return context;
}

export async function openMock(browser, options = {}) {
  const server = await startStaticServer(distDir());
  const context = await newPageContext(browser, options);
  if (options.storage) {
    await context.addInitScript((entries) => {
      if (sessionStorage.getItem('qm-e2e-seeded')) return;
      sessionStorage.setItem('qm-e2e-seeded', '1');
      for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
    }, options.storage);
  }
  await context.addInitScript(mockBridgeScript(options.handlers));
  if (options.clock) await context.clock.install();
  const page = await context.newPage();
  const problems = watchConsole(page);
  await page.goto(server.url + (options.path ?? ''));
  const mock = {
    reply: (cmd, reply) => page.evaluate(([c, r]) => window.__qmMock.reply(c, r), [cmd, reply]),
    emit: (event, payload) => page.evaluate(([e, p]) => window.__qmMock.emit(e, p), [event, payload]),
    // Answers the oldest call of `cmd` held by a { hold: true } script, once the page has made it.
    // Polled from here, as a paused clock would hold the page's own timers.
    release: async (cmd, reply) => {
      const deadline = Date.now() + 10_000;
      while (!(await page.evaluate(([c, r]) => window.__qmMock.release(c, r), [cmd, reply]))) {
        if (Date.now() > deadline) throw new Error(`no held ${cmd} call to answer`);
        await new Promise((done) => setTimeout(done, 50));
      }
    },
    calls: (cmd) => page.evaluate((c) => (c ? window.__qmMock.callsOf(c) : window.__qmMock.calls), cmd ?? null),
  };
  // Answers with `reply` the first held call of `cmd` once the page has made it, then every call held
  // meanwhile and every later one: a step holds a call to see the page wait for it, whatever the
  // machine's speed.
  mock.answerHeld = async (cmd, reply) => {
    await mock.release(cmd, reply);
    await mock.reply(cmd, reply);
    await page.evaluate(
      ([c, r]) => {
        while (window.__qmMock.release(c, r));
      },
      [cmd, reply],
    );
  };
  return {
    page,
    context,
    mock,
    problems,
    url: server.url,
    async close() {
      await context.close();
      await server.close();
    },
  };
}

// Console errors and page exceptions, for scripts that require a clean run.
export function watchConsole(page) {
  const problems = [];
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(message.text());
  });
  page.on('pageerror', (error) => problems.push(String(error)));
  return problems;
}

// ---- real mode

function waitForFile(file, ms) {
  const deadline = Date.now() + ms;
  return new Promise((done, fail) => {
    const tick = () => {
      if (existsSync(file) && readFileSync(file, 'utf8').trim() !== '') return done(readFileSync(file, 'utf8').trim());
      if (Date.now() > deadline) return fail(new Error(`${basename(file)} did not appear`));
      setTimeout(tick, 50);
    };
    tick();
  });
}

function stopChild(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  const gone = once(child, 'exit');
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
  return gone.finally(() => clearTimeout(timer));
}

// Whether the release program offers the loopback bridge: its usage line names --serve.
export function programServes() {
  const program = join(releaseDir, 'quillmere');
  if (!existsSync(program)) return false;
  const probe = spawnSync(program, ['--qm-usage'], { encoding: 'utf8', timeout: 10_000 });
  return /--serve\b/.test(`${probe.stderr}${probe.stdout}`);
}

// Starts the stand-in service with `seed` (its --state) and the release program with --serve on
// fresh data folders, and reads the program's one address line. `env` adds variables for the
// program (the stand-in sidecar's, for instance); `dialogs` is the --serve-dialogs answer list.
export async function startReal(options = {}) {
  const program = join(releaseDir, 'quillmere');
  const serviceProgram = join(releaseDir, 'quillmere-fake-service');
  for (const p of [program, serviceProgram]) {
    if (!existsSync(p)) throw new Error(`${p} is missing: build the release tree first`);
  }
  const scratch = mkdtempSync(join(tmpdir(), 'qm-e2e-'));
  const folders = {};
  for (const name of ['local', 'roaming', 'home', 'temp', 'service']) {
    folders[name] = join(scratch, name);
    mkdirSync(folders[name]);
  }
  const seedFile = join(folders.service, 'seed.json');
  writeFileSync(seedFile, JSON.stringify(options.seed ?? {}));
  const portFile = join(folders.service, 'port');
  const service = spawn(
    serviceProgram,
    [
      '--port',
      '0',
      '--port-file',
      portFile,
      '--base-path',
      '/api/',
      '--request-log',
      join(folders.service, 'requests.jsonl'),
      '--state',
      seedFile,
    ],
    { stdio: ['ignore', 'ignore', 'inherit'] },
  );
  const children = [service];
  const stop = async () => {
    for (const child of children.reverse()) await stopChild(child);
    rmSync(scratch, { recursive: true, force: true });
  };
  try {
    const port = await waitForFile(portFile, 10_000);
    const serviceUrl = `http://127.0.0.1:${port}/api/`;
    const args = ['--serve'];
    if (options.dialogs) {
      const dialogsFile = join(scratch, 'dialogs.json');
      writeFileSync(dialogsFile, JSON.stringify(options.dialogs));
      args.push('--serve-dialogs', dialogsFile);
    }
    const app = spawn(program, args, {
      stdio: ['ignore', 'pipe', 'inherit'],
      env: {
        ...process.env,
        QUILLMERE_SERVICE_URL: serviceUrl,
        QUILLMERE_CREDENTIAL_STORE: 'memory',
        QUILLMERE_LOCAL_DATA_DIR: folders.local,
        QUILLMERE_ROAMING_DATA_DIR: folders.roaming,
        QUILLMERE_HOME_DIR: folders.home,
        QUILLMERE_TEMP_DIR: folders.temp,
        ...(options.env ?? {}),
      },
    });
    children.push(app);
    const url = await new Promise((done, fail) => {
      const timer = setTimeout(() => fail(new Error('the program printed no address line')), 20_000);
      const lines = createInterface({ input: app.stdout });
      lines.on('line', (line) => {
        try {
          const parsed = JSON.parse(line);
          if (parsed?.serve?.url) {
            clearTimeout(timer);
            done(parsed.serve.url);
          }
        } catch {
          // Not the address line.
        }
      });
      app.once('exit', (code) => {
        clearTimeout(timer);
        fail(new Error(`the program ended (status ${code}) before its address line`));
      });
    });
    return {
      url,
      serviceUrl,
      folders,
      logDir: join(folders.local, 'Quillmere', 'logs'),
      program: app,
      // The stand-in's control endpoints live beside the data ones.
      control: (path, body) =>
        fetch(new URL(`/_fake/${path}`, serviceUrl), {
          method: body === undefined ? 'GET' : 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: body === undefined ? undefined : JSON.stringify(body),
        }).then((r) => r.json()),
      stop,
    };
  } catch (error) {
    await stop();
    throw error;
  }
}

// ---- the road's stand-ins in real mode

// The stand-in service's seed the road scripts sign in with (Ada Byron, no runs).
export const E2E_SEED = JSON.parse(readFileSync(join(frontendDir, 'e2e', 'fixtures', 'service-seed.json'), 'utf8'));
export const [E2E_ACCOUNT] = E2E_SEED.accounts;
export const E2E_UDID = '00008130-001A2B3C4D5E6F70';
// The phone the scripts plug in, as the core reports it (the stand-in sidecar's info answer too).
export const E2E_PHONE = {
  udid: E2E_UDID,
  name: 'Test Phone',
  ios: '18.1',
  productType: 'iPhone16,2',
  buildVersion: '22B83',
  serialNumber: null,
  willEncrypt: false,
  paired: true,
  deviceFreeBytes: 51539607552,
  deviceTotalBytes: 128849018880,
  deviceRestoreAvailableBytes: null,
};

// gen_backup's e2e layout under `out`; answers the backup folder it wrote.
export function generateBackup(out) {
  const gen = spawnSync(join(releaseDir, 'gen_backup'), ['--layout', 'e2e', '--out', out], { encoding: 'utf8' });
  if (gen.status !== 0) throw new Error(`gen_backup failed: ${gen.stderr}`);
  return join(out, 'backup');
}

const sidecarReply = (value) => ({ stdout: [JSON.stringify({ ok: true, ...value })] });

// A stand-in sidecar in `dir` whose phone appears once the test creates the returned `trigger` and
// whose backup copies `tree`, a percent every `stepMs`. `backupPassword` is what turning encryption
// off accepts. Answers the program's environment for it and the trigger file.
export function fakeSidecar({ dir, tree, willEncrypt = false, backupPassword = null, stepMs = 250 }) {
  mkdirSync(dir, { recursive: true });
  const trigger = join(dir, 'phone-plugged');
  const scenarioFile = join(dir, 'scenario.json');
  const scenario = {
    'check-env': [
      sidecarReply({
        platform: 'linux-x64',
        appleDriverInstalled: true,
        usbmuxdReachable: true,
        sidecarVersion: '1.0.0',
        pymobiledevice3Version: '-',
      }),
    ],
    list: [{ whenFile: trigger, ...sidecarReply({ udids: [E2E_UDID] }) }, sidecarReply({ udids: [] })],
    info: [sidecarReply({ ...E2E_PHONE, willEncrypt })],
    'validate-pair': [sidecarReply({ valid: true })],
    ...(backupPassword === null ? {} : { 'encryption-off': [{ acceptPassword: backupPassword }] }),
    backup: [{ copyTree: { from: tree, percents: [5, 25, 52, 80, 100], stepMs } }],
  };
  writeFileSync(scenarioFile, JSON.stringify(scenario));
  return {
    trigger,
    env: {
      QUILLMERE_SIDECAR: join(releaseDir, 'quillmere-fake-sidecar'),
      QM_FAKE_SIDECAR_SCENARIO: scenarioFile,
      QM_FAKE_SIDECAR_LOG: join(dir, 'sidecar-calls.jsonl'),
    },
  };
}

// ---- the page in either mode

export async function signIn(page, email, password) {
  await page.getByLabel('Email', { exact: true }).fill(email);
  await page.getByLabel('Password', { exact: true }).fill(password);
  await page.getByRole('button', { name: 'Sign in to Quillmere' }).click();
}

// Resolves once the page has recorded `path` as its route.
export const waitForRoute = (page, path, timeout = 60_000) =>
  page.waitForFunction((p) => sessionStorage.getItem('quillmere:lastRoute:v1') === p, path, { timeout });

// Signs in with a backup already where discovery looks and ends on the picker: discovery opens the
// backup by itself (an account with runs starts on its history, which leads back to the picker), the
// guided tour is skipped and a fresh backup's summary left for the picker.
export async function signInToPicker(page, account) {
  await signIn(page, account.email, account.password);
  const review = page.getByRole('button', { name: 'Review Available Threads' });
  const first = await Promise.race([
    waitForRoute(page, '/selective-chats').then(
      () => 'picker',
      () => null,
    ),
    review.waitFor({ timeout: 60_000 }).then(
      () => 'review',
      () => null,
    ),
  ]);
  if (!first) throw new Error('neither the picker nor the history came up');
  if (first === 'review') await review.click();
  await waitForRoute(page, '/selective-chats');
  const heading = page.getByRole('heading', { name: /^(New content found|Choose what to sync)$/ });
  await heading.waitFor({ timeout: 30_000 });
  const skipTour = page.getByRole('button', { name: 'Skip tutorial' });
  if (await skipTour.isVisible().catch(() => false)) await skipTour.click();
  if ((await heading.textContent()) === 'New content found') await page.getByRole('button', { name: /Choose What to Quill/ }).click();
  await page.getByRole('heading', { name: 'Choose what to sync' }).waitFor();
}

// Opens the program's own address (real mode) in a fresh context.
export async function openReal(browser, real, options = {}) {
  const context = await newPageContext(browser, options);
  const page = await context.newPage();
  const problems = watchConsole(page);
  await page.goto(real.url);
  return { page, context, problems, close: () => context.close() };
}
