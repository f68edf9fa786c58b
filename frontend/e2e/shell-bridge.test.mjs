// Real mode: the release program's loopback bridge with the stand-in service, one step per promise
// of the bridge to the page. Skipped while the program has no --serve.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser, openReal, programServes, screenshots, startReal } from './harness.mjs';

const serves = programServes();
const skip = serves ? false : 'the release program has no --serve';
const shot = screenshots('shell-bridge');
const ACCOUNT = { email: 'e2e@example.com', password: 'e2e-password-1', first_name: 'Ada', last_name: 'Byron' };

let real;
let browser;
let view;

before(async () => {
  if (!serves) return;
  real = await startReal({ seed: { accounts: [ACCOUNT] } });
  browser = await launchBrowser();
  view = await openReal(browser, real);
  await view.page.waitForFunction(() => window.__QUILLMERE__ !== undefined);
});
after(async () => {
  await view?.close();
  await browser?.close();
  await real?.stop();
});

const invoke = (cmd, args = {}) =>
  view.page.evaluate(
    ([c, a]) =>
      window.__QUILLMERE__.invoke(c, a).then(
        (ok) => ({ ok }),
        (err) => ({ err }),
      ),
    [cmd, args],
  );

function todaysLog() {
  return readdirSync(real.logDir)
    .map((f) => readFileSync(join(real.logDir, f), 'utf8'))
    .join('\n');
}

test('boot', { skip }, async () => {
  const { page, problems } = view;
  const answer = await fetch(new URL('/', real.url));
  assert.match(answer.headers.get('content-security-policy') ?? '', /script-src [^;]*'sha256-/);
  await page.getByText('Welcome back').waitFor();
  assert.equal(await page.getAttribute('html', 'data-platform'), 'linux');
  assert.equal(problems.filter((p) => /Content Security Policy/i.test(p)).length, 0);
  await shot(page, 'boot');
});

test('core command', { skip }, async () => {
  const { ok } = await invoke('get_backup_dir');
  assert.equal(typeof ok, 'string');
  assert.ok(ok.length > 0);
  await shot(view.page, 'core command');
});

test('unknown command', { skip }, async () => {
  assert.deepEqual(await invoke('Login'), { err: 'Command Login not found' });
  await shot(view.page, 'unknown command');
});

test('acl refusal', { skip }, async () => {
  assert.deepEqual(await invoke('plugin:window|hide'), { err: 'Command plugin:window|hide not allowed by ACL' });
  await shot(view.page, 'acl refusal');
});

test('event', { skip }, async () => {
  const { page } = view;
  await page.evaluate(() => {
    window.__qmExpired = [];
    window.__QUILLMERE__.listen('auth://session-expired', (payload) => window.__qmExpired.push(payload));
  });
  assert.ok('ok' in (await invoke('login', { email: ACCOUNT.email, password: ACCOUNT.password })));
  await real.control('accounts', { ...ACCOUNT, deleted: true });
  await invoke('get_user_profile');
  await page.waitForFunction(() => window.__qmExpired.length > 0);
  assert.deepEqual(await page.evaluate(() => window.__qmExpired[0]), { reason: 'account_deleted' });
  await shot(page, 'event');
});

test('log forward', { skip }, async () => {
  await invoke('log_from_frontend', {
    level: 'info',
    message: 'bridge check',
    target: 'frontend::ui',
    fields: { component: 'e2e', n: 1 },
  });
  const deadline = Date.now() + 5000;
  let line;
  while (!line && Date.now() < deadline) {
    line = todaysLog()
      .split('\n')
      .find((l) => l.includes('bridge check'));
    if (!line) await new Promise((r) => setTimeout(r, 100));
  }
  assert.ok(line, 'no "bridge check" line in the log');
  assert.ok(line.includes('fields="{\\"component\\":\\"e2e\\",\\"n\\":1}"'), line);
  assert.ok(line.includes('fields_truncated=false'), line);
  assert.ok(!todaysLog().includes(ACCOUNT.password));
  await shot(view.page, 'log forward');
});

test('theme boot', { skip }, async () => {
  const { page } = view;
  await page.emulateMedia({ colorScheme: 'light' });
  await page.evaluate(() => localStorage.setItem('qm-theme', 'dark'));
  await page.reload();
  assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
  await shot(page, 'theme boot dark');
  await page.evaluate(() => localStorage.setItem('qm-theme', 'sepia'));
  await page.emulateMedia({ colorScheme: 'dark' });
  await page.reload();
  assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
});

test('reload', { skip }, async () => {
  const { page } = view;
  await page.reload();
  await page.waitForFunction(() => window.__QUILLMERE__ !== undefined);
  assert.equal(new URL(page.url()).hash, '');
  assert.equal(typeof (await invoke('get_backup_dir')).ok, 'string');
  await shot(page, 'reload');
});
