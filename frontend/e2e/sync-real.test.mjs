// Real mode: a sync interrupted the ways people interrupt one (a cancel and a start again, a reload, a
// sign-out, a lost service), through the release program's loopback bridge with the stand-in service,
// the stand-in sidecar with no phone and gen_backup's small e2e layout already in the backup folder.
// After each, the run history's figures are checked against what the stand-in holds. Skipped while
// the program has no --serve.
import assert from 'node:assert/strict';
import { cpSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import {
  E2E_SEED,
  E2E_UDID,
  fakeSidecar,
  signIn,
  generateBackup,
  launchBrowser,
  openReal,
  programServes,
  screenshots,
  signInToPicker,
  startReal,
  waitForRoute,
} from './harness.mjs';

const serves = programServes();
const skip = serves ? false : 'the release program has no --serve';
const shot = screenshots('sync-real');
const [FIRST] = E2E_SEED.accounts;
// Each interruption starts from an account with nothing sent, so its figures are its own.
const SECOND = { email: 'e2e-signout@example.com', password: 'e2e-password-2', first_name: 'Grace', last_name: 'Hopper' };
const THIRD = { email: 'e2e-lost@example.com', password: 'e2e-password-3', first_name: 'Alan', last_name: 'Turing' };
const FOURTH = { email: 'e2e-reload@example.com', password: 'e2e-password-4', first_name: 'Barbara', last_name: 'Liskov' };

let scratch;
let browser;
let real;
let view;

before(async () => {
  if (!serves) return;
  scratch = mkdtempSync(join(tmpdir(), 'qm-sync-real-'));
  const tree = generateBackup(join(scratch, 'tree'));
  const sidecar = fakeSidecar({ dir: join(scratch, 'sidecar'), tree });
  real = await startReal({ seed: { ...E2E_SEED, accounts: [FIRST, SECOND, THIRD, FOURTH] }, env: sidecar.env });
  cpSync(tree, join(real.folders.home, 'Quillmere', E2E_UDID), { recursive: true });
  browser = await launchBrowser();
});
after(async () => {
  await view?.close();
  await browser?.close();
  await real?.stop();
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

const bar = (page) => page.getByTestId('selection-bar');
const tab = (page, name) => page.getByRole('tab', { name: new RegExp(name) });
const syncHeading = (page) => page.getByRole('heading', { name: 'Quilling your archive' });
// The first message store waits, so the run is still going when it is interrupted.
const holdFirstStore = () => real.control('faults', { endpoint: 'POST imessages/store/windows', faults: [{ delay_ms: 6000, times: 1 }] });
const clearFaults = () => fetch(new URL('/_fake/faults', real.serviceUrl), { method: 'DELETE' });

async function pick(page, chats, photos = 0) {
  for (const [source, names] of Object.entries(chats)) {
    await tab(page, source).click();
    for (const name of names) await page.getByRole('checkbox', { name: `Select ${name}`, exact: true }).click();
  }
  if (photos === 0) return;
  await tab(page, 'Photos').click();
  await page.getByRole('region', { name: 'Library' }).locator('[data-album-id]').first().click();
  const grid = page.locator('[data-asset-id][role="checkbox"]');
  await grid.nth(photos - 1).waitFor({ timeout: 30_000 });
  for (let i = 0; i < photos; i++) await grid.nth(i).click();
}

async function quill(page, label) {
  await bar(page).getByRole('button', { name: label }).click();
  await page.getByRole('dialog').getByRole('button', { name: label }).click();
  await syncHeading(page).waitFor();
}

// A fresh page signed in as `account`: the core keeps one session, so the last one signs out first.
async function freshPage(account) {
  if (view) {
    await view.page.evaluate(() => window.__QUILLMERE__.invoke('logout', {})).catch(() => {});
    await view.close();
  }
  view = await openReal(browser, real);
  await signInToPicker(view.page, account);
  return view.page;
}

// What the stand-in holds for `account`: messages of both sources, attachments and photos.
// The history counts a message by its visible text, as the statistics do: one that is only an
// attachment counts among the media.
const visible = (m) => typeof m.content === 'string' && m.content.replace(/[\s\uFFFC]/gu, '') !== '';

async function held(account) {
  const { accounts } = await real.control('records');
  const mine = accounts[account.email];
  return {
    messages: mine.imessage.messages.filter(visible).length + mine.whatsapp.messages.filter(visible).length,
    media: mine.imessage.attachments.length + mine.gallery.photos.length,
  };
}

// The history's "Items sent" over every run, once it has counted up, against the stand-in's figures.
async function historyMatches(page, account) {
  await page.getByRole('link', { name: 'Sync History' }).click();
  await waitForRoute(page, '/sync-history');
  const { messages, media } = await held(account);
  assert.ok(messages > 0, `${account.email}: the stand-in holds no messages`);
  const expected = new Intl.NumberFormat('en-US').format(messages + media);
  await page
    .waitForFunction(
      (want) =>
        [...document.querySelectorAll('.count-up-stat')].some(
          (el) =>
            el.querySelector('.count-up-stat__label')?.textContent === 'Items sent' &&
            el.querySelector('.count-up-stat__value')?.textContent === want,
        ),
      expected,
      { timeout: 20_000 },
    )
    .catch(async (error) => {
      const shown = await page.locator('.count-up-stat__value').allTextContents();
      const screen = await page
        .locator('main')
        .innerText()
        .catch(() => '');
      throw new Error(
        `${account.email}: history shows ${shown.join(' / ')}, the stand-in holds ${expected} (the screen: ${screen.replace(/\s+/g, ' ').slice(0, 300)}): ${error.message}`,
      );
    });
}

test('cancel, then start again', { skip }, async () => {
  const page = await freshPage(FIRST);
  await pick(page, { iMessage: ['Dana', 'Sam'], WhatsApp: ['Priya'] }, 2);
  await bar(page).getByText('2 iMessage · 1 WhatsApp · 2 photos selected').waitFor();
  await holdFirstStore();
  await quill(page, 'Quill 5 selected →');
  await page.getByRole('button', { name: 'Cancel' }).click();
  await page.getByRole('button', { name: 'Stop sync' }).click();
  // A sync from a backup already here goes back to its selection, with every pick still there.
  await waitForRoute(page, '/selective-chats');
  await bar(page).getByText('2 iMessage · 1 WhatsApp · 2 photos selected').waitFor({ timeout: 30_000 });
  await shot(page, 'cancelled');

  await quill(page, 'Quill 5 selected →');
  // The counts say what this run still sends; the cards add what an earlier run sent already.
  await page.getByTestId('gallery-count').or(page.getByTestId('imessage-count')).first().waitFor({ timeout: 30_000 });
  await waitForRoute(page, '/stats');
  await shot(page, 'started again');
  await historyMatches(page, FIRST);
  await shot(page, 'history after the cancel');
});

test('sign-out mid-sync', { skip }, async () => {
  const page = await freshPage(SECOND);
  await pick(page, { iMessage: ['Dana', 'Sam'] });
  await holdFirstStore();
  await quill(page, 'Quill 2 selected →');
  // Under way: its first stored batch is held.
  await page
    .locator('[data-source="imessage"]')
    .getByText(/^Step \d+ of \d+/)
    .waitFor({ timeout: 30_000 });
  await page.getByRole('button', { name: 'Open account menu' }).click();
  await page.getByRole('menuitem', { name: 'Sign out' }).click();
  const ask = page.getByRole('dialog', { name: 'Stop the sync and sign out?' });
  await ask.waitFor({ timeout: 10_000 }).catch(async (error) => {
    await shot(page, 'no sign-out question');
    throw error;
  });
  await ask.getByRole('button', { name: 'Stop sync and sign out' }).click();
  await waitForRoute(page, '/sign-in');
  await page.getByText('Welcome back').waitFor();
  await shot(page, 'signed out mid-sync');
  // The run was recorded for the account that started it, with what the service took.
  await signIn(page, SECOND.email, SECOND.password);
  await page.getByRole('link', { name: 'Sync History' }).waitFor({ timeout: 30_000 });
  const { messages } = await held(SECOND);
  if (messages > 0) await historyMatches(page, SECOND);
  // The launch's loader fades out: its caption is no text to check.
  await page.locator('.qm-loader-caption').waitFor({ state: 'detached', timeout: 30_000 });
  await shot(page, 'history after the sign-out');
});

test('lost service', { skip }, async () => {
  const page = await freshPage(THIRD);
  await pick(page, { iMessage: ['Dana'] });
  // The service goes away: its stores and its profile, by which the page tells it is back.
  for (const endpoint of ['POST imessages/store/windows', 'users/profile']) {
    await real.control('faults', { endpoint, faults: [{ reset: true, times: 1000 }] });
  }
  try {
    await quill(page, 'Quill 1 selected →');
    // Lost in the middle of the upload, or before it began: either way the page says so and keeps
    // trying by itself, with a countdown and a way to stop.
    await page.locator('[data-outcome="connectionLost"], [data-outcome="network"]').waitFor({ timeout: 60_000 });
    await page.getByText(/Trying again by itself in \d+ seconds?…/).waitFor({ timeout: 30_000 });
    await page.getByRole('button', { name: 'Stop' }).waitFor();
    await shot(page, 'connection lost');
  } finally {
    await clearFaults();
  }
  // Back within its waits: it carries on by itself and finishes.
  await waitForRoute(page, '/stats', 90_000);
  await historyMatches(page, THIRD);
  await shot(page, 'history after the lost service');
  assert.deepEqual(view.problems, []);
});

test('reload mid-sync', { skip }, async () => {
  const page = await freshPage(FOURTH);
  const before = (await held(FOURTH)).messages;
  await pick(page, { iMessage: ['Book club'] });
  await holdFirstStore();
  await quill(page, 'Quill 1 selected →');
  // The screen shows before its start reaches the core: a reload before that would start nothing.
  await page.waitForFunction(() => window.__QUILLMERE__.invoke('get_running_sync', {}).then((run) => run !== null), null, {
    timeout: 30_000,
    polling: 100,
  });
  await page.reload();
  // The page finds the run in flight and shows it instead of starting or stopping anything.
  await syncHeading(page).waitFor({ timeout: 30_000 });
  await shot(page, 'reloaded');
  assert.equal(await page.getByRole('button', { name: 'Cancel' }).count(), 1);
  // The run goes on behind the reloaded page until the service holds its messages, and ends.
  for (const deadline = Date.now() + 60_000; (await held(FOURTH)).messages === before; await new Promise((r) => setTimeout(r, 250))) {
    assert.ok(Date.now() < deadline, 'the reloaded run sent nothing');
  }
  await page.waitForFunction(() => window.__QUILLMERE__.invoke('get_running_sync', {}).then((run) => run === null), null, {
    timeout: 60_000,
    polling: 500,
  });
});

test('reload mid-sync: the history counts what the service holds', { skip }, async () => {
  await historyMatches(view.page, FOURTH);
});
