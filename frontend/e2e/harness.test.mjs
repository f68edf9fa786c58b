// The harness's own promises to the other scripts: the platform's user agent reaches the page,
// local storage is seeded once, invocations are logged with their arguments and a scripted reply
// outlives a reload.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { after, before, test } from 'node:test';
import { launchBrowser, openMock, screenshots } from './harness.mjs';

const shot = screenshots('harness');
let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

test('mock mode', async () => {
  const app = await openMock(browser, {
    platform: 'windows',
    storage: { 'qm-theme': 'dark' },
    handlers: { 'plugin:app|version': { value: '1.1.7' }, log_from_frontend: { value: null } },
  });
  try {
    const { page, mock } = app;
    await page.getByText('Version 1.1.7').waitFor();
    assert.equal(await page.getAttribute('html', 'data-platform'), 'windows');
    assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
    const calls = await mock.calls('plugin:app|version');
    assert.ok(calls.length >= 1);
    assert.deepEqual(calls[0].args, {});
    assert.ok(existsSync(await shot(page, 'boot')));

    await page.evaluate(() => localStorage.setItem('qm-theme', 'light'));
    await mock.reply('plugin:app|version', { value: '9.9.9' });
    await page.reload();
    await page.getByText('Version 9.9.9').waitFor();
    assert.equal(await page.getAttribute('html', 'data-theme'), 'light');
    assert.match(await shot(page, 'reload keeps the script'), /02-reload-keeps-the-script\.png$/);
    assert.deepEqual(app.problems, []);
  } finally {
    await app.close();
  }
});
