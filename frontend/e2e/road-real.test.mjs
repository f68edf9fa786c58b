// Real mode: the release program's loopback bridge with the stand-in service (the e2e seed), the
// stand-in sidecar and a backup written by gen_backup's e2e layout. Skipped while the program has
// no --serve.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { frontendDir, launchBrowser, openReal, programServes, releaseDir, screenshots, startReal } from './harness.mjs';

const serves = programServes();
const skip = serves ? false : 'the release program has no --serve';
const shot = screenshots('road-real');
const seed = JSON.parse(readFileSync(join(frontendDir, 'e2e', 'fixtures', 'service-seed.json'), 'utf8'));
const [ACCOUNT] = seed.accounts;
const UDID = '00008130-001A2B3C4D5E6F70';
const BACKUP_PASSWORD = 'orchard-lantern-7';
const WRONG_PASSWORD = 'orchard-lantern-8';

const reply = (value) => ({ stdout: [JSON.stringify({ ok: true, ...value })] });
const record = (willEncrypt) =>
  reply({
    udid: UDID,
    name: 'Test Phone',
    ios: '18.1',
    productType: 'iPhone16,2',
    buildVersion: '22B83',
    serialNumber: null,
    willEncrypt,
    paired: true,
    deviceFreeBytes: 51539607552,
    deviceTotalBytes: 128849018880,
    deviceRestoreAvailableBytes: null,
  });

// The phone appears once the test creates `trigger`; its backup copies the generated tree.
function scenario({ trigger, tree, willEncrypt }) {
  return {
    'check-env': [
      reply({ platform: 'linux-x64', appleDriverInstalled: true, usbmuxdReachable: true, sidecarVersion: '1.0.0', pymobiledevice3Version: '-' }),
    ],
    list: [{ whenFile: trigger, ...reply({ udids: [UDID] }) }, reply({ udids: [] })],
    info: [record(willEncrypt)],
    'validate-pair': [reply({ valid: true })],
    'encryption-off': [{ acceptPassword: BACKUP_PASSWORD }],
    backup: [{ copyTree: { from: tree, percents: [5, 25, 52, 80, 100], stepMs: 250 } }],
  };
}

let scratch;
let browser;
const runs = [];

async function startWith(name, willEncrypt) {
  const dir = join(scratch, name);
  const trigger = join(dir, 'phone-plugged');
  const scenarioFile = join(dir, 'scenario.json');
  mkdirSync(dir, { recursive: true });
  writeFileSync(scenarioFile, JSON.stringify(scenario({ trigger, tree: join(scratch, 'tree', 'backup'), willEncrypt })));
  const real = await startReal({
    seed,
    env: {
      QUILLMERE_SIDECAR: join(releaseDir, 'quillmere-fake-sidecar'),
      QM_FAKE_SIDECAR_SCENARIO: scenarioFile,
      QM_FAKE_SIDECAR_LOG: join(dir, 'sidecar-calls.jsonl'),
    },
  });
  runs.push(real);
  return { real, trigger, backupDir: join(real.folders.home, 'Quillmere') };
}

