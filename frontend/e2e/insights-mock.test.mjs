// The returning user's screens against the mock bridge: the sync history, one run in detail, the
// settings dialog, the help centre, the stats screen and, for a new account, the guided tour on
// discovery; in both themes and at both window sizes.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { frontendDir, launchBrowser, openMock, screenshots } from './harness.mjs';

const shot = screenshots('insights-mock');
const RUNS = JSON.parse(readFileSync(join(frontendDir, 'test', 'fixtures', 'sync-runs.json'), 'utf8'));
const BACKUPS = JSON.parse(readFileSync(join(frontendDir, 'test', 'fixtures', 'existing-backups.json'), 'utf8'));

const HANDLERS = {
  log_from_frontend: { value: null },
  'plugin:window|show': { value: null },
  'plugin:window|set_focus': { value: null },
  'plugin:window|is_maximized': { value: false },
  get_current_session: { value: { user_id: 'u-ada', user_name: 'Ada Byron' } },
  get_user_profile: { value: { id: 'u-ada', first_name: 'Ada', last_name: 'Byron', email: 'e2e@example.com' } },
  list_sync_runs: { value: RUNS.fourteen },
  list_existing_backups: { value: BACKUPS.two },
  get_backup_dir: { value: '/home/ada/Quillmere' },
  get_gallery_stats: { value: { syncedCount: 6, failedCount: 0, lastSyncedAt: null, topFailureReasons: [] } },
  'plugin:dialog|save': { value: '/home/ada/Desktop/Quillmere-Logs.zip' },
  export_logs: { value: '/home/ada/Desktop/Quillmere-Logs.zip' },
  'plugin:opener|reveal_item_in_dir': { value: null },
  delete_backup: { value: null },
};
// A new account on discovery, for the tour: no runs, a computer that sees iPhones and no phone yet.
const NEW_ACCOUNT = {
  ...HANDLERS,
  list_sync_runs: { value: [] },
  list_existing_backups: { value: [] },
  check_env: { value: { platform: 'linux', appleDriverInstalled: true, usbmuxdReachable: true, sidecarVersion: '1.0.0' } },
  count_pending_failed_attachments: { value: 0 },
  start_device_polling: { value: null },
  stop_device_polling: { value: null },
};
const CACHE = { qm_user_cache: JSON.stringify({ id: 'u-ada', name: 'Ada Byron', email: 'e2e@example.com' }) };

let browser;
let app;

before(async () => {
  browser = await launchBrowser();
  app = await openMock(browser, { storage: CACHE, handlers: HANDLERS });
});
after(async () => {
  await app?.close();
  await browser?.close();
});

// Entrances and count-ups run for under a second; a shot waits for them to end.
const settled = (page) => page.waitForTimeout(900);

const route = (page) => page.evaluate(() => sessionStorage.getItem('quillmere:lastRoute:v1'));

// Brings the Photos walkthrough's pictures into view and waits for the lazy ones shown to load.
async function showPictures(page) {
  const pictures = page.locator('#icloud-photos img');
  await pictures.first().scrollIntoViewIfNeeded();
  await page.waitForFunction(() =>
    [...document.querySelectorAll('#icloud-photos img')]
      .filter((img) => img.getBoundingClientRect().top < window.innerHeight)
      .every((img) => img.complete && img.naturalWidth > 0),
  );
}

const noOverflow = async (page) => assert.equal(await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth), false);

test('history', async () => {
  const { page, mock } = app;
  await page.getByText('Every thread, accounted for.').waitFor();
  await page.getByText('14 runs quilled so far.').waitFor();
  assert.deepEqual((await mock.calls('list_sync_runs'))[0].args, { limit: 50 });
  assert.equal(await page.getByTestId('run-bar').count(), 12);
  assert.ok((await page.getByTestId('chart-caption').textContent()).endsWith(' Showing the last 12 runs.'));
  await page.getByRole('button', { name: 'All 14' }).waitFor();
  await page.getByRole('button', { name: 'WhatsApp 5' }).waitFor();
  assert.equal(await page.getByTestId('timeline-row').count(), 14);
  assert.equal(await page.getByRole('link', { name: 'Sync History' }).getAttribute('aria-current'), 'page');
  await noOverflow(page);
  await settled(page);
  await shot(page, 'history');
  await page.getByRole('button', { name: 'WhatsApp 5' }).click();
  assert.equal(await page.getByTestId('timeline-row').count(), 5);
  await shot(page, 'history whatsapp filter');
  await page.getByRole('button', { name: 'All 14' }).click();
});

