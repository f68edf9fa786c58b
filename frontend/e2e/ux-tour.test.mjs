// Real mode, in the smallest window the program supports and a common larger one: every step of the
// guided tour brings its target into the window with its bubble wholly inside; a tour the account
// skipped stays away after a cancelled first sync; the chat table of a 2,000-chat backup keeps its
// header and every column in reach; and nothing floating (toasts, the help button) covers a control.
// The release program's loopback bridge, the stand-in service (the e2e seed) and the stand-in sidecar.
// Skipped while the program has no --serve.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { cpSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import {
  E2E_ACCOUNT,
  E2E_SEED,
  E2E_UDID,
  fakeSidecar,
  generateBackup,
  launchBrowser,
  openReal,
  programServes,
  releaseDir,
  screenshots,
  signIn,
  startReal,
  waitForRoute,
} from './harness.mjs';

const serves = programServes();
const skip = serves ? false : 'the release program has no --serve';
const shot = screenshots('ux-tour');
const SMALL = { width: 900, height: 700 };
const LARGE = { width: 1400, height: 900 };
// Slow enough to find each sync step on screen, short enough for a script.
const SLOW_STORE = { endpoint: 'POST imessages/store/windows', faults: [{ delay_ms: 4000, times: 20 }] };

let scratch;
let tree;
let browser;
const running = [];

