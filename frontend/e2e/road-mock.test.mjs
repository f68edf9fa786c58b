// The road to a backup against the mock bridge (Linux user agent unless a step says otherwise).
// The steps share one page and run in order; each leaves its screenshot.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launchBrowser, openMock, screenshots } from './harness.mjs';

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

let browser;
let app;

before(async () => {
  browser = await launchBrowser();
  app = await openMock(browser, { handlers: SHELL });
});
after(async () => {
  await app?.close();
  await browser?.close();
});

const session = (key) => app.page.evaluate((k) => sessionStorage.getItem(k), key);
const local = (key) => app.page.evaluate((k) => localStorage.getItem(k), key);
const waitForRoute = (path) =>
  app.page.waitForFunction((p) => sessionStorage.getItem('quillmere:lastRoute:v1') === p, path);

async function fillSignIn(email, password) {
  await app.page.getByLabel('Email', { exact: true }).fill(email);
  await app.page.getByLabel('Password', { exact: true }).fill(password);
  await app.page.getByRole('button', { name: 'Sign in to Quillmere' }).click();
}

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
  await mock.reply('list_sync_runs', { delayMs: 600, then: { value: [] } });
  await fillSignIn('e2e@example.com', 'e2e-password-1');
  await page.getByText('LOADING SYNC HISTORY…').waitFor();
  await waitForRoute('/discovery');
  assert.deepEqual((await mock.calls('list_sync_runs'))[0].args, { limit: 50 });
  assert.equal(JSON.parse(await local('qm_user_cache')).name, 'Ada Byron');
  assert.equal(await local('qm_has_sync_data'), '0');
  const logged = JSON.stringify(await mock.calls('log_from_frontend'));
  assert.ok(!logged.includes('e2e-password-1') && !logged.includes('not-the-password'));
  await shot(page, 'signed in without runs');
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
