// The road to a backup against the mock bridge (Linux user agent unless a step says otherwise).
// The steps share one page and run in order; each leaves its screenshot.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { E2E_PHONE as PHONE, launchBrowser, openMock, screenshots, signIn, waitForRoute as routeReached } from './harness.mjs';

const shot = screenshots('road-mock');
const ACCOUNT_DELETED =
  'Your account has been deleted or is no longer available. Please sign in with a different account, or create a new one to continue.';

// What every page of the road needs from the shell.
const SHELL = {
  log_from_frontend: { value: null },
  'plugin:window|show': { value: null },
  'plugin:window|set_focus': { value: null },
  'plugin:window|is_maximized': { value: false },
  get_current_session: { value: null },
  logout: { value: null },
};

// What the road's device screens need: a computer that sees iPhones and no phone yet.
const DEVICES = {
  check_env: { value: { platform: 'linux', appleDriverInstalled: true, usbmuxdReachable: true, sidecarVersion: '1.0.0' } },
  count_pending_failed_attachments: { value: 0 },
  list_existing_backups: { value: [] },
  start_device_polling: { value: null },
  stop_device_polling: { value: null },
  validate_pair: { value: { valid: true } },
  get_backup_dir: { value: '/home/ada/Quillmere' },
  validate_existing_backup: { appError: { kind: 'Parse', code: 'parse.unspecified', message: 'no Manifest.db' } },
  check_disk_space: { value: { freeBytes: 400 * 1024 ** 3, totalBytes: 900 * 1024 ** 3 } },
  cancel_backup: { value: null },
};
const status = (state, device = null) => ({ state, device, errorCode: null, errorDetail: null });
const ADA = { id: 'u-ada', first_name: 'Ada', last_name: 'Byron', email: 'e2e@example.com' };
const RESTORED = {
  ...SHELL,
  ...DEVICES,
  get_current_session: { value: { user_id: 'u-ada', user_name: 'Ada Byron' } },
  get_user_profile: { value: ADA },
  list_sync_runs: { value: [] },
};
const CACHE = { qm_user_cache: JSON.stringify({ id: 'u-ada', name: 'Ada Byron', email: 'e2e@example.com' }) };

let browser;
let app;

before(async () => {
  browser = await launchBrowser();
  app = await openMock(browser, { handlers: { ...SHELL, ...DEVICES } });
});
after(async () => {
  await app?.close();
  await browser?.close();
});

const session = (key) => app.page.evaluate((k) => sessionStorage.getItem(k), key);
const local = (key) => app.page.evaluate((k) => localStorage.getItem(k), key);
const waitForRoute = (path) => routeReached(app.page, path);
const fillSignIn = (email, password) => signIn(app.page, email, password);

test('launch to sign-in', async () => {
  const { page } = app;
  await page.getByText('Welcome back').waitFor();
  await page.getByText('Sign in to continue your sync session.').waitFor();
  await page.getByRole('button', { name: 'Sign in to Quillmere' }).waitFor();
  assert.equal(await session('quillmere:lastRoute:v1'), '/sign-in');
  await shot(page, 'launch to sign-in');
});

test('field errors', async () => {
  const { page, mock } = app;
  await page.getByRole('button', { name: 'Sign in to Quillmere' }).click();
  await page.getByText('Enter a valid email address').waitFor();
  await page.getByText('Password must be at least 8 characters').waitFor();
  assert.deepEqual(await mock.calls('login'), []);
  // Errors are read at the size of the text around them (their contrast is the shot's check).
  const sizes = await page
    .getByText(/^(Enter a valid email address|Password must be at least 8 characters)$/)
    .evaluateAll((els) => els.map((el) => parseFloat(getComputedStyle(el).fontSize)));
  assert.ok(sizes.length === 2 && sizes.every((px) => px >= 13), `error text sizes ${sizes}`);
  await shot(page, 'field errors');
});

