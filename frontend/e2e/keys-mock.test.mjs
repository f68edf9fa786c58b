// The picker of a backup with 300 iMessage chats against the mock bridge, at the smallest window the
// program supports and a common larger one: its dialogs hold the focus and lie above everything,
// the keyboard reaches Quill without walking every row, and the table shows its rows and columns.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launchBrowser, openMock, screenshots } from './harness.mjs';
import { ADA, CACHE, CHATS, EXISTING_BACKUP, HANDLERS } from './pickerMock.mjs';

const shot = screenshots('keys-mock');
const SIZES = [
  { width: 900, height: 700 },
  { width: 1400, height: 900 },
];
const [TEMPLATE] = CHATS.listing.imessage;
const MANY = Array.from({ length: 300 }, (_, i) => ({
  ...TEMPLATE,
  chatId: `chat-${i}`,
  displayName: `Friend ${String(i + 1).padStart(3, '0')}`,
  identifier: `+1415555${String(i).padStart(4, '0')}`,
  lastMessageId: 1000 + i,
  members: [{ name: `Friend ${i + 1}`, identifier: `+1415555${String(i).padStart(4, '0')}` }],
}));
const LISTING = { ...CHATS.listing, imessage: MANY };
const NAMES = { ...CHATS.names, imessage: MANY.map((c) => ({ ...c, messageCount: 0, mediaCount: 0 })) };
// The first chat partly quilled, so the status column holds its longest text.
const SERVER = {
  ...CHATS.serverState.empty,
  imessage: [{ chatId: 'chat-0', syncComplete: false, syncedThrough: '2024-01-01T00:00:00Z', lastId: 500 }],
};

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function picker(viewport, colorScheme = 'light') {
  const app = await openMock(browser, {
    viewport,
    colorScheme,
    handlers: {
      ...HANDLERS,
      ...EXISTING_BACKUP,
      list_backup_chats: { value: LISTING },
      list_backup_chat_names: { value: NAMES },
      get_server_chat_sync_state: { value: SERVER },
      get_user_profile: { value: { ...ADA, first_name: 'Robin', last_name: 'Newcombe' } },
    },
    // A name as long as the sidebar's room for it.
    storage: { ...CACHE, qm_user_cache: JSON.stringify({ id: 'u-ada', name: 'Robin Newcombe', email: 'e2e@example.com' }) },
  });
  const { page } = app;
  await page.getByRole('heading', { name: 'Choose what to sync' }).waitFor();
  await page.getByRole('button', { name: 'Skip tutorial' }).click();
  await page.getByRole('table', { name: 'iMessage chats' }).getByText('0 of 300 selected').waitFor();
  return app;
}

const focusInside = (page, name) =>
  page.evaluate((label) => {
    const dialog = [...document.querySelectorAll('[role="dialog"]')].find(
      (d) => d.getAttribute('aria-label') === label || d.querySelector('h2')?.textContent === label,
    );
    return dialog !== undefined && dialog.contains(document.activeElement);
  }, name);

// The element a click at the middle of `locator` lands on is the control itself.
const clickable = (locator) =>
  locator.evaluate((el) => {
    const r = el.getBoundingClientRect();
    return el.contains(document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2));
  });

for (const viewport of SIZES) {
  const size = `${viewport.width}x${viewport.height}`;

  test(`dialogs hold the focus and lie above the page at ${size}`, async () => {
    const app = await picker(viewport);
    const { page } = app;
    try {
      const entry = page.getByTestId('sidebar').getByRole('button', { name: 'Settings' });
      await entry.click();
      const settings = page.getByRole('dialog', { name: 'Settings' });
      await settings.waitFor();
      assert.ok(await focusInside(page, 'Settings'), 'Settings took no focus');
      for (let i = 0; i < 12; i++) {
        await page.keyboard.press(i % 4 === 3 ? 'Shift+Tab' : 'Tab');
        assert.ok(await focusInside(page, 'Settings'), `Tab ${i + 1} left Settings`);
      }
      for (const name of ['Done', 'Restore Default Archive Location']) {
        assert.ok(await clickable(settings.getByRole('button', { name })), `${name} lies under something`);
      }
      // The selection bar is dimmed with the rest of the page.
      assert.equal(await clickable(page.getByTestId('selection-bar')), false, 'the selection bar lies above the dim layer');
      await shot(page, `settings ${size}`);
      await page.keyboard.press('Escape');
      await settings.waitFor({ state: 'detached' });
      assert.equal(await entry.evaluate((el) => el === document.activeElement), true, 'the focus did not come back to Settings');

      await page.getByRole('checkbox', { name: 'Select Friend 001' }).click();
      const quill = page.getByTestId('selection-bar').getByRole('button', { name: 'Quill 1 selected →' });
      await quill.click();
      const confirm = "Confirm what you're about to quill";
      await page.getByRole('dialog', { name: confirm }).waitFor();
      assert.ok(await focusInside(page, confirm), 'Ready to quill took no focus');
      await shot(page, `ready to quill ${size}`);
      await page.keyboard.press('Escape');
      await page.getByRole('dialog', { name: confirm }).waitFor({ state: 'detached' });
      assert.equal(await quill.evaluate((el) => el === document.activeElement), true, 'the focus did not come back to Quill');
    } finally {
      await app.close();
    }
  });

  test(`the table shows its rows and columns, and Quill is a few keys from a ticked chat at ${size}`, async () => {
    const app = await picker(viewport);
    const { page } = app;
    try {
      await page.getByText('Partially quilled', { exact: true }).waitFor();
      const layout = await page.evaluate(() => {
        const card = document.querySelector('[role="table"]').getBoundingClientRect();
        const bar = document.querySelector('[data-testid="selection-bar"]').getBoundingClientRect();
        const parts = [...document.querySelectorAll('[role="columnheader"], [role="row"][data-chat-id] [role="cell"] > *')];
        return {
          cut: parts
            .filter((el) => el.scrollWidth > el.clientWidth + 1 || el.getBoundingClientRect().right > card.right + 1)
            .map((el) => el.textContent.trim()),
          rowsInView: [...document.querySelectorAll('[role="row"][data-chat-id]')].filter((r) => {
            const b = r.getBoundingClientRect();
            return b.top >= 0 && b.bottom <= bar.top;
          }).length,
        };
      });
      assert.deepEqual(layout.cut, [], 'cut or outside the table');
      const name = page.getByTestId('account-name');
      await name.getByText('Robin Newcombe').waitFor();
      assert.equal(
        await name.evaluate((el) => el.scrollWidth <= el.clientWidth && el.scrollHeight <= el.clientHeight),
        true,
        'the name is cut',
      );
      assert.ok(layout.rowsInView >= 5, `${layout.rowsInView} rows in view`);
      await shot(page, `picker ${size}`);

      const first = page.getByRole('checkbox', { name: 'Select Friend 001' });
      await first.focus();
      await page.keyboard.press('Space');
      assert.equal(await first.getAttribute('aria-checked'), 'true');
      const quill = page.getByTestId('selection-bar').getByRole('button', { name: 'Quill 1 selected →' });
      let presses = 0;
      while (!(await quill.evaluate((el) => el === document.activeElement)) && presses < 30) {
        await page.keyboard.press('Tab');
        presses += 1;
      }
      assert.ok(presses <= 5, `${presses} Tab presses to reach Quill`);
    } finally {
      await app.close();
    }
  });
}
