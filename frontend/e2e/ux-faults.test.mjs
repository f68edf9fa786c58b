// Real mode: what a new user met on the selection and sync screens, through the release program's
// loopback bridge with the stand-in service, the stand-in sidecar with no phone and gen_backup's e2e
// layout already in the backup folder. Skipped while the program has no --serve.
import assert from 'node:assert/strict';
import { cpSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import {
  E2E_SEED,
  E2E_UDID,
  fakeSidecar,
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
const shot = screenshots('ux-faults');
const [FIRST] = E2E_SEED.accounts;
// A second new account, for a run that starts from nothing again.
const SECOND = { email: 'e2e-second@example.com', password: 'e2e-password-2', first_name: 'Grace', last_name: 'Hopper' };
// Every message and photo of the e2e backup is dated this day.
const BACKUP_DAY = Date.parse('2026-11-02T12:00:00Z');

let scratch;
let browser;
let real;
let view;

before(async () => {
  if (!serves) return;
  scratch = mkdtempSync(join(tmpdir(), 'qm-ux-faults-'));
  const tree = generateBackup(join(scratch, 'tree'));
  const sidecar = fakeSidecar({ dir: join(scratch, 'sidecar'), tree });
  real = await startReal({ seed: { ...E2E_SEED, accounts: [...E2E_SEED.accounts, SECOND] }, env: sidecar.env });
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
const card = (page, source) => page.locator(`[data-source="${source}"]`);
const dropStores = () => real.control('faults', { endpoint: 'POST imessages/store/windows', faults: [{ reset: true, times: 1000 }] });
const clearFaults = () => fetch(new URL('/_fake/faults', real.serviceUrl), { method: 'DELETE' });

async function pick(page, chats, photos) {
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

// Every text `selector` showed while the page ran, in order, kept on the page.
function record(page, name, selector) {
  return page.evaluate(
    ([key, sel]) => {
      const seen = ((window.__qmSeen ??= {})[key] = []);
      const note = () => {
        for (const el of document.querySelectorAll(sel)) {
          const text = el.textContent.trim();
          if (seen.at(-1) !== text) seen.push(text);
        }
      };
      note();
      new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
    },
    [name, selector],
  );
}
const seen = (page, name) => page.evaluate((key) => window.__qmSeen[key], name);

test('date range', { skip }, async () => {
  assert.ok(Date.now() - BACKUP_DAY > 31 * 86_400_000, 'the e2e backup must lie outside the last 30 days');
  view = await openReal(browser, real);
  const { page } = view;
  await signInToPicker(page, FIRST);
  await tab(page, 'Photos').getByText('0 of 3 selected').waitFor({ timeout: 30_000 });
  await pick(page, { iMessage: ['Dana', 'Sam'], WhatsApp: ['Priya'] }, 2);
  await bar(page).getByText('2 iMessage · 1 WhatsApp · 2 photos selected').waitFor();

  // Nothing picked lies in the range: nothing counts, nothing starts, and the bar says why.
  await page.getByRole('button', { name: 'Last 30 days' }).click();
  await tab(page, 'iMessage').getByText('0 of 0 selected').waitFor({ timeout: 30_000 });
  await tab(page, 'WhatsApp').getByText('0 of 0 selected').waitFor();
  await tab(page, 'Photos').getByText('0 of 0 selected').waitFor();
  await page.getByTestId('selection-bar-empty').getByText('Nothing you picked falls in last 30 days', { exact: false }).waitFor();
  const start = bar(page).getByRole('button', { name: /^Quill/ });
  assert.equal(await start.textContent(), 'Quill\u00a0→');
  assert.equal(await start.isDisabled(), true);
  await shot(page, 'nothing picked in the range');

  // The picks come back with the whole history.
  await page.getByRole('button', { name: 'All time' }).click();
  await bar(page).getByText('2 iMessage · 1 WhatsApp · 2 photos selected').waitFor({ timeout: 30_000 });
  await tab(page, 'Photos').getByText('2 of 3 selected').waitFor();
});

test('sync cards', { skip }, async () => {
  const { page } = view;
  // The first message batch is held, so the later sources wait their turn.
  await real.control('faults', { endpoint: 'POST imessages/store/windows', faults: [{ delay_ms: 6000, times: 1 }] });
  await bar(page).getByRole('button', { name: 'Quill 5 selected →' }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Quill 5 selected →' }).click();
  await page.getByRole('heading', { name: 'Quilling your archive' }).waitFor();
  await record(page, 'counter', '[data-testid="sync-counter"]');
  await card(page, 'imessage').getByText('Step 3 of 5 · Going back through your history').waitFor({ timeout: 30_000 });

  // A source that has not started says so.
  for (const [source, steps] of [
    ['whatsapp', 5],
    ['gallery', 5],
  ]) {
    await card(page, source).getByText(`Not started yet · ${steps} steps`).waitFor();
    assert.equal(
      await card(page, source)
        .getByText(/^Step \d+ of \d+/)
        .count(),
      0,
      source,
    );
  }
  // The messages go up in the backfill's own step: the forward step before it is not done.
  const messagesRow = card(page, 'imessage').locator('li[data-step="uploading_messages"] [data-testid="step-value"]');
  assert.equal(await messagesRow.textContent(), '—');
  // The counter, the line under it and the card tell the same numbers, the line in words.
  const counter = (await page.getByTestId('sync-counter').textContent()).replace(/,/g, '');
  const line = (await page.getByTestId('sync-status').textContent()).replace(/,/g, '');
  const [, sent, of] = counter.match(/^(\d+) \/ (\d+) messages$/) ?? [];
  const [, lineSent, lineOf] = line.match(/^Adding older iMessage messages · (\d+) of (\d+)$/) ?? [];
  assert.equal((await page.getByTestId('imessage-count').textContent()).replace(/,/g, ''), `${sent} of ${of} messages`);
  assert.ok(sent !== undefined && lineSent !== undefined, `${counter} beside ${line}`);
  assert.deepEqual([lineSent, lineOf], [sent, of], `${counter} beside ${line}`);
  await shot(page, 'later sources wait');

  // At the end the photos counted are the two picked, not the whole library.
  await waitForRoute(page, '/stats');
  assert.equal((await seen(page, 'counter')).at(-1), '12 messages · 2 photos synced');
  await shot(page, 'stats');
});

test('retrying', { skip }, async () => {
  // The core keeps the session across pages: signing out lets a fresh page sign in as another account.
  if (view) {
    await view.page.evaluate(() => window.__QUILLMERE__.invoke('logout', {}));
    await view.close();
  }
  view = await openReal(browser, real);
  const { page } = view;
  await signInToPicker(page, SECOND);
  await pick(page, { iMessage: ['Dana'] }, 0);
  await dropStores();
  try {
    await bar(page).getByRole('button', { name: 'Quill 1 selected →' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Quill 1 selected →' }).click();
    await page.getByRole('heading', { name: 'Quilling your archive' }).waitFor();
    await record(page, 'screen', '[data-toast-stack="top-center"] .qm-toast, h1, h2');
    // The core retries at once; the page says so before it gives up on the connection (whose page
    // the automatic resume soon replaces).
    await page.waitForFunction(() => window.__qmSeen.screen.includes('Connection lost'), null, { timeout: 30_000 });
    const texts = await seen(page, 'screen');
    const retrying = texts.findIndex((t) => t.startsWith('Having trouble reaching Quillmere — retrying'));
    const lost = texts.indexOf('Connection lost');
    assert.ok(retrying >= 0 && retrying < lost, texts.join(' | '));
  } finally {
    await clearFaults();
  }
});