test('sign-in refused', async () => {
  const { page, mock } = app;
  await mock.reply('login', {
    appError: { kind: 'Auth', code: 'auth.invalid_credentials', message: 'Email or Password is incorrect' },
  });
  await fillSignIn('ada@example.com', 'not-the-password');
  assert.equal(await page.getByRole('alert').textContent(), 'Email or Password is incorrect');
  assert.equal(await page.getByLabel('Email', { exact: true }).inputValue(), 'ada@example.com');
  assert.equal(await page.getByLabel('Password', { exact: true }).inputValue(), 'not-the-password');
  await shot(page, 'sign-in refused');
});

test('signed in without runs', async () => {
  const { page, mock } = app;
  await mock.reply('login', { value: null });
  await mock.reply('get_user_profile', {
    value: { id: 'u-ada', first_name: 'Ada', last_name: 'Byron', email: 'e2e@example.com' },
  });
  await mock.reply('list_sync_runs', { hold: true });
  await fillSignIn('e2e@example.com', 'e2e-password-1');
  await page.getByText('LOADING SYNC HISTORY…').waitFor();
  await mock.answerHeld('list_sync_runs', { value: [] });
  await waitForRoute('/discovery');
  // The guided tour greets an account without runs; this road is walked without it.
  await page.getByRole('button', { name: 'Skip tutorial' }).click();
  assert.deepEqual((await mock.calls('list_sync_runs'))[0].args, { limit: 50 });
  assert.equal(JSON.parse(await local('qm_user_cache')).name, 'Ada Byron');
  assert.equal(await local('qm_has_sync_data'), '0');
  const logged = JSON.stringify(await mock.calls('log_from_frontend'));
  assert.ok(!logged.includes('e2e-password-1') && !logged.includes('not-the-password'));
  await shot(page, 'signed in without runs');
});

test('scanner', async () => {
  const { page, mock } = app;
  await mock.emit('device-status', status('disconnected'));
  assert.equal(await page.locator('h1', { hasText: 'Scanning for' }).textContent(), 'Scanning for devices…');
  await page.getByText('WAITING FOR USB CONNECTION').waitFor();
  await page.getByText('Trouble connecting?').waitFor();
  await shot(page, 'scanner');
  await mock.emit('device-status', status('multiple_devices'));
  await page.getByText('Multiple devices detected.').waitFor();
  assert.equal(await page.getByRole('note').textContent(), 'Multiple devices detected. Disconnect all but one iPhone, then click Rescan.');
  await shot(page, 'scanner multiple devices');
});

test('no backup to use', async () => {
  const { page, mock } = app;
  await mock.reply('plugin:dialog|open', { value: '/tmp/not-a-backup' });
  await page.getByRole('button', { name: 'Use existing backup' }).click();
  await page
    .getByText(
      "That folder doesn't look like an iOS backup. Pick the folder that holds your previous backup — it should contain a ‘Manifest.db’ file at its root.",
    )
    .waitFor();
  const [opened] = await mock.calls('plugin:dialog|open');
  assert.equal(opened.args.title, 'Choose an existing iOS backup folder');
  assert.deepEqual((await mock.calls('validate_existing_backup')).at(-1).args, { backupPath: '/tmp/not-a-backup' });
  await shot(page, 'no backup to use');
});

test('device ready', async () => {
  const { page, mock } = app;
  await mock.emit('device-status', status('ready', PHONE));
  await waitForRoute('/device');
  // The screen's own watch hears the next report.
  await page.getByText('No device connected').waitFor();
  await mock.emit('device-status', status('ready', PHONE));
  await page.getByText('Device found', { exact: true }).waitFor();
  await page.getByText(/CONNECTED · iOS 18\.1/).waitFor();
  for (const [term, value] of [
    ['Model', 'iPhone 15 Pro Max'],
    ['iOS', '18.1 (22B83)'],
    ['Paired', 'yes'],
  ]) {
    assert.equal(await page.locator('dt', { hasText: term }).locator('xpath=following-sibling::dd').first().textContent(), value);
  }
  await page.getByRole('button', { name: 'Connect Test Phone' }).waitFor();
  await shot(page, 'device ready');
});

