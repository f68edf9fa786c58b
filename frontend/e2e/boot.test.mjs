// Mock mode: the release build's page from a static server, the mock bridge injected; a first
// launch boots into the sign-in screen.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { distDir, launchBrowser, mockBridgeScript, screenshots, startStaticServer } from './harness.mjs';

const shot = screenshots('boot');
let browser;
let server;

before(async () => {
  server = await startStaticServer(distDir());
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

async function openPage(colorScheme) {
  const context = await browser.newContext({ viewport: { width: 900, height: 700 }, colorScheme });
  await context.addInitScript(
    mockBridgeScript({
      log_from_frontend: { value: null },
      get_current_session: { value: null },
      'plugin:window|show': { value: null },
      'plugin:window|set_focus': { value: null },
    }),
  );
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => m.type() === 'error' && errors.push(m.text()));
  await page.goto(server.url);
  return { context, page, errors };
}

test('boot', async () => {
  const { context, page, errors } = await openPage('light');
  await page.getByText('Welcome back').waitFor();
  await page.waitForFunction(() => document.querySelector('img')?.complete);
  assert.equal(await page.getAttribute('html', 'data-platform'), 'linux');
  assert.equal(await page.getAttribute('html', 'data-theme'), 'light');
  assert.equal(await page.title(), 'Quillmere');
  const calls = await page.evaluate(() => window.__qmMock.calls);
  assert.deepEqual(
    calls.find((c) => c.cmd === 'log_from_frontend'),
    {
      cmd: 'log_from_frontend',
      args: {
        level: 'info',
        message: 'analytics disabled: no analytics key configured',
        target: 'frontend::analytics',
        fields: { component: 'analytics' },
      },
    },
  );
  assert.deepEqual(errors, []);
  await shot(page, 'boot-light');
  await context.close();
});

test('dark sign-in screen', async () => {
  const { context, page } = await openPage('dark');
  await page.getByText('Welcome back').waitFor();
  await page.waitForFunction(() => document.querySelector('img')?.complete);
  assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
  await shot(page, 'boot-dark');
  await context.close();
});

test('theme boot', async () => {
  const { context, page } = await openPage('light');
  await page.evaluate(() => localStorage.setItem('qm-theme', 'dark'));
  await page.reload();
  assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
  await page.getByText('Welcome back').waitFor();
  await shot(page, 'stored-dark');
  await page.evaluate(() => localStorage.setItem('qm-theme', 'sepia'));
  await page.reload();
  assert.equal(await page.getAttribute('html', 'data-theme'), 'light');
  // The theme store stores what it resolved, so the value is set again before the next boot.
  await page.evaluate(() => localStorage.setItem('qm-theme', 'sepia'));
  await page.emulateMedia({ colorScheme: 'dark' });
  await page.reload();
  assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
  await context.close();
});

test('a route of the page loads the page', async () => {
  const { context, page } = await openPage('light');
  await page.goto(server.url + 'sync');
  await page.getByText('Welcome back').waitFor();
  await context.close();
});