test('run detail', async () => {
  const { page } = app;
  await page.getByTestId('timeline-row').first().click();
  await page.getByRole('heading', { name: 'This sync' }).waitFor();
  await page.getByText('How this run was quilled').waitFor();
  const shares = await page.getByTestId('share-legend').allTextContents();
  assert.equal(shares.length, 2);
  const percents = shares.map((s) => Number(/· (\d+)%$/.exec(s)[1]));
  assert.equal(percents[0] + percents[1], 100);
  await noOverflow(page);
  await settled(page);
  await shot(page, 'run detail');
  await page.getByRole('button', { name: 'Back to history' }).click();
  await page.getByText('Every thread, accounted for.').waitFor();
});

test('settings', async () => {
  const { page, mock } = app;
  await page.getByRole('button', { name: 'Settings' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByText('/home/ada/Quillmere', { exact: true }).waitFor();
  await dialog.getByText('PHONE COPIES ON THIS COMPUTER').waitFor();
  assert.equal(await dialog.getByTestId('copy-row').count(), 2);
  await shot(page, 'settings');
  await dialog.getByTestId('copy-row').first().getByRole('button', { name: 'Remove' }).click();
  await dialog.getByText('Remove the copy of Test Phone from this computer?').waitFor();
  await shot(page, 'settings remove confirmation');
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  assert.deepEqual(await mock.calls('delete_backup'), []);
  await dialog.getByRole('button', { name: 'Export logs' }).click();
  await page.getByText('Exported logs to /home/ada/Desktop/Quillmere-Logs.zip').waitFor();
  const save = (await mock.calls('plugin:dialog|save'))[0].args;
  assert.match(save.defaultPath, /^Quillmere-Logs-\d{8}T\d{6}Z\.zip$/);
  assert.deepEqual(save.filters, [{ name: 'Zip', extensions: ['zip'] }]);
  await shot(page, 'settings export');
  await page.getByRole('button', { name: 'Show in folder' }).click();
  assert.deepEqual((await mock.calls('plugin:opener|reveal_item_in_dir'))[0].args, { path: '/home/ada/Desktop/Quillmere-Logs.zip' });
  await dialog.getByRole('button', { name: 'Done' }).click();
  await dialog.waitFor({ state: 'detached' });
});

// The in-app update: the offer found by the check at start, the dialog, a download followed to 100 %
// with the page's clock, the installer and the restart.
const UPDATES = JSON.parse(readFileSync(join(frontendDir, 'test', 'fixtures', 'updates.json'), 'utf8'));
const UPDATE_HANDLERS = {
  ...HANDLERS,
  'plugin:app|version': { value: '1.1.7' },
  take_update_outcome: { value: null },
  'plugin:updater|check': { value: UPDATES.checks.available },
  'plugin:updater|download': { delayMs: 40000, then: { value: null } },
  'plugin:updater|install': { value: null },
  'plugin:resources|close': { value: null },
  'plugin:process|restart': { value: null },
  set_update_pending: { value: null },
};

test('update', async () => {
  const view = await openMock(browser, { storage: CACHE, handlers: UPDATE_HANDLERS });
  try {
    const { page, mock } = view;
    await page.getByTestId('app-version').filter({ hasText: 'v1.1.7' }).waitFor();
    const card = page.getByTestId('update-card');
    await card.waitFor();
    assert.equal(await card.textContent(), 'NEW · v1.2.0Version 1.2.0 is readyTap to update →');
    await page.getByTestId('update-dot').waitFor();
    await settled(page);
    await shot(page, 'update card');

    await card.click();
    const dialog = page.getByRole('dialog');
    assert.equal(await dialog.getByTestId('update-caption').textContent(), 'UPDATE AVAILABLE · v1.2.0');
    await dialog.getByRole('heading', { name: 'A new quill.' }).waitFor();
    await dialog.getByText('Released 2025-02-01').waitFor();
    assert.equal(await dialog.getByTestId('update-notes').textContent(), UPDATES.checks.available.body);
    await noOverflow(page);
    await shot(page, 'update dialog');

    // From here the page's time moves only when the step says so.
    await page.clock.install();
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 10000);
    await dialog.getByRole('button', { name: 'Update now' }).click();
    const progress = dialog.getByTestId('update-progress');
    await progress.getByText('Downloading… 0%').waitFor();
    await page.waitForFunction(() => window.__qmMock.callsOf('plugin:updater|download').length === 1);
    assert.deepEqual((await mock.calls('plugin:updater|download'))[0].args, { rid: 11, timeout: 1200000 });
    const channel = `qm://updater/download/${UPDATES.checks.available.rid}`;
    const events = UPDATES.downloads.whole;
    for (const event of events.slice(0, 3)) await mock.emit(channel, event);
    await progress.getByText('Downloading… 50%').waitFor();
    await shot(page, 'update downloading');
    // half a minute of silence stays under the stall limit
    await page.clock.runFor(30000);
    for (const event of events.slice(3)) await mock.emit(channel, event);
    await progress.getByText('Downloading… 100%').waitFor();
    // the download answers at 40 s; the 250 ms pause before the installer is still running after this
    await page.clock.runFor(10100);
    await progress.getByText('Installing…').waitFor();
    assert.deepEqual(
      (await mock.calls('set_update_pending')).map((c) => c.args),
      [{ pending: true, targetVersion: '1.2.0' }],
    );
    await shot(page, 'update installing');
    await page.clock.runFor(250);
    await page.getByText('Update installed — restarting…').waitFor();
    await dialog.waitFor({ state: 'detached' });
    assert.deepEqual(
      (await mock.calls('plugin:updater|install')).map((c) => c.args),
      [{ rid: 11 }],
    );
    assert.equal((await mock.calls('plugin:process|restart')).length, 1);
    assert.deepEqual(await mock.calls('plugin:resources|close'), []);
    await shot(page, 'update restarting');
    assert.deepEqual(view.problems, []);
  } finally {
    await view.close();
  }

  for (const colorScheme of ['light', 'dark']) {
    for (const viewport of [
      { width: 900, height: 700 },
      { width: 1400, height: 900 },
    ]) {
      const sized = await openMock(browser, { colorScheme, viewport, storage: CACHE, handlers: UPDATE_HANDLERS });
      try {
        const { page } = sized;
        await page.getByTestId('update-card').click();
        await page.getByRole('dialog').getByText('Released 2025-02-01').waitFor();
        assert.equal(await page.getAttribute('html', 'data-theme'), colorScheme);
        await noOverflow(page);
        await settled(page);
        await shot(page, `update dialog ${colorScheme} ${viewport.width}x${viewport.height}`);
        assert.deepEqual(sized.problems, []);
      } finally {
        await sized.close();
      }
    }
  }
});

test('help', async () => {
  const { page, mock } = app;
  await page.getByRole('link', { name: 'Help' }).click();
  await page.getByText('A short walk through what each part of the app does').waitFor();
  assert.equal(await page.getByTestId('help-tile').count(), 9);
  await settled(page);
  await shot(page, 'help');
  await page.getByTestId('help-tile').filter({ hasText: 'Photos stored in iCloud' }).click();
  const photos = page.locator('#icloud-photos');
  await photos.getByRole('img').first().waitFor();
  assert.equal(await photos.getByRole('img').count(), 5);
  await showPictures(page);
  await shot(page, 'help photos article');
  await photos.getByRole('link', { name: 'Messages stored in iCloud' }).click();
  await page.locator('#icloud-messages').waitFor();
  assert.deepEqual(await page.getByTestId('help-section').locator('h2').allTextContents(), ['Messages stored in iCloud']);
  assert.equal(await page.getByTestId('help-scroll').evaluate((el) => el.scrollTop), 0);
  assert.equal(await route(page), '/help');
  await settled(page);
  await shot(page, 'help messages article');
  await page.getByRole('searchbox', { name: 'Search help' }).fill('password is wrong');
  await page.locator('.help-item-trigger[aria-expanded="true"]', { hasText: 'Backup password is wrong' }).waitFor();
  assert.deepEqual(await page.getByTestId('help-section').locator('h2').allTextContents(), ['Troubleshooting']);
  await shot(page, 'help search');
  await page.getByRole('searchbox', { name: 'Search help' }).fill('zzz');
  await page.getByTestId('help-no-match').waitFor();
  const saves = (await mock.calls('plugin:dialog|save')).length;
  await page.getByRole('button', { name: 'Export logs' }).click();
  await page.getByText('Exported logs to /home/ada/Desktop/Quillmere-Logs.zip').waitFor();
  const save = (await mock.calls('plugin:dialog|save'))[saves].args;
  assert.match(save.defaultPath, /^Quillmere-Logs-\d{8}T\d{6}Z\.zip$/);
  assert.deepEqual(save.filters, [{ name: 'Zip', extensions: ['zip'] }]);
  assert.deepEqual((await mock.calls('export_logs')).at(-1).args, { destinationPath: '/home/ada/Desktop/Quillmere-Logs.zip' });
  await shot(page, 'help export');
  await page.getByRole('link', { name: 'Sync History' }).click();
  await page.getByText('Every thread, accounted for.').waitFor();
});

test('tour', async () => {
  const view = await openMock(browser, { viewport: { width: 1400, height: 900 }, storage: CACHE, handlers: NEW_ACCOUNT });
  try {
    const { page } = view;
    const bubble = page.getByRole('dialog', { name: 'Tutorial' });
    await bubble.getByText("Plug your iPhone into this computer with a USB cable and unlock it. We'll detect it automatically.").waitFor();
    assert.equal(await route(page), '/discovery');
    assert.equal(await page.getByTestId('tour-dots').locator('span').count(), 2);
    await bubble.getByRole('button', { name: 'Skip tutorial' }).waitFor();
    assert.equal(await page.getByRole('button', { name: 'Open Help' }).count(), 0);
    await settled(page);
    await shot(page, 'tour radar');

    // The dimmed window catches clicks: the sidebar's Sync History link under it does nothing.
    const link = await page.getByRole('link', { name: 'Sync History' }).boundingBox();
    const x = link.x + link.width / 2;
    const y = link.y + link.height / 2;
    assert.equal(await page.evaluate(([px, py]) => document.elementFromPoint(px, py)?.hasAttribute('data-tour-panel'), [x, y]), true);
    await page.mouse.click(x, y);
    await page.waitForTimeout(300);
    assert.equal(await route(page), '/discovery');
    await bubble.getByText(/^Plug your iPhone/).waitFor();

    await bubble.getByRole('button', { name: 'Next' }).click();
    await bubble.getByText('Already backed up this iPhone on this computer? Use that backup instead.').waitFor();
    await settled(page);
    await shot(page, 'tour existing backup');
    await bubble.getByRole('button', { name: 'Got it' }).click();
    await bubble.waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'Open Help' }).waitFor();
    await shot(page, 'tour done');
    assert.deepEqual(view.problems, []);
  } finally {
    await view.close();
  }
});