test('encrypted phone', async () => {
  const { page, mock } = app;
  await page.clock.install();
  await mock.emit('device-status', status('ready', { ...PHONE, willEncrypt: true }));
  await page.getByRole('button', { name: 'Disable encryption & continue' }).click();
  await page.getByText('Your iPhone is asking for a backup password. Enter it to continue.').first().waitFor();
  await page.getByText('Disable backup encryption').waitFor();
  const clock = page.getByTestId('encryption-countdown');
  assert.equal(await clock.textContent(), '2:00');
  for (let i = 0; i < 106; i++) await page.clock.runFor(1000);
  assert.equal(await clock.textContent(), '0:14');
  await shot(page, 'encrypted phone countdown');
  await mock.reply('disable_encryption', {
    appError: { kind: 'Device', code: 'device.sidecar', message: 'sidecar reported error [BackupFailed]: The password is incorrect' },
  });
  const field = page.getByLabel('iPhone backup password');
  await field.fill('wrong-horse-1');
  await page.getByRole('button', { name: /Disable & continue/ }).click();
  await page.getByText('Incorrect password. Please try again.').waitFor();
  assert.equal(await field.inputValue(), '');
  await shot(page, 'encrypted phone wrong password');
  await mock.reply('disable_encryption', { value: null });
  await mock.reply('clean_encrypted_backup', { value: null });
  await mock.reply('start_backup', { value: null });
  await field.fill('battery-staple-2');
  await page.getByRole('button', { name: /Disable & continue/ }).click();
  await page.getByText('iPhone reconfigured. Retrying backup…').waitFor();
  await waitForRoute('/connecting');
  assert.deepEqual((await mock.calls('start_backup')).at(-1).args, { udid: PHONE.udid, full: false });
  const logged = JSON.stringify(await mock.calls('log_from_frontend'));
  assert.ok(!logged.includes('wrong-horse-1') && !logged.includes('battery-staple-2'));
  await shot(page, 'encrypted phone accepted');
});

test('backup progress', async () => {
  const { page, mock } = app;
  // The core reports the running backup first, so the screen does not start another.
  await mock.emit('backup-progress', { phase: 'in_progress', percent: 0, mode: 'incremental' });
  await mock.emit('device-status', status('ready', PHONE));
  assert.match(await page.locator('.qm-serif.qm-fade-up').first().textContent(), /^Connecting to your iPhone/);
  await page.getByText('Heads up —').waitFor();
  await page.getByText('INCREMENTAL', { exact: true }).waitFor();
  await shot(page, 'backup progress starting');
  await mock.emit('backup-reconnecting', { attempt: 1, maxAttempts: 3, errorCode: 'DeviceDisconnectedOrTimeout' });
  await page.getByText('RECONNECTING', { exact: true }).waitFor();
  await page.getByText('Reconnecting to your iPhone — attempt 1 of 3.').waitFor();
  await shot(page, 'backup progress reconnecting');
  await mock.emit('backup-progress', { phase: 'in_progress', percent: 52, mode: 'incremental' });
  await page.getByText('BACKING UP', { exact: true }).waitFor();
  const stages = await page
    .locator('[data-stage]')
    .evaluateAll((rows) => rows.map((r) => `${r.getAttribute('data-stage')}:${r.getAttribute('data-status')}`));
  assert.deepEqual(stages, ['Connecting to your iPhone:complete', 'Confirming trust:complete', 'Copying your messages:current']);
  for (let i = 0; i < 8; i++) await page.clock.runFor(100);
  assert.equal(await page.getByTestId('progress-number').textContent(), '52');
  await shot(page, 'backup progress 52');
  const done = { backupPath: '/home/ada/Quillmere/00008130-001A2B3C4D5E6F70', durationSec: 41.5, udid: PHONE.udid };
  await mock.emit('backup-complete', done);
  await waitForRoute('/selective-chats');
  await page.getByRole('heading', { name: 'New content found' }).waitFor();
  assert.deepEqual(JSON.parse(await session('quillmere:backupComplete:v1')), done);
  await shot(page, 'backup progress complete');
});

