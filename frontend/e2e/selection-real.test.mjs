// Real mode: the selection screen and one sync through the release program's loopback bridge, with
// the stand-in service (the e2e seed), the stand-in sidecar with no phone and gen_backup's e2e layout
// already in the backup folder. Skipped while the program has no --serve.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { cpSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import {
  frontendDir,
  launchBrowser,
  openReal,
  programServes,
  releaseDir,
  screenshots,
  signInToPicker,
  startReal,
  waitForRoute,
} from './harness.mjs';

const serves = programServes();
const skip = serves ? false : 'the release program has no --serve';
const shot = screenshots('selection-real');
const seed = JSON.parse(readFileSync(join(frontendDir, 'e2e', 'fixtures', 'service-seed.json'), 'utf8'));
const [ACCOUNT] = seed.accounts;
const UDID = '00008130-001A2B3C4D5E6F70';

const reply = (value) => ({ stdout: [JSON.stringify({ ok: true, ...value })] });
const SCENARIO = {
  'check-env': [
    reply({
      platform: 'linux-x64',
      appleDriverInstalled: true,
      usbmuxdReachable: true,
      sidecarVersion: '1.0.0',
      pymobiledevice3Version: '-',
    }),
  ],
  list: [reply({ udids: [] })],
};

let scratch;
let browser;
let real;
let view;

