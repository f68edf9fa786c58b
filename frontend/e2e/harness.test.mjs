// The harness's own promises to the other scripts: the platform's user agent reaches the page,
// local storage is seeded once, invocations are logged with their arguments and a scripted reply
// outlives a reload (the stored session now signs in).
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
    handlers: { get_current_session: { value: null }, log_from_frontend: { value: null } },
  });
  try {
    const { page, mock } = app;
    await page.getByText('Welcome back').waitFor();
    assert.equal(await page.getAttribute('html', 'data-platform'), 'windows');
    assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
    const calls = await mock.calls('log_from_frontend');
    assert.ok(calls.some((c) => c.args.message === 'analytics disabled: no analytics key configured'));
    assert.deepEqual((await mock.calls('get_current_session'))[0].args, {});
    assert.ok(existsSync(await shot(page, 'boot')));

    await page.evaluate(() => localStorage.setItem('qm-theme', 'light'));
    await mock.reply('get_current_session', { value: { user_id: 'u1', user_name: 'Ada' } });
    await mock.reply('get_user_profile', { value: null });
    await mock.reply('list_sync_runs', { value: [{ id: 'r1' }] });
    await page.reload();
    await page.getByText('Sync history').first().waitFor();
    assert.equal(await page.getAttribute('html', 'data-theme'), 'light');
    assert.match(await shot(page, 'reload keeps the script'), /02-reload-keeps-the-script\.png$/);
    assert.deepEqual(app.problems, []);
  } finally {
    await app.close();
  }
});