test('reload keeps place', async () => {
  const { page, mock } = app;
  await mock.reply('get_current_session', { value: { user_id: 'u-ada', user_name: 'Ada Byron' } });
  await mock.reply('get_user_profile', { value: ADA });
  const before = await session('quillmere:backupComplete:v1');
  await page.reload();
  const picker = page.getByRole('heading', { name: 'Choose what to sync' });
  for (let i = 0; i < 50 && (await picker.count()) === 0; i++) await page.clock.runFor(200);
  await picker.waitFor();
  assert.equal(await session('quillmere:lastRoute:v1'), '/selective-chats');
  assert.equal(await session('quillmere:backupComplete:v1'), before);
  await shot(page, 'reload keeps place');
});

test('failure views', async () => {
  const view = await openMock(browser, { handlers: { ...RESTORED, start_backup: { value: null } }, storage: CACHE });
  try {
    const { page, mock } = view;
    await page.getByText('WAITING FOR USB CONNECTION').waitFor();
    await mock.emit('device-status', status('ready', PHONE));
    await page.getByText('No device connected').waitFor();
    await mock.emit('device-status', status('ready', PHONE));
    await page.getByRole('button', { name: 'Connect Test Phone' }).click();
    await page.getByText('Backing up your iPhone').waitFor();
    await mock.emit('backup-progress', { phase: 'in_progress', percent: 0, mode: 'full' });
    await mock.emit('device-status', status('ready', PHONE));
    const views = [
      [
        { errorCode: 'DeviceLocked', detail: 'Device is locked', isRetryable: true },
        'iPhone is locked',
        'Unlock your iPhone before we can read the backup.',
        'Your iPhone is locked',
      ],
      [
        { errorCode: 'DeviceStorageFull', detail: 'MBErrorDomain/105', isRetryable: true },
        'Not enough space on your iPhone',
        'Your iPhone needs working room to prepare the backup.',
        'Not enough free space to finish',
      ],
    ];
    for (const [error, title, subtitle, heading] of views) {
      await mock.emit('backup-error', error);
      await page.getByText(title, { exact: true }).waitFor();
      await page.getByText(subtitle).waitFor();
      await page.getByRole('heading', { name: heading }).waitFor();
      await page.getByRole('button', { name: 'Back to device' }).waitFor();
      await shot(page, `failure ${title}`);
      await page.getByRole('button', { name: 'Try again' }).click();
      await page.getByText('Backing up your iPhone').waitFor();
    }
    await mock.emit('backup-error', {
      errorCode: 'BackupFailed',
      detail: 'Please enter the backup password (encrypted backup)',
      isRetryable: true,
    });
    await page.getByText('Password required', { exact: true }).waitFor();
    await page.getByText('Disable backup encryption').waitFor();
    await shot(page, 'failure password dialog');
    await page.getByRole('button', { name: 'Cancel' }).click();
    await page.getByRole('button', { name: 'Enter password' }).waitFor();
    assert.equal(await page.getByText('Disable backup encryption').count(), 0);
    await shot(page, 'failure password required');
  } finally {
    await view.close();
  }
});

test('windows discovery', async () => {
  const windows = await openMock(browser, {
    platform: 'windows',
    storage: CACHE,
    handlers: {
      ...RESTORED,
      check_env: { value: { platform: 'windows', appleDriverInstalled: false, usbmuxdReachable: false, sidecarVersion: '1.0.0' } },
      install_apple_devices: { never: true },
      open_external_url: { value: null },
    },
  });
  try {
    const { page, mock } = windows;
    await page.getByText('Set up Apple Devices').waitFor();
    await page.getByText('Install Apple Devices to continue').waitFor();
    const install = page.getByRole('button', { name: 'Install Apple Devices' });
    assert.equal(await install.isDisabled(), true);
    await page.getByRole('checkbox').check();
    assert.equal(await install.isDisabled(), false);
    await shot(page, 'windows set up apple devices');
    await install.click();
    await mock.emit('apple-devices-install-progress', {
      stage: 'downloading',
      percent: 40,
      bytesDownloaded: 4194304,
      totalBytes: 10485760,
    });
    await page.getByText('Downloading 4 MB of 10 MB').waitFor();
    await shot(page, 'windows install progress');
  } finally {
    await windows.close();
  }
});

