// The selection screen against the mock bridge: from a finished backup through the summary, the
// picker, the date range and the confirmation to the start, then the sync screen fed with scripted
// core events until its cancel, its outcome pages and its clean end. The steps run in order; each
// keeps the page of the step before unless it opens its own.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { E2E_PHONE as PHONE, launchBrowser, openMock, screenshots, waitForRoute } from './harness.mjs';
import { ADA, ASSETS, BACKUP, CACHE, CHATS, EVENTS, EXISTING_BACKUP, HANDLERS, RESULTS } from './pickerMock.mjs';

const shot = screenshots('selection-mock');
const status = (state, device = null) => ({ state, device, errorCode: null, errorDetail: null });

let browser;
let app;

before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await app?.close();
  await browser?.close();
});

// Album contents by album, a reply a scripted value cannot give: set before the selection screen
// asks for them.
const withGallery = (view) =>
  view.page.evaluate((assets) => {
    window.__qmMock.reply('list_album_assets', (args) => ({ value: assets[args.albumId] ?? [] }));
  }, ASSETS);

// Discovery, the device screen and a backup that finishes: the road's way onto the selection screen.
async function arriveAfterBackup(view, durationSec) {
  const { page, mock } = view;
  await page.getByText('WAITING FOR USB CONNECTION').waitFor();
  await mock.emit('device-status', status('ready', PHONE));
  await page.getByText('No device connected').waitFor();
  await mock.emit('device-status', status('ready', PHONE));
  await page.getByRole('button', { name: 'Connect Test Phone' }).click();
  await page.getByText('Backing up your iPhone').waitFor();
  await mock.emit('backup-complete', { backupPath: BACKUP, durationSec, udid: PHONE.udid });
  await page.getByRole('heading', { name: 'New content found' }).waitFor();
}

const bar = () => app.page.getByTestId('selection-bar');
const chatRows = (page) => page.locator('[role="row"][data-chat-id] [role="cell"]:nth-child(2) > span:first-child').allTextContents();
const noOverflow = async (page) => assert.equal(await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth), false);

// The guided tour greets an account without runs; these steps walk the screens without it.
const skipTour = (page) => page.getByRole('button', { name: 'Skip tutorial' }).click();

const SIZES = [
  { width: 900, height: 700 },
  { width: 1400, height: 900 },
];
const route = (page) => page.evaluate(() => sessionStorage.getItem('quillmere:lastRoute:v1'));
const shows = (locator, text) => locator.and(locator.page().getByText(text, { exact: true })).waitFor();
const play = async (mock, script) => {
  for (const [name, payload] of script) await mock.emit(name, payload);
};

// A minute ahead, so the time to pause at has not passed yet however slow the machine is; the
// timers due meanwhile fire once.
const pauseClock = async (page) => page.clock.pauseAt((await page.evaluate(() => Date.now())) + 60_000);

// The sidebar's switch, as a person changes the theme.
async function setTheme(page, scheme) {
  if ((await page.getAttribute('html', 'data-theme')) === scheme) return;
  await page.getByRole('button', { name: `Switch to ${scheme} mode` }).click();
  await page.waitForFunction((s) => document.documentElement.dataset.theme === s, scheme);
}

// The current screen in both themes at both sizes; the page is left light at 900×700.
async function shootThemes(page, name) {
  for (const scheme of ['light', 'dark']) {
    await setTheme(page, scheme);
    for (const size of SIZES) {
      await page.setViewportSize(size);
      await noOverflow(page);
      await shot(page, `${name} ${scheme} ${size.width}x${size.height}`);
    }
  }
  await setTheme(page, 'light');
  await page.setViewportSize(SIZES[0]);
}

