// The whole road in real mode, as a new account walks it: sign-in, the guided tour, the phone plugged
// in, its backup, the selection, the sync, the stats and the history, help, settings and sign-out.
// The release program's loopback bridge runs with the stand-in service (the e2e seed) and the stand-in
// sidecar, whose backup copies gen_backup's e2e layout from a folder no backup listing looks at. The
// steps share one page and run in order. Skipped while the program has no --serve.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import {
  artifactsDir,
  E2E_ACCOUNT,
  E2E_SEED,
  E2E_UDID,
  fakeSidecar,
  generateBackup,
  launchBrowser,
  openReal,
  programServes,
  screenshots,
  signIn,
  startReal,
  waitForRoute,
} from './harness.mjs';

const serves = programServes();
const skip = serves ? false : 'the release program has no --serve';
const shot = screenshots('journey');
const LOCKED = 'Available after backup and sync complete';

let scratch;
let exportPath;
let trigger;
let real;
let browser;
let view;
let page;
// What the picker listed, by chat name, and the run the history shows.
const chatIds = {};
let runId;

before(async () => {
  if (!serves) return;
  scratch = mkdtempSync(join(tmpdir(), 'qm-journey-'));
  const tree = generateBackup(join(scratch, 'tree'));
  // Slow enough for the locked sidebar to be seen while the backup runs.
  const sidecar = fakeSidecar({ dir: join(scratch, 'sidecar'), tree, stepMs: 1500 });
  trigger = sidecar.trigger;
  mkdirSync(join(scratch, 'exports'));
  exportPath = join(scratch, 'exports', 'journey-logs.zip');
  real = await startReal({ seed: E2E_SEED, env: sidecar.env, dialogs: [exportPath] });
  browser = await launchBrowser();
  view = await openReal(browser, real);
  page = view.page;
});
after(async () => {
  await view?.close();
  await browser?.close();
  await real?.stop();
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

const bubble = () => page.getByRole('dialog', { name: 'Tutorial' });
const bubbleSays = (text) => bubble().getByText(text, { exact: true }).waitFor({ timeout: 30_000 });
const bubbleGone = () => bubble().waitFor({ state: 'detached' });
// The element the tour highlights now.
const tourTarget = (name) => page.locator(`[data-tour="${name}"]`);
const sidebar = () => page.getByTestId('sidebar');
const local = (key) => page.evaluate((k) => localStorage.getItem(k), key);
// Entrances and count-ups run for under a second; a shot waits for them to end.
const settled = () => page.waitForTimeout(900);

test('launch', { skip }, async () => {
  await page.getByText('Welcome back').waitFor();
  await shot(page, 'launch');
});

test('sign in', { skip }, async () => {
  await signIn(page, E2E_ACCOUNT.email, E2E_ACCOUNT.password);
  await waitForRoute(page, '/discovery');
  const bar = sidebar();
  await bar.getByText('Ada Byron', { exact: true }).waitFor();
  await bar.getByText('Signed in', { exact: true }).waitFor();
  await bar
    .getByTestId('app-version')
    .filter({ hasText: /^v1\.1\.7$/ })
    .waitFor({ timeout: 10_000 });
  // The tour's first bubble comes with the screen; the next step looks at it.
  await bubble().waitFor({ timeout: 30_000 });
  await shot(page, 'sign in');
});

test('tour on discovery', { skip }, async () => {
  await bubbleSays("Plug your iPhone into this computer with a USB cable and unlock it. We'll detect it automatically.");
  await shot(page, 'tour on discovery');
  await bubble().getByRole('button', { name: 'Next' }).click();
  await bubbleSays('Already backed up this iPhone on this computer? Use that backup instead.');
  await bubble().getByRole('button', { name: 'Got it' }).click();
  await bubbleGone();
});

test('phone plugged', { skip }, async () => {
  writeFileSync(trigger, '');
  await waitForRoute(page, '/device');
  await page.getByText('Device found', { exact: true }).waitFor({ timeout: 30_000 });
  await bubbleSays('Click here. If your iPhone asks, tap Trust and enter your passcode.');
  const connect = page.getByRole('button', { name: 'Connect Test Phone' });
  assert.equal(await connect.getAttribute('data-tour'), 'device-primary');
  await shot(page, 'phone plugged');
});

test('backup', { skip }, async () => {
  await tourTarget('device-primary').click();
  await page.getByText('Backing up your iPhone').waitFor();
  for (const label of ['Devices', 'Sync History', 'Help']) {
    const entry = sidebar().getByRole('link', { name: `${label} (available after backup and sync complete)` });
    await entry.waitFor();
    assert.equal(await entry.getAttribute('aria-disabled'), 'true');
    assert.equal(await entry.getAttribute('title'), LOCKED);
  }
  await shot(page, 'backup');
});

test('summary', { skip }, async () => {
  await waitForRoute(page, '/selective-chats');
  await page.getByRole('heading', { name: 'New content found' }).waitFor();
  await page.getByText('20 new items found', { exact: true }).waitFor({ timeout: 30_000 });
  for (const line of ['12 iMessage messages', '4 WhatsApp messages', '4 photos and files']) {
    await page.locator('li', { hasText: line }).first().waitFor();
  }
  const toast = page.getByText(/^Your iPhone backup is ready \(.+\)\. Pick what to quill next\.$/);
  await toast.waitFor();
  await bubbleSays('Your backup is ready. Click here to choose what to sync.');
  assert.equal(await page.getByRole('button', { name: 'Choose What to Quill' }).getAttribute('data-tour'), 'selective-continue');
  await shot(page, 'summary');
  await tourTarget('selective-continue').click();
  await page.getByRole('heading', { name: 'Choose what to sync' }).waitFor();
});

test('picker', { skip }, async () => {
  // The tour's next selection step greets the picker; Escape puts every selection step away.
  await bubble().waitFor({ timeout: 30_000 });
  await page.keyboard.press('Escape');
  await bubbleGone();
  for (const [tab, names] of [
    ['iMessage', ['Dana', 'Sam']],
    ['WhatsApp', ['Priya']],
  ]) {
    await page.getByRole('tab', { name: new RegExp(tab) }).click();
    for (const name of names) await page.getByRole('checkbox', { name: `Select ${name}`, exact: true }).click({ timeout: 30_000 });
    for (const row of await page.locator('[role="row"][data-chat-id]').all()) {
      chatIds[(await row.locator('[role="cell"]').nth(1).locator('span').first().textContent()).trim()] =
        await row.getAttribute('data-chat-id');
    }
  }
  assert.deepEqual(Object.keys(chatIds).sort(), ['Book club', 'Dana', 'Priya', 'Sam']);
  await page.getByRole('tab', { name: /Photos/ }).click();
  await page.getByRole('region', { name: 'Library' }).locator('.qm-album-tile').first().click({ timeout: 30_000 });
  for (const name of ['IMG_0001.JPG', 'IMG_0002.JPG']) await page.getByRole('checkbox', { name, exact: true }).click({ timeout: 30_000 });
  await page.getByRole('button', { name: 'Quill 5 selected →' }).waitFor();
  // The tour's search runs every 250 ms: the steps put away stay away.
  await page.waitForTimeout(600);
  assert.equal(await bubble().count(), 0);
  await shot(page, 'picker');
});

const confirmation = () => page.getByRole('dialog', { name: "Confirm what you're about to quill" });

test('confirm', { skip }, async () => {
  await page.getByRole('button', { name: 'Quill 5 selected →' }).click();
  await confirmation().getByText('Ready to quill', { exact: true }).waitFor();
  await confirmation().getByText('5 selected · all time', { exact: true }).waitFor();
  await shot(page, 'confirm');
});

test('syncing', { skip }, async () => {
  await confirmation().getByRole('button', { name: 'Quill 5 selected →' }).click();
  await waitForRoute(page, '/sync');
  // A clean end moves on to the stats 600 ms after the last card is full: watched from the start, as
  // on a loaded machine the bubble's steps below can outlast those 600 ms.
  const allFull = page.waitForFunction(
    () =>
      ['imessage', 'whatsapp', 'gallery'].every(
        (source) => document.querySelector(`[data-testid="${source}-percent"]`)?.textContent === '100%',
      ),
    null,
    { timeout: 120_000, polling: 'raf' },
  );
  allFull.catch(() => {});
  await page.getByRole('heading', { name: 'Quilling your archive' }).waitFor();
  await bubbleSays('Your messages and media are uploading. You can keep using your computer, but keep the app open.');
  await page.keyboard.press('Escape');
  await bubbleGone();
  await allFull;
  await shot(page, 'syncing');
});

test('stats', { skip }, async () => {
  await waitForRoute(page, '/stats', 120_000);
  await page.getByRole('heading', { name: 'Archive complete' }).waitFor();
  await page.getByText('All set', { exact: true }).waitFor();
  await page.getByText('14 items quilled. Take a moment — they’re all yours.').waitFor();
  const figures = async (card) =>
    Object.fromEntries(
      await page
        .getByTestId(`card-${card}`)
        .locator('[data-testid^="figure-"]')
        .evaluateAll((cells) => cells.map((c) => [c.getAttribute('data-testid').slice('figure-'.length), c.textContent])),
    );
  assert.deepEqual(await figures('imessage'), { Messages: '8', Chats: '2', 'Media files': '0' });
  assert.deepEqual(await figures('whatsapp'), { Messages: '4', Chats: '1', 'Media files': '0' });
  assert.deepEqual(await figures('gallery'), { 'Photos synced': '2' });
  await bubbleSays("Here's what was synced in this run.");
  await settled();
  await shot(page, 'stats');
  await bubble().getByRole('button', { name: 'Next' }).click();
  await bubbleSays('Want to sync more? View Chats takes you back to the chat picker.');
  await bubble().getByRole('button', { name: 'Next' }).click();
  await bubbleSays('Stuck or have questions? Help has guides for every step.');
  await bubble().getByRole('button', { name: 'Finish' }).click();
  await bubbleGone();
});

test('history', { skip }, async () => {
  await sidebar().getByRole('link', { name: 'Sync History' }).click();
  await page.getByText('1 run quilled so far.').waitFor();
  await page.getByText(/^Sent 12 messages and 2 photos and files to your archive in .+\.$/).waitFor();
  // The figure counts up to its value above its label.
  await page.getByText('Items sent', { exact: true }).locator('xpath=preceding-sibling::div[1]').filter({ hasText: /^14$/ }).waitFor();
  assert.equal(await page.getByTestId('run-bar').count(), 1);
  const rows = page.getByTestId('timeline-row');
  assert.equal(await rows.count(), 1);
  for (const chip of ['iMessage', 'WhatsApp', 'Photos']) await rows.first().getByText(chip, { exact: true }).waitFor();
  await rows.first().getByText('+14', { exact: true }).waitFor();
  [{ runId }] = await page.evaluate(() => window.__QUILLMERE__.invoke('list_sync_runs', { limit: 1 }));
  await shot(page, 'history');
});

test('run detail', { skip }, async () => {
  await page.getByTestId('timeline-row').first().click();
  await page.getByRole('heading', { name: 'This sync' }).waitFor();
  await page.getByText('✓ Completed').waitFor();
  // The figures count up to their values.
  await page
    .locator('section', { hasText: 'New this run' })
    .filter({ hasText: /\+12messages\+2media/ })
    .waitFor();
  await page.getByText('How this run was quilled').waitFor();
  const shares = await page.getByTestId('share-legend').allTextContents();
  assert.deepEqual(
    shares.map((s) => Number(/· (\d+)%$/.exec(s)[1])),
    [57, 29, 14],
  );
  await settled();
  await shot(page, 'run detail');
});

test('help', { skip }, async () => {
  await sidebar().getByRole('link', { name: 'Help' }).click();
  await page.getByText('How to use Quillmere.').waitFor();
  await page.getByLabel('Search help').fill('password is wrong');
  const fix = page.getByRole('button', { name: /Backup password is wrong/ });
  await fix.waitFor();
  assert.equal(await fix.getAttribute('aria-expanded'), 'true');
  await page.getByRole('button', { name: 'Export logs' }).click();
  await page.getByText(`Exported logs to ${exportPath}`).waitFor({ timeout: 30_000 });
  const listing = spawnSync('unzip', ['-Z1', exportPath], { encoding: 'utf8' });
  assert.equal(listing.status, 0, listing.stderr);
  assert.equal(listing.stdout.split('\n')[0], 'system-info.txt');
  await shot(page, 'help');
});

test('settings', { skip }, async () => {
  await sidebar().getByRole('button', { name: 'Settings' }).click();
  const dialog = page.getByRole('dialog', { name: 'Settings' });
  const backupDir = join(real.folders.home, 'Quillmere');
  await dialog.getByTestId('backup-folder').filter({ hasText: backupDir }).waitFor();
  await dialog.getByText('PHONE COPIES ON THIS COMPUTER').waitFor();
  const copy = dialog.getByTestId('copy-row');
  await copy.first().waitFor();
  assert.equal(await copy.count(), 1);
  await copy.first().getByText('Test Phone').first().waitFor();
  await copy.first().getByRole('button', { name: 'Remove' }).click();
  await dialog.getByText('Remove the copy of Test Phone from this computer?').waitFor();
  await shot(page, 'settings');
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  await dialog.getByText('Remove the copy of Test Phone from this computer?').waitFor({ state: 'detached' });
  assert.ok(statSync(join(backupDir, E2E_UDID, 'Manifest.db')).isFile());
  await dialog.getByRole('button', { name: 'Done' }).click();
  await dialog.waitFor({ state: 'detached' });
});

test('sign out', { skip }, async () => {
  await sidebar().getByRole('button', { name: 'Open account menu' }).click();
  await page.getByRole('menuitem', { name: 'Sign out' }).click();
  await waitForRoute(page, '/sign-in');
  await page.getByText('Welcome back').waitFor();
  assert.equal(await local('qm_user_cache'), null);
  await shot(page, 'sign out');
  assert.deepEqual(view.problems, []);
});

test('outside the browser', { skip }, async () => {
  const { accounts } = await real.control('records');
  const mine = accounts[E2E_ACCOUNT.email];
  const chatsOf = (messages) => [...new Set(messages.map((m) => m.chat_id))].sort();
  assert.deepEqual(chatsOf(mine.imessage.messages), [chatIds.Dana, chatIds.Sam].sort());
  assert.ok(!chatsOf(mine.imessage.messages).includes(chatIds['Book club']));
  assert.equal(mine.imessage.messages.length, 8);
  assert.deepEqual(mine.imessage.attachments, []);
  assert.deepEqual(chatsOf(mine.whatsapp.messages), [chatIds.Priya]);
  assert.equal(mine.whatsapp.messages.length, 4);
  assert.equal(mine.gallery.photos.length, 2);
  // The service holds the one run; the local outbox dropped its row once the service took it.
  const runs = (await real.control('sync-runs'))[E2E_ACCOUNT.email].map((text) => JSON.parse(text));
  assert.deepEqual(
    runs.map((r) => r.runId),
    [runId],
  );
  const db = join(real.folders.roaming, 'com.vellomar.quillmere', 'quillmere.db');
  const count = spawnSync('sqlite3', [db, 'select count(*) from sync_runs'], { encoding: 'utf8' });
  assert.equal(count.status, 0, count.stderr);
  assert.equal(count.stdout.trim(), '0');
  const shots = readdirSync(join(artifactsDir, 'journey')).filter((f) => f.endsWith('.png'));
  assert.equal(shots.length, 15);
});