test('session ends', async () => {
  const { page, mock } = app;
  await mock.emit('auth://session-expired', { reason: 'account_deleted' });
  await page.getByText(ACCOUNT_DELETED).waitFor();
  await page.getByText('Welcome back').waitFor();
  await waitForRoute('/sign-in');
  assert.equal(await local('qm_user_cache'), null);
  assert.equal((await mock.calls('logout')).length, 1);
  await shot(page, 'session ends');
});

test('windows branches', async () => {
  const windows = await openMock(browser, { platform: 'windows', handlers: SHELL });
  try {
    const { page } = windows;
    await page.getByText('Welcome back').waitFor();
    for (const name of ['Minimize', 'Maximize', 'Close']) await page.getByRole('button', { name }).waitFor();
    assert.equal(await page.getAttribute('html', 'data-platform'), 'windows');
    await shot(page, 'windows title bar');
  } finally {
    await windows.close();
  }
});

test('looks finished', async () => {
  for (const colorScheme of ['light', 'dark']) {
    for (const viewport of [
      { width: 900, height: 700 },
      { width: 1400, height: 900 },
    ]) {
      const view = await openMock(browser, { colorScheme, viewport, handlers: SHELL });
      try {
        const { page } = view;
        await page.getByText('Welcome back').waitFor();
        const families = await page.evaluate(async () => {
          await document.fonts.ready;
          return [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family.replace(/"/g, ''));
        });
        for (const family of ['Inter Tight', 'Fraunces Variable', 'Playfair Display']) {
          assert.ok(families.includes(family), `${family} is not loaded (${families.join(', ')})`);
        }
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
        assert.equal(overflow, false);
        assert.equal(await page.getAttribute('html', 'data-theme'), colorScheme);
        await shot(page, `sign-in ${colorScheme} ${viewport.width}x${viewport.height}`);
        assert.deepEqual(view.problems, []);
      } finally {
        await view.close();
      }
    }
  }
});

test('road looks finished', async () => {
  for (const colorScheme of ['light', 'dark']) {
    for (const viewport of [
      { width: 900, height: 700 },
      { width: 1400, height: 900 },
    ]) {
      const view = await openMock(browser, {
        colorScheme,
        viewport,
        // The screens as they look once the tour is over: its dim layer leaves the page's colours unmeasurable.
        storage: { ...CACHE, 'quillmere:tourEnded:v1': JSON.stringify(['u-ada']) },
        handlers: { ...RESTORED, start_backup: { value: null } },
      });
      const size = `${colorScheme} ${viewport.width}x${viewport.height}`;
      const noOverflow = async () =>
        assert.equal(await view.page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth), false);
      try {
        const { page, mock } = view;
        await page.getByText('WAITING FOR USB CONNECTION').waitFor();
        assert.equal(await page.getAttribute('html', 'data-theme'), colorScheme);
        await noOverflow();
        await shot(page, `discovery ${size}`);
        await mock.emit('device-status', status('ready', PHONE));
        await page.getByText('No device connected').waitFor();
        await mock.emit('device-status', status('ready', PHONE));
        await page.getByText('Device found', { exact: true }).waitFor();
        await noOverflow();
        await shot(page, `device ${size}`);
        await page.getByRole('button', { name: 'Connect Test Phone' }).click();
        await page.getByText('Backing up your iPhone').waitFor();
        await mock.emit('backup-progress', { phase: 'in_progress', percent: 45, mode: 'full' });
        await mock.emit('device-status', status('ready', PHONE));
        await page.getByText('FULL BACKUP', { exact: true }).waitFor();
        await noOverflow();
        await shot(page, `progress ${size}`);
        await mock.emit('backup-error', { errorCode: 'DeviceLocked', detail: 'Device is locked', isRetryable: true });
        await page.getByRole('heading', { name: 'Your iPhone is locked' }).waitFor();
        await noOverflow();
        await shot(page, `failure ${size}`);
        assert.deepEqual(view.problems, []);
      } finally {
        await view.close();
      }
    }
  }
});