// A backup already on the computer opens on the picker; Dana and Priya are started for all time.
// The new page becomes the steps' page.
async function startDanaAndPriya() {
  await app.close();
  app = await openMock(browser, { clock: true, handlers: { ...HANDLERS, ...EXISTING_BACKUP }, storage: CACHE });
  const { page, mock } = app;
  await page.getByRole('heading', { name: 'Choose what to sync' }).waitFor();
  await skipTour(page);
  await page.getByRole('checkbox', { name: 'Select Dana' }).check();
  await page.getByRole('tab', { name: /WhatsApp/ }).click();
  await page.getByRole('checkbox', { name: 'Select Priya' }).check();
  await bar().getByRole('button', { name: 'Quill 2 selected →' }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Quill 2 selected →' }).click();
  await page.getByRole('heading', { name: 'Quilling your archive' }).waitFor();
  await page.waitForFunction(() => window.__qmMock.callsOf('sync_all_sources').length === 1);
  const [call] = await mock.calls('sync_all_sources');
  assert.deepEqual(
    [call.args.selection.imessageChatIds, call.args.selection.whatsappChatIds, call.args.selection.gallery],
    [['chat-dana'], ['447911123456@s.whatsapp.net'], false],
  );
}

test('summary', async () => {
  app = await openMock(browser, { handlers: HANDLERS, storage: CACHE });
  const { page } = app;
  await withGallery(app);
  await arriveAfterBackup(app, 754);
  await page.getByText('Your iPhone backup is ready (13 min). Pick what to quill next.').waitFor();
  await page.getByRole('heading', { name: '10 new items found' }).waitFor();
  await page.getByText('7 iMessage messages').waitFor();
  await page.getByText('3 photos and files').waitFor();
  await shot(page, 'summary');
  await skipTour(page);
  await page.getByRole('button', { name: /Choose What to Quill/ }).click();
});

test('picker', async () => {
  const { page } = app;
  await page.getByRole('heading', { name: 'Choose what to sync' }).waitFor();
  const imessageTab = page.getByRole('tab', { name: /iMessage/ });
  await page.getByText('Dana', { exact: true }).waitFor();
  await shot(page, 'picker names');
  await imessageTab.getByText('0 of 3 selected').waitFor();
  await page
    .getByRole('tab', { name: /WhatsApp/ })
    .getByText('0 of 2 selected')
    .waitFor();
  assert.equal(await page.getByText('Old thread').count(), 0);
  await shot(page, 'picker');
});

test('search and sort', async () => {
  const { page } = app;
  const search = page.getByRole('textbox', { name: 'Search chats' });
  await search.fill('(415) 555');
  await page.getByRole('checkbox', { name: 'Select Book club' }).waitFor({ state: 'detached' });
  assert.deepEqual(await chatRows(page), ['Dana']);
  await shot(page, 'search');
  await search.fill('');
  await page.getByRole('checkbox', { name: 'Select Book club' }).waitFor();
  await page.getByRole('button', { name: 'Sort chats' }).click();
  const menu = page.getByRole('listbox', { name: 'Sort chats' });
  assert.deepEqual(await menu.getByRole('option').allTextContents(), [
    'Most recent first',
    'Most often synced',
    'Most messages first',
    'Fewest messages first',
    'Name A–Z',
    'Numbers first, then names',
    'Random',
  ]);
  await shot(page, 'sort menu');
  await menu.getByRole('option', { name: 'Name A–Z' }).click();
  assert.deepEqual(await chatRows(page), ['Book club', 'Dana', 'Sam']);
});

test('select', async () => {
  const { page } = app;
  await page.getByRole('checkbox', { name: 'Select Dana' }).check();
  await page.getByRole('checkbox', { name: 'Select Book club' }).check();
  await page.getByRole('tab', { name: /WhatsApp/ }).click();
  await page.getByRole('checkbox', { name: 'Select Priya' }).check();
  await bar().getByText('2 iMessage · 1 WhatsApp selected').waitFor();
  await bar().getByText('· all time').waitFor();
  await bar().getByRole('button', { name: 'Quill 3 selected →' }).waitFor();
  await shot(page, 'select');
});

let rangeFrom;
let pickedPhotos;

test('range', async () => {
  const { page, mock } = app;
  const before = (await mock.calls('list_backup_chats')).length;
  // The climbing crew said nothing in the last 30 days, so the range lists it no more.
  const whatsapp = CHATS.listing.whatsapp.filter((c) => !c.isGroup);
  await mock.reply('list_backup_chats', { hold: true });
  await page.getByRole('button', { name: 'Last 30 days' }).click();
  await page.getByText('FILTERING LAST 30 DAYS…').waitFor();
  await mock.answerHeld('list_backup_chats', { value: { ...CHATS.listing, whatsapp } });
  await page.waitForFunction((n) => window.__qmMock.callsOf('list_backup_chats').length > n, before);
  const [names, full] = await Promise.all([mock.calls('list_backup_chat_names'), mock.calls('list_backup_chats')]);
  const fromDate = full.at(-1).args.fromDate;
  assert.equal(names.at(-1).args.fromDate, fromDate);
  assert.match(fromDate, /^\d{4}-\d\d-\d\dT\d\d:00:00\.000Z$/);
  assert.equal(full.at(-1).args.toDate, null);
  rangeFrom = fromDate;
  await bar().getByText('· last 30 days').waitFor();
  await page
    .getByRole('tab', { name: /WhatsApp/ })
    .getByText('1 of 1 selected')
    .waitFor();
  await shot(page, 'range');
});

test('photos', async () => {
  const { page } = app;
  const photosTab = page.getByRole('tab', { name: /Photos/ });
  await photosTab.click();
  // Family: eight photos, two already synced and one taken before the range.
  const family = page.getByRole('checkbox', { name: 'Select all photos in Family' });
  await family.click();
  await photosTab.getByText('5 of 9 selected').waitFor();
  await bar().getByText('2 iMessage · 1 WhatsApp · 5 photos selected').waitFor();
  assert.equal(await family.getAttribute('aria-checked'), 'true');
  await shot(page, 'photos tile box');
  await family.click();
  await photosTab.getByText('0 of 9 selected').waitFor();

  await page.locator('[data-album-id="__all__"]').click();
  await page.getByText('· 9 photos').waitFor();
  const tiles = page.locator('[data-asset-id]');
  assert.deepEqual(await tiles.evaluateAll((cells) => cells.map((c) => c.dataset.assetId)).then((ids) => ids.slice(0, 7)), [
    'IMG-9',
    'IMG-8',
    'IMG-7',
    'IMG-6',
    'IMG-5',
    'IMG-4',
    'IMG-3',
  ]);
  await shot(page, 'photos album grid');
  // A shift-click range passes over the synced photo.
  await page.locator('[data-asset-id="IMG-5"]').click();
  await page.locator('[data-asset-id="IMG-3"]').waitFor();
  await page.locator(`[data-asset-id="${await tiles.nth(7).getAttribute('data-asset-id')}"]`).click({ modifiers: ['Shift'] });
  await photosTab.getByText('3 of 9 selected').waitFor();
  const ticked = await page.locator('[data-asset-id][aria-checked="true"]').evaluateAll((cells) => cells.map((c) => c.dataset.assetId));
  assert.equal(ticked.length, 3);
  assert.ok(!ticked.includes('IMG-3'));
  pickedPhotos = ticked.sort();
  await bar().getByText('2 iMessage · 1 WhatsApp · 3 photos selected').waitFor();
  await shot(page, 'photos shift-click');

  await page.getByRole('button', { name: 'Preview IMG_0008.HEIC' }).click();
  const preview = page.getByRole('dialog', { name: 'Preview of IMG_0008.HEIC' });
  await preview.getByText('2 of 9').waitFor();
  await shot(page, 'photos preview');
  await page.keyboard.press('Escape');
  await preview.waitFor({ state: 'detached' });
  await page.getByText('· 9 photos').waitFor();
});

test('confirm', async () => {
  const { page } = app;
  await bar().getByRole('button', { name: 'Quill 6 selected →' }).click();
  const dialog = page.getByRole('dialog', { name: "Confirm what you're about to quill" });
  await dialog.getByText('Ready to quill').waitFor();
  await dialog.getByText('6 selected · last 30 days').waitFor();
  await noOverflow(page);
  await shot(page, 'confirm');
});

test('start', async () => {
  const { page, mock } = app;
  const dialog = page.getByRole('dialog', { name: "Confirm what you're about to quill" });
  await dialog.getByRole('button', { name: 'Quill 6 selected →' }).click();
  await page.waitForFunction(() => sessionStorage.getItem('quillmere:lastRoute:v1') === '/sync');
  assert.equal(await page.evaluate(() => localStorage.getItem('qm_date_range_v1')), '{"preset":"","from":"","to":""}');
  assert.ok((await mock.calls('get_user_profile')).length >= 2);
  await page.waitForFunction(() => window.__qmMock.callsOf('sync_all_sources').length > 0);
  const [{ args }] = await mock.calls('sync_all_sources');
  assert.equal(args.backupPath, BACKUP);
  // Every chat the range lists on WhatsApp is ticked: no list.
  assert.deepEqual(
    {
      imessageChatIds: args.selection.imessageChatIds,
      whatsappChatIds: args.selection.whatsappChatIds,
      galleryAssetIds: args.selection.galleryAssetIds,
      fromDate: args.selection.fromDate,
      toDate: args.selection.toDate,
    },
    {
      imessageChatIds: ['chat-book', 'chat-dana'],
      whatsappChatIds: null,
      galleryAssetIds: pickedPhotos,
      fromDate: rangeFrom,
      toDate: null,
    },
  );
  await shot(page, 'start');
});

test('progress', async () => {
  const { page, mock } = app;
  await page.getByRole('heading', { name: 'Quilling your archive' }).waitFor();
  const [call] = await mock.calls('sync_all_sources');
  await play(mock, EVENTS.progress);
  const card = (source) => page.locator(`[data-source="${source}"]`);
  // Each card's percentage is the share of its counted items; the ring is the cards together.
  await shows(page.getByTestId('imessage-percent'), '70%');
  await card('imessage').getByText('Step 2 of 4 · Sending your messages').waitFor();
  await shows(page.getByTestId('whatsapp-percent'), '25%');
  await card('whatsapp').getByText('Step 2 of 3 · Sending photos and files').waitFor();
  await shows(page.getByTestId('imessage-count'), '7 of 10 messages');
  // The photos card, when the start took photos too, has not begun.
  await shows(page.getByTestId('overall-percent'), call.args.selection.gallery ? '31%' : '47%');
  await shows(page.getByTestId('sync-counter'), '7 / 10 messages');
  await shows(page.getByTestId('sync-status'), 'Sending iMessage messages · 7 of 10');
  // A step back in the list keeps the shown percentage.
  await mock.emit('wa-sync-progress', { phase: 'processing_media', done: 1, total: 4, phaseText: 'Optimizing media · 1/4' });
  await card('whatsapp').getByText('Step 1 of 4 · Getting photos ready to upload').waitFor();
  await shows(page.getByTestId('whatsapp-percent'), '25%');
  await shootThemes(page, 'progress');
});

test('cancel', async () => {
  const { page, mock } = app;
  const backupCancels = (await mock.calls('cancel_backup')).length;
  await page.getByRole('button', { name: 'Cancel', exact: true }).click();
  await page.getByText('Stop this sync? What’s uploaded is kept.').waitFor();
  await shot(page, 'cancel confirm');
  await page.getByRole('button', { name: 'Stop sync' }).click();
  await page.getByText('Cancelling sync…').waitFor();
  await waitForRoute(page, '/device');
  assert.equal((await mock.calls('cancel_sync')).length, 1);
  assert.equal((await mock.calls('cancel_backup')).length, backupCancels + 1);
  // The core ends the stopped run as cancelled.
  await play(mock, [
    ['orchestrator-progress', { stage: 'source_failed', currentSource: 'imessage', message: 'iMessage sync cancelled' }],
    ['orchestrator-progress', { stage: 'all_complete', currentSource: null, message: 'Sync finished' }],
  ]);
  await mock.release('sync_all_sources', { value: RESULTS.cancelled });
  await shot(page, 'cancel');
});

test('network lost', async () => {
  await startDanaAndPriya();
  const { page, mock } = app;
  // The service stays out of reach until the step lets it answer again.
  await mock.reply('get_user_profile', { appError: { kind: 'Network', code: 'network.unreachable', message: 'offline' } });
  const probes = (await mock.calls('get_user_profile')).length;
  await play(mock, EVENTS.networkLost);
  await page.getByText("Couldn't reach Vellomar. Your progress is safe.").waitFor();
  // The header's title and the page's own.
  assert.equal(await page.getByText('Connection lost', { exact: true }).count(), 2);
  // The page keeps trying by itself, counting down to the next attempt, with a way to stop.
  await page.getByText(/Trying again by itself in \d+ seconds?…/).waitFor();
  await page.getByRole('button', { name: 'Try again now' }).waitFor();
  await page.getByRole('button', { name: 'Stop' }).waitFor();
  await page.waitForFunction((n) => window.__qmMock.callsOf('get_user_profile').length > n, probes);
  await shot(page, 'network lost');
  await mock.release('sync_all_sources', { value: RESULTS.whatsappNetwork });
  await mock.reply('get_user_profile', { value: ADA });
  await page.evaluate(() => window.dispatchEvent(new Event('online')));
  await page.waitForFunction(() => window.__qmMock.callsOf('sync_all_sources').length === 2);
  const [first, resumed] = await mock.calls('sync_all_sources');
  assert.deepEqual(resumed.args.selection, { ...first.args.selection, imessage: false });
  await page.getByRole('heading', { name: 'Quilling your archive' }).waitFor();
  await shows(page.getByTestId('imessage-percent'), '100%');
  await shot(page, 'network lost resumed');
});

test('server failure', async () => {
  const { page, mock } = app;
  // The countdown starts with the events and is stepped by the clock.
  await pauseClock(page);
  await play(mock, [
    ['orchestrator-progress', { stage: 'starting', currentSource: null, message: 'Starting sync' }],
    ['orchestrator-progress', { stage: 'source_starting', currentSource: 'whatsapp', message: 'Starting WhatsApp sync' }],
    ['wa-sync-progress', { phase: 'uploading_messages', done: 12, total: 40, phaseText: 'Uploading messages: 12/40' }],
    ['orchestrator-progress', { stage: 'source_failed', currentSource: 'whatsapp', message: 'WhatsApp sync failed' }],
    ['orchestrator-progress', { stage: 'all_complete', currentSource: null, message: 'Sync finished' }],
  ]);
  await mock.release('sync_all_sources', { value: { ...RESULTS.nothing, whatsapp: RESULTS.bothServer.whatsapp } });
  await page.getByText('WhatsApp hit a snag with Vellomar').waitFor();
  await page
    .getByText("Vellomar's WhatsApp service is catching its breath — your messages are safe and ready to send when we reconnect.")
    .waitFor();
  const countdown = page.getByText(/^Returning to chat picker in/);
  await shows(countdown, 'Returning to chat picker in 11 seconds…');
  await shootThemes(page, 'server failure');
  await page.clock.runFor(1000);
  await shows(countdown, 'Returning to chat picker in 10 seconds…');
  await page.clock.runFor(9000);
  await shows(countdown, 'Returning to chat picker in 1 second…');
  assert.equal(await route(page), '/sync');
  await page.clock.runFor(1000);
  await page.getByRole('heading', { name: 'Choose what to sync' }).waitFor();
  assert.equal(await route(page), '/selective-chats');
  await page.clock.resume();
  await shot(page, 'server failure back to picker');
});

test('already synced period', async () => {
  await app.close();
  app = await openMock(browser, {
    handlers: {
      ...HANDLERS,
      list_existing_backups: {
        value: [{ backupPath: BACKUP, udid: PHONE.udid, takenAt: '2024-03-15T10:00:00Z', deviceName: 'Test Phone' }],
      },
      validate_existing_backup: { value: null },
      list_backup_chats: { value: CHATS.listing },
      get_server_chat_sync_state: { value: CHATS.serverState.danaWide },
    },
    storage: {
      ...CACHE,
      qm_date_range_v1: JSON.stringify({ preset: 'custom', from: '2024-03-01', to: '2024-03-31' }),
    },
  });
  const { page, mock } = app;
  await page.getByRole('heading', { name: 'Choose what to sync' }).waitFor();
  await skipTour(page);
  await page.getByRole('checkbox', { name: 'Select Dana' }).check();
  await bar().getByRole('button', { name: 'Quill 1 selected →' }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Quill 1 selected →' }).click();
  await page.getByText('That period is already synced for this chat.').waitFor();
  assert.equal(await page.evaluate(() => sessionStorage.getItem('quillmere:lastRoute:v1')), '/selective-chats');
  assert.deepEqual(await mock.calls('sync_all_sources'), []);
  await shot(page, 'already synced period');
});

test('upload history', async () => {
  const { page, mock } = app;
  // The column shows from 1080 px on.
  await page.setViewportSize({ width: 1400, height: 900 });
  await page.getByRole('button', { name: 'Upload history for Dana' }).click();
  const dialog = page.getByRole('dialog', { name: 'Upload history for Dana' });
  await dialog.getByText('2 uploads · 250 messages · 40 media quilled in this chat').waitFor();
  const rows = await dialog.getByRole('listitem').allTextContents();
  assert.equal(rows.length, 2);
  assert.match(rows[0], /May 2, 2024.*Partially quilled/);
  assert.match(rows[1], /Apr 1, 2024 – Apr 30, 2024.*Fully quilled/);
  assert.deepEqual(
    (await mock.calls('get_chat_sync_summary')).map((c) => c.args),
    [{ source: 'imessage', chatRef: 'chat-dana' }],
  );
  await shot(page, 'upload history');
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
});

test('clean end', async () => {
  await startDanaAndPriya();
  const { page, mock } = app;
  await pauseClock(page);
  await play(mock, EVENTS.forward);
  await mock.release('sync_all_sources', { value: { ...RESULTS.clean, gallery: RESULTS.nothing.gallery } });
  await page.getByText('All caught up — taking you to your stats.').waitFor();
  await shows(page.getByTestId('overall-percent'), '100%');
  await shot(page, 'clean end');
  await page.clock.runFor(599);
  assert.equal(await route(page), '/sync');
  await page.clock.runFor(1);
  await waitForRoute(page, '/stats');
  await page.clock.resume();
});

test('looks finished', async () => {
  for (const colorScheme of ['light', 'dark']) {
    for (const viewport of [
      { width: 900, height: 700 },
      { width: 1400, height: 900 },
    ]) {
      const view = await openMock(browser, { colorScheme, viewport, handlers: HANDLERS, storage: CACHE });
      const size = `${colorScheme} ${viewport.width}x${viewport.height}`;
      try {
        const { page } = view;
        await withGallery(view);
        await arriveAfterBackup(view, 42);
        await page.getByRole('heading', { name: '10 new items found' }).waitFor();
        await skipTour(page);
        assert.equal(await page.getAttribute('html', 'data-theme'), colorScheme);
        const families = await page.evaluate(async () => {
          await document.fonts.ready;
          return [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family.replace(/"/g, ''));
        });
        for (const family of ['Inter Tight', 'Fraunces Variable']) {
          assert.ok(families.includes(family), `${family} is not loaded (${families.join(', ')})`);
        }
        await noOverflow(page);
        await shot(page, `summary ${size}`);
        await page.getByRole('button', { name: /Choose What to Quill/ }).click();
        await page
          .getByRole('tab', { name: /iMessage/ })
          .getByText('0 of 3 selected')
          .waitFor();
        await page.getByRole('checkbox', { name: 'Select Dana' }).check();
        await page.getByRole('checkbox', { name: 'Select Sam' }).check();
        await noOverflow(page);
        await shot(page, `picker ${size}`);
        await page.getByRole('tab', { name: /Photos/ }).click();
        await page.getByRole('checkbox', { name: 'Select all photos in Family' }).click();
        await page
          .getByRole('tab', { name: /Photos/ })
          .getByText('6 of 9 selected')
          .waitFor();
        await noOverflow(page);
        await shot(page, `photos ${size}`);
        await page.getByTestId('selection-bar').getByRole('button', { name: 'Quill 8 selected →' }).click();
        await page.getByRole('dialog').getByText('Ready to quill').waitFor();
        await noOverflow(page);
        await shot(page, `confirm ${size}`);
        assert.deepEqual(view.problems, []);
      } finally {
        await view.close();
      }
    }
  }
});
