// Real mode: the release program's loopback bridge with the stand-in service (the e2e seed), the
// stand-in sidecar and a backup written by gen_backup's e2e layout. Skipped while the program has
// no --serve.
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import {
  E2E_ACCOUNT,
  E2E_SEED,
  E2E_UDID as UDID,
  fakeSidecar,
  generateBackup,
  launchBrowser,
  openReal,
  programServes,
  screenshots,
  signIn as fillSignIn,
  startReal,
  waitForRoute,
} from './harness.mjs';

const serves = programServes();
const skip = serves ? false : 'the release program has no --serve';
const shot = screenshots('road-real');
const BACKUP_PASSWORD = 'orchard-lantern-7';
const WRONG_PASSWORD = 'orchard-lantern-8';

let scratch;
let tree;
let browser;
const runs = [];

async function startWith(name, willEncrypt) {
  const sidecar = fakeSidecar({ dir: join(scratch, name), tree, willEncrypt, backupPassword: BACKUP_PASSWORD });
  const real = await startReal({ seed: E2E_SEED, env: sidecar.env });
  runs.push(real);
  return { real, trigger: sidecar.trigger, backupDir: join(real.folders.home, 'Quillmere') };
}

before(async () => {
  if (!serves) return;
  scratch = mkdtempSync(join(tmpdir(), 'qm-road-real-'));
  tree = generateBackup(join(scratch, 'tree'));
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  for (const real of runs) await real.stop();
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

const signIn = (page, password) => fillSignIn(page, E2E_ACCOUNT.email, password);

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
  await signIn(view.page, E2E_ACCOUNT.password);
  await waitForRoute(view.page, '/discovery');
  await view.page.getByText('WAITING FOR USB CONNECTION').waitFor({ timeout: 30_000 });
  await shot(view.page, 'sign in');
});

test('phone plugged', { skip }, async () => {
  writeFileSync(plain.trigger, '');
  await waitForRoute(view.page, '/device');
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
  await waitForRoute(page, '/selective-chats');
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
    await signIn(page, E2E_ACCOUNT.password);
    await waitForRoute(page, '/discovery');
    writeFileSync(encrypted.trigger, '');
    await page.getByRole('button', { name: 'Disable encryption & continue' }).click({ timeout: 30_000 });
    const field = page.getByLabel('iPhone backup password');
    await field.fill(WRONG_PASSWORD);
    await page.getByRole('button', { name: /Disable & continue/ }).click();
    await page.getByText('Incorrect password. Please try again.').waitFor({ timeout: 30_000 });
    await shot(page, 'encrypted phone wrong password');
    await field.fill(BACKUP_PASSWORD);
    await page.getByRole('button', { name: /Disable & continue/ }).click();
    await waitForRoute(page, '/connecting');
    await shot(page, 'encrypted phone');
    const logs = existsSync(encrypted.real.logDir)
      ? readdirSync(encrypted.real.logDir)
          .map((f) => readFileSync(join(encrypted.real.logDir, f), 'utf8'))
          .join('\n')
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
    await signIn(page, E2E_ACCOUNT.password);
    await waitForRoute(page, '/selective-chats');
    await page.getByRole('heading', { name: /^(New content found|Choose what to sync)$/ }).waitFor();
    const opened = await page.evaluate(() => sessionStorage.getItem('quillmere:backupComplete:v1'));
    assert.equal(JSON.parse(opened).backupPath, join(plain.backupDir, UDID));
    await shot(page, 'backup already here');
  } finally {
    await fresh.close();
  }
});