before(async () => {
  if (!serves) return;
  scratch = mkdtempSync(join(tmpdir(), 'qm-ux-tour-'));
  tree = generateBackup(join(scratch, 'tree'));
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  for (const real of running) await real.stop();
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

// A fresh program and page: the stand-in sidecar's phone is plugged in once the trigger exists.
async function road(name, viewport, options = {}) {
  const sidecar = fakeSidecar({ dir: join(scratch, name), tree, stepMs: 400, ...options.sidecar });
  const real = await startReal({ seed: E2E_SEED, env: sidecar.env, dialogs: options.dialogs });
  running.push(real);
  const view = await openReal(browser, real, { viewport });
  return { real, view, page: view.page, trigger: sidecar.trigger };
}

const bubbleOf = (page) => page.getByRole('dialog', { name: 'Tutorial' });

// Where the bubble and the highlighted element are drawn, read in the page.
const tourGeometry = (page, target) =>
  page.evaluate((name) => {
    const box = (el) => {
      const r = el.getBoundingClientRect();
      return { top: r.top, bottom: r.bottom, left: r.left, right: r.right, height: r.height };
    };
    return {
      bubble: box(document.querySelector('[role="dialog"][aria-label="Tutorial"]')),
      target: box(document.querySelector(`[data-tour="${name}"]`)),
      width: window.innerWidth,
      height: window.innerHeight,
    };
  }, target);

// The step showing `text` for `target`: the target is in the window (as much of it as the window
// holds, give or take the spotlight's margin) and the bubble wholly inside it.
async function stepInside(page, target, text) {
  await bubbleOf(page).getByText(text, { exact: true }).waitFor({ timeout: 60_000 });
  // Content still loading can move the target after its bubble appears; the tour brings it back at
  // its next search, so the step is read once it has settled (or as it stands after a few seconds).
  const checks = (g) => {
    const shown = Math.min(g.target.bottom, g.height) - g.target.top;
    return [
      [g.bubble.top >= 0 && g.bubble.bottom <= g.height && g.bubble.left >= 0 && g.bubble.right <= g.width, 'bubble outside'],
      [g.target.top >= 0 && g.target.left >= 0 && g.target.right <= g.width, 'target outside'],
      [shown >= Math.min(g.target.height, g.height) - 12, 'target cut'],
    ];
  };
  let g = await tourGeometry(page, target);
  for (const until = Date.now() + 3_000; checks(g).some(([ok]) => !ok) && Date.now() < until;) {
    await page.waitForTimeout(100);
    g = await tourGeometry(page, target);
  }
  const where = `${target} at ${g.width}×${g.height}: ${JSON.stringify(g)}`;
  for (const [ok, what] of checks(g)) assert.ok(ok, `${what}, ${where}`);
}

const press = (page, label) => bubbleOf(page).getByRole('button', { name: label }).click();

async function walkTheTour(viewport) {
  const size = `${viewport.width}x${viewport.height}`;
  const { real, page, trigger } = await road(`tour-${size}`, viewport);
  await signIn(page, E2E_ACCOUNT.email, E2E_ACCOUNT.password);
  await waitForRoute(page, '/discovery');
  await stepInside(
    page,
    'discovery-radar',
    "Plug your iPhone into this computer with a USB cable and unlock it. We'll detect it automatically.",
  );
  await press(page, 'Next');
  await stepInside(page, 'discovery-existing-backup', 'Already backed up this iPhone on this computer? Use that backup instead.');
  await press(page, 'Got it');

  writeFileSync(trigger, '');
  await waitForRoute(page, '/device');
  await stepInside(page, 'device-primary', 'Click here. If your iPhone asks, tap Trust and enter your passcode.');
  await shot(page, `device step ${size}`);
  await page.locator('[data-tour="device-primary"]').click();
  await stepInside(
    page,
    'connecting-progress',
    "We're making a local backup. It can take a while, so keep your iPhone plugged in and unlocked.",
  );

  await waitForRoute(page, '/selective-chats', 120_000);
  await stepInside(page, 'selective-continue', 'Your backup is ready. Click here to choose what to sync.');
  await page.locator('[data-tour="selective-continue"]').click();
  await stepInside(page, 'selective-date-range', 'Pick how far back to sync.');
  await press(page, 'Next');
  await stepInside(page, 'selective-tabs', 'Switch between iMessage, WhatsApp and Photos to choose conversations.');
  await press(page, 'Got it');
  await page.getByRole('checkbox', { name: 'Select Dana', exact: true }).click({ timeout: 30_000 });
  await stepInside(page, 'selective-quill', 'When you’re ready, click Quill to start syncing.');
  // The hint blocks nothing: the next ticks go through while it shows.
  const sam = page.getByRole('checkbox', { name: 'Select Sam', exact: true });
  await sam.click();
  await page.getByRole('checkbox', { name: 'Deselect Sam', exact: true }).click();
  assert.equal(await sam.getAttribute('aria-checked'), 'false');
  assert.equal(await bubbleOf(page).count(), 1);
  await press(page, 'Got it');
  // All three sources, so the stats screen shows three cards above View Chats.
  await page.getByRole('tab', { name: /WhatsApp/ }).click();
  await page.getByRole('checkbox', { name: 'Select Priya', exact: true }).click({ timeout: 30_000 });
  await page.getByRole('tab', { name: /Photos/ }).click();
  await page.getByRole('region', { name: 'Library' }).locator('.qm-album-tile').first().click({ timeout: 30_000 });
  for (const name of ['IMG_0001.JPG', 'IMG_0002.JPG']) await page.getByRole('checkbox', { name, exact: true }).click({ timeout: 30_000 });
  await page.locator('[data-tour="selective-quill"]').click();

  await real.control('faults', SLOW_STORE);
  await page
    .getByRole('dialog', { name: "Confirm what you're about to quill" })
    .getByRole('button', { name: /^Quill 4 selected/ })
    .click();
  await waitForRoute(page, '/sync');
  await stepInside(
    page,
    'syncing-progress',
    'Your messages and media are uploading. You can keep using your computer, but keep the app open.',
  );
  await press(page, 'Next');
  await stepInside(page, 'syncing-cancel', 'Need to stop? You can cancel here.');
  await press(page, 'Got it');

  await waitForRoute(page, '/stats', 180_000);
  await stepInside(page, 'stats-summary', "Here's what was synced in this run.");
  await press(page, 'Next');
  await stepInside(page, 'stats-view-chats', 'Want to sync more? View Chats takes you back to the chat picker.');
  await shot(page, `view chats step ${size}`);
  await press(page, 'Next');
  await stepInside(page, 'nav-help', 'Stuck or have questions? Help has guides for every step.');
  await press(page, 'Finish');
  await bubbleOf(page).waitFor({ state: 'detached' });
}

test('the tour at 900×700', { skip }, () => walkTheTour(SMALL));

test('the tour at 1400×900', { skip }, () => walkTheTour(LARGE));

test('a skipped tour stays away after a cancelled first sync', { skip }, async () => {
  const { real, page, trigger } = await road('cancelled', SMALL);
  await signIn(page, E2E_ACCOUNT.email, E2E_ACCOUNT.password);
  await waitForRoute(page, '/discovery');
  await press(page, 'Skip tutorial');
  writeFileSync(trigger, '');
  await page.getByRole('button', { name: 'Connect Test Phone' }).click({ timeout: 30_000 });
  await waitForRoute(page, '/selective-chats', 120_000);
  await page.getByRole('button', { name: 'Choose What to Quill' }).click();
  await page.getByRole('checkbox', { name: 'Select Dana', exact: true }).click({ timeout: 30_000 });
  await page.getByRole('button', { name: /^Quill 1 selected/ }).click();
  await real.control('faults', SLOW_STORE);
  await page
    .getByRole('dialog', { name: "Confirm what you're about to quill" })
    .getByRole('button', { name: /^Quill 1 selected/ })
    .click();
  await waitForRoute(page, '/sync');
  await page.locator('[data-tour="syncing-cancel"]').click();
  await page.getByRole('button', { name: 'Stop sync' }).click();
  await waitForRoute(page, '/device');
  // The cancelled run left no run behind; the next start of the page comes back to the device screen.
  const runs = await page.evaluate(() => window.__QUILLMERE__.invoke('list_sync_runs', { limit: 1 }));
  assert.deepEqual(runs, []);
  await page.reload();
  await page.getByText('Device found', { exact: true }).waitFor({ timeout: 30_000 });
  // The tour looks for its steps every 250 ms.
  await page.waitForTimeout(1500);
  assert.equal(await bubbleOf(page).count(), 0);
  await shot(page, 'after a cancelled sync');
});

test('the chat table at 900×700', { skip }, async () => {
  const out = join(scratch, 'many');
  const gen = spawnSync(join(releaseDir, 'gen_backup'), ['--out', out, '--seed', '1', '--imessages', '8000', '--chats', '2000'], {
    encoding: 'utf8',
  });
  assert.equal(gen.status, 0, gen.stderr);
  const { real, page } = await road('table', SMALL);
  cpSync(join(out, 'backup'), join(real.folders.home, 'Quillmere', E2E_UDID), { recursive: true });
  await signIn(page, E2E_ACCOUNT.email, E2E_ACCOUNT.password);
  await waitForRoute(page, '/selective-chats');
  await press(page, 'Skip tutorial');
  const summary = page.getByRole('button', { name: 'Choose What to Quill' });
  if (await summary.isVisible().catch(() => false)) await summary.click();
  const table = page.getByRole('table', { name: 'iMessage chats' });
  await table.getByText(/^0 of 1,9\d\d selected$/).waitFor({ timeout: 60_000 });

  const layout = () =>
    page.evaluate(() => {
      const box = (el) => {
        const r = el.getBoundingClientRect();
        return { top: r.top, bottom: r.bottom, left: r.left, right: r.right };
      };
      const headers = [...document.querySelectorAll('[role="table"] [role="columnheader"]')];
      return {
        header: box(headers[0].closest('[role="row"]')),
        columns: headers.map((h) => ({ name: h.textContent.trim(), ...box(h) })),
        // What shows the rows: the table card within the window.
        card: box(document.querySelector('[role="table"]')),
        bar: box(document.querySelector('[data-testid="selection-bar"]')),
        sideways: [...document.querySelectorAll('[role="table"] *')]
          .filter((el) => el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).overflowX === 'auto')
          .map(box),
        height: window.innerHeight,
      };
    });

  // The rows scroll a long way under the header, which stays in the window.
  await page.locator('[data-testid="chat-table-scroll"]').hover();
  await page.mouse.wheel(0, 2400);
  await page.waitForTimeout(400);
  let l = await layout();
  assert.ok(l.header.top >= 0 && l.header.bottom <= l.bar.top, `header left the window: ${JSON.stringify(l.header)}`);
  assert.ok(l.card.top < 0, 'the rows did not scroll');
  // Every column fits beside the sidebar, or the one sideways scrollbar is in the window, above the
  // selection bar, with no need to reach the last row.
  assert.ok(l.sideways.length <= 1, `sideways scrollers: ${JSON.stringify(l.sideways)}`);
  if (l.sideways.length === 0)
    assert.ok(
      l.columns.every((c) => c.left >= l.card.left && c.right <= l.card.right),
      JSON.stringify(l),
    );
  else
    assert.ok(
      l.sideways[0].top >= l.header.bottom && l.sideways[0].bottom <= l.bar.top,
      `sideways scrollbar out of reach: ${JSON.stringify(l)}`,
    );
  await shot(page, 'chat table scrolled');

  // Every column, Status included, is wholly inside the table at one end of the sideways scroll.
  const inside = (at) => at.columns.filter((c) => c.left >= at.card.left && c.right <= at.card.right).map((c) => c.name);
  const atStart = inside(l);
  await page.mouse.wheel(1000, 0);
  await page.waitForTimeout(400);
  l = await layout();
  const reached = new Set([...atStart, ...inside(l)]);
  assert.deepEqual(
    l.columns.map((c) => c.name).filter((name) => !reached.has(name)),
    [],
  );
  assert.ok(reached.has('Status'));
  await shot(page, 'chat table sideways');
});

// Controls that a floating thing (a toast, the help button) lies over: the control is the topmost
// element at some point of the overlap once the floating thing is set aside.
const coveredControls = (page) =>
  page.evaluate(() => {
    const controls = [...document.querySelectorAll('button, a[href], input, [role="button"], [role="checkbox"]')];
    const floating = [...document.querySelectorAll('.qm-toast, button[aria-label="Open Help"]')];
    const covered = [];
    for (const f of floating) {
      const fr = f.getBoundingClientRect();
      for (const c of controls) {
        if (f.contains(c) || c.closest('.qm-toast')) continue;
        const cr = c.getBoundingClientRect();
        const left = Math.max(fr.left, cr.left);
        const right = Math.min(fr.right, cr.right);
        const top = Math.max(fr.top, cr.top);
        const bottom = Math.min(fr.bottom, cr.bottom);
        if (left >= right || top >= bottom) continue;
        const under = document.elementsFromPoint((left + right) / 2, (top + bottom) / 2).find((el) => !f.contains(el));
        if (under && c.contains(under))
          covered.push(
            `${f.textContent.trim() || f.getAttribute('aria-label')} over ${c.textContent.trim() || c.getAttribute('aria-label')}`,
          );
      }
    }
    return covered;
  });

// Floating things move clear at their next check, a quarter second apart; on a loaded machine that
// check and the repaint after it come late, so wait for the settled state, and fail on what stays.
const nothingCovered = async (page, what) => {
  await page.waitForTimeout(600);
  let covered = await coveredControls(page);
  for (const deadline = Date.now() + 5_000; covered.length > 0 && Date.now() < deadline;) {
    await page.waitForTimeout(100);
    covered = await coveredControls(page);
  }
  assert.deepEqual(covered, [], what);
};

test('nothing floating covers a control', { skip }, async () => {
  const exportPath = join(scratch, 'exports', 'ux-logs.zip');
  mkdirSync(join(scratch, 'exports'), { recursive: true });
  const { page, trigger } = await road('floating', SMALL, { dialogs: [exportPath], sidecar: { stepMs: 1500 } });
  await signIn(page, E2E_ACCOUNT.email, E2E_ACCOUNT.password);
  await waitForRoute(page, '/discovery');
  await press(page, 'Skip tutorial');
  writeFileSync(trigger, '');
  await waitForRoute(page, '/device');
  await page.getByRole('button', { name: 'Dismiss iCloud heads-up' }).waitFor({ timeout: 30_000 });
  await page.getByRole('button', { name: 'Open Help' }).waitFor();
  await nothingCovered(page, 'the help button on the device screen');
  await shot(page, 'device screen help button');

  await page.getByRole('button', { name: 'Connect Test Phone' }).click();
  await page.getByText('Starting backup… your iPhone may ask for a password.').waitFor();
  await page.getByRole('button', { name: 'Cancel backup' }).scrollIntoViewIfNeeded();
  await nothingCovered(page, 'the backup screen with its toast');
  await shot(page, 'backup screen toast');

  await waitForRoute(page, '/selective-chats', 120_000);
  await page.getByTestId('sidebar').getByRole('button', { name: 'Settings' }).click();
  const settings = page.getByRole('dialog', { name: 'Settings' });
  await settings.getByRole('button', { name: 'Export logs' }).click();
  await page.getByText(`Exported logs to ${exportPath}`).waitFor({ timeout: 30_000 });
  await nothingCovered(page, 'the settings dialog with the export toast');
  await shot(page, 'settings toast');
  await settings.getByRole('button', { name: 'Done' }).click();
  await settings.waitFor({ state: 'detached' });
});

test('nothing floating covers the password dialog', { skip }, async () => {
  const { page, trigger } = await road('password', SMALL, { sidecar: { willEncrypt: true, backupPassword: 'ux-backup-pw' } });
  await signIn(page, E2E_ACCOUNT.email, E2E_ACCOUNT.password);
  await waitForRoute(page, '/discovery');
  await press(page, 'Skip tutorial');
  writeFileSync(trigger, '');
  await page.getByRole('button', { name: 'Disable encryption & continue' }).click({ timeout: 30_000 });
  await page.getByLabel('iPhone backup password').waitFor();
  await page.getByText('Your iPhone is asking for a backup password. Enter it to continue.').waitFor();
  await nothingCovered(page, 'the password dialog with its toast');
  await shot(page, 'password dialog toast');
});