before(async () => {
  if (!serves) return;
  scratch = mkdtempSync(join(tmpdir(), 'qm-road-real-'));
  const gen = spawnSync(join(releaseDir, 'gen_backup'), ['--layout', 'e2e', '--out', join(scratch, 'tree')], { encoding: 'utf8' });
  assert.equal(gen.status, 0, gen.stderr);
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  for (const real of runs) await real.stop();
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

async function signIn(page, password) {
  await page.getByLabel('Email', { exact: true }).fill(ACCOUNT.email);
  await page.getByLabel('Password', { exact: true }).fill(password);
  await page.getByRole('button', { name: 'Sign in to Quillmere' }).click();
}
const lastRoute = (page, path) =>
  page.waitForFunction((p) => sessionStorage.getItem('quillmere:lastRoute:v1') === p, path, { timeout: 60_000 });

let plain;
let view;

test('wrong password', { skip }, async () => {
  plain = await startWith('plain', false);
  view = await openReal(browser, plain.real);
  await signIn(view.page, 'not-the-password');
  await view.page.getByText('Email or Password is incorrect').waitFor();
  await shot(view.page, 'wrong password');
});

test('sign in', { skip }, async () => {
  await signIn(view.page, ACCOUNT.password);
  await lastRoute(view.page, '/discovery');
  await view.page.getByText('WAITING FOR USB CONNECTION').waitFor({ timeout: 30_000 });
  await shot(view.page, 'sign in');
});

test('phone plugged', { skip }, async () => {
  writeFileSync(plain.trigger, '');
  await lastRoute(view.page, '/device');
  await view.page.getByText('Device found', { exact: true }).waitFor({ timeout: 30_000 });
  await view.page.getByText(/CONNECTED ·/).waitFor();
  await shot(view.page, 'phone plugged');
});

test('backup', { skip }, async () => {
  const { page } = view;
  await page.getByRole('button', { name: 'Connect Test Phone' }).click();
  await page.getByText('Starting backup… your iPhone may ask for a password.').waitFor();
  await page.getByText('Backing up your iPhone').waitFor();
  await shot(page, 'backup running');
  await lastRoute(page, '/selective-chats');
  const folder = join(plain.backupDir, UDID);
  assert.ok(statSync(join(folder, 'Manifest.db')).isFile());
  const stored = JSON.parse(await page.evaluate(() => sessionStorage.getItem('quillmere:backupComplete:v1')));
  assert.equal(stored.backupPath, folder);
  await shot(page, 'backup');
});

test('encrypted phone', { skip }, async () => {
  const encrypted = await startWith('encrypted', true);
  const other = await openReal(browser, encrypted.real);
  try {
    const { page } = other;
    await signIn(page, ACCOUNT.password);
    await lastRoute(page, '/discovery');
    writeFileSync(encrypted.trigger, '');
    await page.getByRole('button', { name: 'Disable encryption & continue' }).click({ timeout: 30_000 });
    const field = page.getByLabel('iPhone backup password');
    await field.fill(WRONG_PASSWORD);
    await page.getByRole('button', { name: /Disable & continue/ }).click();
    await page.getByText('Incorrect password. Please try again.').waitFor({ timeout: 30_000 });
    await shot(page, 'encrypted phone wrong password');
    await field.fill(BACKUP_PASSWORD);
    await page.getByRole('button', { name: /Disable & continue/ }).click();
    await lastRoute(page, '/connecting');
    await shot(page, 'encrypted phone');
    const logs = existsSync(encrypted.real.logDir)
      ? readdirSync(encrypted.real.logDir).map((f) => readFileSync(join(encrypted.real.logDir, f), 'utf8')).join('\n')
      : '';
    assert.ok(!logs.includes(BACKUP_PASSWORD) && !logs.includes(WRONG_PASSWORD));
  } finally {
    await other.close();
  }
});

test('backup already here', { skip }, async () => {
  // The core still holds the first context's session, which a fresh page would restore by itself.
  await view.page.evaluate(() => window.__QUILLMERE__.invoke('logout', {}));
  // Unplugged: a ready phone would take discovery to the device screen instead.
  rmSync(plain.trigger, { force: true });
  const fresh = await openReal(browser, plain.real);
  try {
    const { page } = fresh;
    // The core reports the phone gone at its next poll; until then it still counts as ready. That
    // report may come before this page listens: a polling start repeats the last status, so ask again
    // until the page has seen it.
    await page.evaluate(
      () =>
        new Promise((resolve) => {
          let timer;
          const seen = (status) => {
            if (status?.state !== 'disconnected') return;
            clearInterval(timer);
            resolve();
          };
          const ask = () => window.__QUILLMERE__.invoke('start_device_polling', {}).catch(() => {});
          Promise.resolve(window.__QUILLMERE__.listen('device-status', seen)).then(() => {
            ask();
            timer = setInterval(ask, 1000);
          });
        }),
    );
    await signIn(page, ACCOUNT.password);
    await lastRoute(page, '/selective-chats');
    await page.getByRole('heading', { name: /^(New content found|Choose what to sync)$/ }).waitFor();
    const opened = await page.evaluate(() => sessionStorage.getItem('quillmere:backupComplete:v1'));
    assert.equal(JSON.parse(opened).backupPath, join(plain.backupDir, UDID));
    await shot(page, 'backup already here');
  } finally {
    await fresh.close();
  }
});