test('looks finished', async () => {
  for (const colorScheme of ['light', 'dark']) {
    for (const viewport of [
      { width: 900, height: 700 },
      { width: 1400, height: 900 },
      { width: 820, height: 640 },
    ]) {
      const view = await openMock(browser, { colorScheme, viewport, storage: CACHE, handlers: HANDLERS });
      const size = `${colorScheme} ${viewport.width}x${viewport.height}`;
      try {
        const { page } = view;
        await page.getByText('Every thread, accounted for.').waitFor();
        assert.equal(await page.getAttribute('html', 'data-theme'), colorScheme);
        assert.equal(await page.getByTestId('sidebar').getAttribute('data-compact'), viewport.width < 860 ? 'true' : 'false');
        await noOverflow(page);
        await settled(page);
        await shot(page, `history ${size}`);
        await page.getByTestId('timeline-row').nth(1).click();
        await page.getByRole('heading', { name: 'This sync' }).waitFor();
        await noOverflow(page);
        await settled(page);
        await shot(page, `run detail ${size}`);
        await page.getByRole('button', { name: 'Back to history' }).click();
        await page.getByRole('button', { name: 'Settings' }).click();
        await page.getByRole('dialog').getByTestId('copy-row').first().waitFor();
        await noOverflow(page);
        await shot(page, `settings ${size}`);
        await page.getByRole('button', { name: 'Done' }).click();
        await page.getByRole('link', { name: 'Help' }).click();
        await page.getByTestId('help-tile').first().waitFor();
        await noOverflow(page);
        await settled(page);
        await shot(page, `help ${size}`);
        await page.getByTestId('help-tile').filter({ hasText: 'Photos stored in iCloud' }).click();
        await showPictures(page);
        await noOverflow(page);
        await settled(page);
        await shot(page, `help photos article ${size}`);
        await page.evaluate(() => {
          sessionStorage.setItem(
            'quillmere:syncState:v1',
            JSON.stringify({
              im: {
                phase: 'complete',
                done: 9,
                total: 9,
                phaseText: '',
                error: null,
                summary: { messages: 12, chats: 3, media: 2 },
                seenChatIds: [],
              },
              wa: {
                phase: 'complete',
                done: 4,
                total: 4,
                phaseText: '',
                error: null,
                summary: { messages: 4, chats: 1, media: 0 },
                seenChatIds: [],
              },
              gallery: { phase: 'complete', done: 4, total: 4, phaseText: '', error: null, summary: { photos: 2 } },
            }),
          );
          sessionStorage.setItem('quillmere:lastRoute:v1', '/stats');
        });
        await page.reload();
        await page.getByRole('heading', { name: 'Archive complete' }).waitFor();
        await noOverflow(page);
        await settled(page);
        await shot(page, `stats ${size}`);
        assert.deepEqual(view.problems, []);
      } finally {
        await view.close();
      }
    }
  }
});