before(async () => {
  if (!serves) return;
  scratch = mkdtempSync(join(tmpdir(), 'qm-selection-real-'));
  const gen = spawnSync(join(releaseDir, 'gen_backup'), ['--layout', 'e2e', '--out', join(scratch, 'tree')], { encoding: 'utf8' });
  assert.equal(gen.status, 0, gen.stderr);
  const scenarioFile = join(scratch, 'scenario.json');
  writeFileSync(scenarioFile, JSON.stringify(SCENARIO));
  real = await startReal({
    seed,
    env: {
      QUILLMERE_SIDECAR: join(releaseDir, 'quillmere-fake-sidecar'),
      QM_FAKE_SIDECAR_SCENARIO: scenarioFile,
      QM_FAKE_SIDECAR_LOG: join(scratch, 'sidecar-calls.jsonl'),
    },
  });
  // A backup from an earlier visit, where discovery looks for one.
  cpSync(join(scratch, 'tree', 'backup'), join(real.folders.home, 'Quillmere', UDID), { recursive: true });
  browser = await launchBrowser();
});
after(async () => {
  await view?.close();
  await browser?.close();
  await real?.stop();
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

const bar = (page) => page.getByTestId('selection-bar');
const tab = (page, name) => page.getByRole('tab', { name: new RegExp(name) });
const row = (page, name) =>
  page.locator('[role="row"][data-chat-id]').filter({ has: page.getByRole('checkbox', { name: `Select ${name}`, exact: true }) });

test('open backup', { skip }, async () => {
  view = await openReal(browser, real);
  const { page } = view;
  await signInToPicker(page, ACCOUNT);
  const opened = JSON.parse(await page.evaluate(() => sessionStorage.getItem('quillmere:backupComplete:v1')));
  assert.equal(opened.backupPath, join(real.folders.home, 'Quillmere', UDID));
  await tab(page, 'iMessage').getByText('0 of 3 selected').waitFor({ timeout: 30_000 });
  await tab(page, 'WhatsApp').getByText('0 of 1 selected').waitFor();
  await tab(page, 'Photos').getByText('0 of 3 selected').waitFor({ timeout: 30_000 });
  await shot(page, 'open backup');
});

test('pick', { skip }, async () => {
  const { page } = view;
  await page.getByRole('checkbox', { name: 'Select Dana', exact: true }).click();
  await page.getByRole('checkbox', { name: 'Select Sam', exact: true }).click();
  await tab(page, 'WhatsApp').click();
  await page.getByRole('checkbox', { name: 'Select Priya', exact: true }).click();
  await tab(page, 'Photos').click();
  await page.getByRole('region', { name: 'Library' }).locator('[data-album-id]').first().click();
  const photos = page.locator('[data-asset-id][role="checkbox"]');
  await photos.nth(2).waitFor({ timeout: 30_000 });
  // The backup holds no thumbnail files: each tile shows the picture the core made from its photo.
  await page.waitForFunction(
    () => {
      const shown = [...document.querySelectorAll('[data-asset-id] img.photo-tile__img')];
      return shown.length === 3 && shown.every((img) => img.complete && img.naturalWidth > 0);
    },
    null,
    { timeout: 30_000 },
  );
  await photos.nth(0).click();
  await photos.nth(1).click();
  await bar(page).getByText('2 iMessage · 1 WhatsApp · 2 photos selected').waitFor();
  await bar(page).getByRole('button', { name: 'Quill 5 selected →' }).waitFor();
  await shot(page, 'pick');
});

test('confirm', { skip }, async () => {
  const { page } = view;
  await bar(page).getByRole('button', { name: 'Quill 5 selected →' }).click();
  const dialog = page.getByRole('dialog', { name: "Confirm what you're about to quill" });
  await dialog.getByText('Ready to quill').waitFor();
  await dialog.getByText('5 selected · all time').waitFor();
  await shot(page, 'confirm');
});

test('sync', { skip }, async () => {
  const { page } = view;
  // The run is short: every percentage a card shows is kept, to be read once the stats are up.
  await page.evaluate(() => {
    const seen = (window.__qmPercents = {});
    const note = () => {
      for (const el of document.querySelectorAll(
        '[data-testid="imessage-percent"], [data-testid="whatsapp-percent"], [data-testid="gallery-percent"]',
      )) {
        const source = el.dataset.testid.replace(/-percent$/, '');
        (seen[source] ??= new Set()).add(el.textContent.trim());
      }
    };
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  // The local run record is deleted once the service takes it: the service refuses it for now, so the
  // record can be counted.
  await real.control('faults', { endpoint: 'POST sync-runs', faults: [{ status: 503, times: 1000 }] });
  await page.getByRole('dialog').getByRole('button', { name: 'Quill 5 selected →' }).click();
  await page.getByRole('heading', { name: 'Quilling your archive' }).waitFor();
  await shot(page, 'sync');
  await waitForRoute(page, '/stats');
  const percents = await page.evaluate(() => Object.fromEntries(Object.entries(window.__qmPercents).map(([k, v]) => [k, [...v]])));
  assert.deepEqual(Object.keys(percents).sort(), ['gallery', 'imessage', 'whatsapp']);
  for (const [source, texts] of Object.entries(percents)) assert.ok(texts.includes('100%'), `${source} showed ${texts.join(', ')}`);
  await shot(page, 'sync stats');

  const { accounts } = await real.control('records');
  const records = accounts[ACCOUNT.email];
  const perChat = {};
  for (const m of records.imessage.messages) perChat[m.chat_id] = (perChat[m.chat_id] ?? 0) + 1;
  // Dana's five texts and Sam's three; nothing of the book club.
  assert.deepEqual(perChat, { '+15550100001': 5, '+15550100002': 3 });
  assert.deepEqual(
    records.whatsapp.messages.map((m) => m.chat_id),
    Array(4).fill('447700900123@s.whatsapp.net'),
  );
  assert.equal(records.gallery.photos.length, 2);

  const db = join(real.folders.roaming, 'com.vellomar.quillmere', 'quillmere.db');
  // The core records the run once its call has returned, which may come after the stats show.
  let count;
  for (const deadline = Date.now() + 20_000; count !== '1' && Date.now() < deadline; await new Promise((r) => setTimeout(r, 250))) {
    const runs = spawnSync('sqlite3', [db, 'select count(*) from sync_runs'], { encoding: 'utf8' });
    assert.equal(runs.status, 0, runs.stderr);
    count = runs.stdout.trim();
  }
  assert.equal(count, '1');
});

test('second visit', { skip }, async () => {
  // The core keeps the session across pages: signing out lets a fresh context sign in again.
  await view.page.evaluate(() => window.__QUILLMERE__.invoke('logout', {}));
  await view.close();
  view = await openReal(browser, real);
  const { page } = view;
  await signInToPicker(page, ACCOUNT);
  await row(page, 'Dana').getByText('Fully quilled').waitFor({ timeout: 30_000 });
  await row(page, 'Sam').getByText('Fully quilled').waitFor();
  await row(page, 'Book club').getByText('Not quilled').waitFor();
  await shot(page, 'second visit');
});
