// Real mode: build/release/quillmere --serve against the stand-in service, opened in chromium.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import {
  launchBrowser,
  whyNoServe,
  scratchFolder,
  screenshots,
  startFakeService,
  startServe,
} from './harness.mjs';

const EMAIL = 'bridge-check@example.org';
const PASSWORD = 'bridge-check-pw';
const skip = whyNoServe() ?? false;
const shot = screenshots('shell-bridge');

let scratch;
let service;
let program;
let browser;
let context;
let page;
const consoleErrors = [];

before(async () => {
  if (skip) return;
  scratch = scratchFolder('shell-bridge');
  service = await startFakeService(scratch.dir, { accounts: [{ email: EMAIL, password: PASSWORD, id: 'u-bridge' }] });
  program = await startServe(scratch.dir, service.apiUrl);
  browser = await launchBrowser();
  context = await browser.newContext({ viewport: { width: 900, height: 700 }, colorScheme: 'light' });
  page = await context.newPage();
  page.on('console', (m) => {
    if (m.type() === 'error') consoleErrors.push(m.text());
  });
});

after(async () => {
  await browser?.close();
  await program?.stop();
  service?.stop();
  scratch?.remove();
});

const invoke = (cmd, args = {}) =>
  page.evaluate(
    ([c, a]) =>
      window.__QUILLMERE__.invoke(c, a).then(
        (ok) => ({ ok }),
        (err) => ({ err }),
      ),
    [cmd, args],
  );

async function waitForLog(text) {
  for (let i = 0; i < 100; i += 1) {
    const found = program.logText().split('\n').find((line) => line.includes(text));
    if (found) return found;
    await sleep(100);
  }
  throw new Error(`no log line with ${text}`);
}

test('boot', { skip }, async () => {
  const response = await page.goto(program.url);
  const csp = response.headers()['content-security-policy'] ?? '';
  assert.match(csp, /script-src [^;]*'sha256-[A-Za-z0-9+/]{43}=' 'sha256-[A-Za-z0-9+/]{43}='/);
  await page.getByText('Version 1.1.7').waitFor();
  await page.waitForFunction(() => document.querySelector('img')?.complete);
  assert.equal(await page.getAttribute('html', 'data-platform'), 'linux');
  assert.deepEqual(consoleErrors.filter((e) => e.includes('Content Security Policy')), []);
  await shot(page, 'boot');
});

test('core command', { skip }, async () => {
  const answer = await invoke('get_backup_dir');
  assert.equal(typeof answer.ok, 'string', JSON.stringify(answer));
  await shot(page, 'core-command');
});

test('unknown command', { skip }, async () => {
  assert.deepEqual(await invoke('Login'), { err: 'Command Login not found' });
  await shot(page, 'unknown-command');
});

test('acl refusal', { skip }, async () => {
  const answer = await invoke('plugin:window|hide');
  assert.equal(typeof answer.err, 'string');
  assert.ok(answer.err.includes('plugin:window|hide'), answer.err);
  await shot(page, 'acl-refusal');
});

test('event', { skip }, async () => {
  await page.evaluate(() => {
    window.__qmSeen = [];
    window.__QUILLMERE__.listen('auth://session-expired', (payload) => window.__qmSeen.push(payload));
  });
  const login = await invoke('login', { email: EMAIL, password: PASSWORD });
  assert.ok('ok' in login, JSON.stringify(login));
  const marked = await service.control('POST', 'accounts', { email: EMAIL, deleted: true });
  assert.equal(marked.status, 200);
  await invoke('get_user_profile');
  await page.waitForFunction(() => window.__qmSeen.length > 0, null, { timeout: 10_000 });
  assert.deepEqual(await page.evaluate(() => window.__qmSeen), [{ reason: 'account_deleted' }]);
  await shot(page, 'event');
});

// What logger.info("bridge check", {target: "frontend::ui", component: "e2e", n: 1}) sends (the unit
// tests hold the logger to that); the bundled logger is not reachable from outside the page.
test('log forward', { skip }, async () => {
  const sent = await invoke('log_from_frontend', {
    level: 'info',
    target: 'frontend::ui',
    message: 'bridge check',
    fields: { component: 'e2e', n: 1 },
  });
  assert.deepEqual(sent, { ok: null });
  const line = await waitForLog('bridge check');
  assert.ok(line.includes('fields="{\\"component\\":\\"e2e\\",\\"n\\":1}"'), line);
  assert.ok(line.includes('fields_truncated=false'), line);
  await shot(page, 'log-forward');
});

test('theme boot', { skip }, async () => {
  await page.emulateMedia({ colorScheme: 'light' });
  await page.evaluate(() => localStorage.setItem('qm-theme', 'dark'));
  await page.reload();
  assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
  await page.getByText('Version 1.1.7').waitFor();
  await shot(page, 'theme-dark');
  await page.evaluate(() => localStorage.setItem('qm-theme', 'sepia'));
  await page.reload();
  assert.equal(await page.getAttribute('html', 'data-theme'), 'light');
  await page.getByText('Version 1.1.7').waitFor();
  await shot(page, 'theme-system');
});

test('reload', { skip }, async () => {
  await page.reload();
  assert.equal(typeof (await invoke('get_backup_dir')).ok, 'string');
  await shot(page, 'reload');
});
