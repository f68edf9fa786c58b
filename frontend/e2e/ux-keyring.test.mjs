// Real mode on a desktop without a keyring: the release program under --serve keeps its session in
// the Secret Service, but there is no session bus (no address, no socket, and a display without
// dbus-launch on PATH), as on a fresh machine without GNOME Keyring. Skipped while the program has
// no --serve.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { E2E_ACCOUNT, E2E_SEED, launchBrowser, openReal, programServes, screenshots, signIn, startReal, waitForRoute } from './harness.mjs';

const serves = programServes();
const skip = serves ? false : 'the release program has no --serve';
const shot = screenshots('ux-keyring');
const NOTICE = /can't reach a keyring .* sign in again the next time you open it/;

let scratch;
let browser;
let real;

before(async () => {
  if (!serves) return;
  scratch = mkdtempSync(join(tmpdir(), 'qm-ux-keyring-'));
  for (const dir of ['bin', 'runtime']) mkdirSync(join(scratch, dir));
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await real?.stop();
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

test('signs in without a keyring and says once that the session is not remembered', { skip }, async () => {
  real = await startReal({
    seed: E2E_SEED,
    env: {
      QUILLMERE_CREDENTIAL_STORE: '',
      DBUS_SESSION_BUS_ADDRESS: undefined,
      DISPLAY: ':97',
      PATH: join(scratch, 'bin'),
      XDG_RUNTIME_DIR: join(scratch, 'runtime'),
    },
  });
  const view = await openReal(browser, real);
  const { page } = view;
  await signIn(page, E2E_ACCOUNT.email, E2E_ACCOUNT.password);
  await waitForRoute(page, '/discovery');
  await page.getByText('Looking for devices', { exact: true }).first().waitFor();
  await page.getByText(NOTICE).waitFor();
  assert.equal(await page.getByText(NOTICE).count(), 1);
  assert.equal(await page.getByText('Something went wrong while signing in. Please try again.').count(), 0);
  await shot(page, 'signed in without a keyring');

  const log = readdirSync(real.logDir)
    .filter((f) => f.startsWith('quillmere.'))
    .map((f) => readFileSync(join(real.logDir, f), 'utf8'))
    .join('');
  const warn = log.split('\n').find((l) => l.includes('credential store unreachable — session kept in memory for this run only'));
  assert.ok(warn && warn.includes('[WRN]') && warn.includes('dbus-launch'), warn ?? log);

  // The session lives on for this run: a reload is still signed in, and the note is not repeated.
  await page.reload();
  await page.getByText('Looking for devices', { exact: true }).first().waitFor();
  assert.equal(await page.getByRole('button', { name: 'Sign in to Quillmere' }).count(), 0);
  assert.equal(await page.getByText(NOTICE).count(), 0);
  await view.close();
});
