import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { MemoryRouter, Route, Routes } from 'react-router';
import { installMockBridge, type MockBridge, type MockHandler } from './mockBridge';
import { currentPath, currentState, renderScreen } from './screenHarness';
import { quietConsole } from './quietConsole';
import RUNS from './fixtures/sync-runs.json';
import BACKUPS from './fixtures/existing-backups.json';
import { SyncHistoryScreen, BACKUP_GONE_TEXT } from '../src/screens/history/SyncHistoryScreen';
import { RunDetail } from '../src/screens/history/RunDetail';
import { percentShares } from '../src/screens/history/shares';
import { formatRunDuration, formatRunRange, formatWhen, runMetaLine, toRunView } from '../src/screens/history/runView';
import type { SyncRunRecord } from '../src/core/wire/sync';
import { BackupProvider } from '../src/state/backup/BackupContext';
import { ToastProvider } from '../src/ui/ToastService';

let bridge: MockBridge | undefined;

function inWindow(runs: MockHandler, handlers: Record<string, MockHandler> = {}): MockBridge {
  bridge = installMockBridge({
    log_from_frontend: { value: null },
    list_sync_runs: runs,
    list_existing_backups: { value: [] },
    ...handlers,
  });
  return bridge;
}

beforeEach(() => {
  quietConsole();
});

afterEach(() => {
  cleanup();
  bridge?.uninstall();
  bridge = undefined;
  localStorage.clear();
  sessionStorage.clear();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const records = (key: keyof typeof RUNS) => RUNS[key] as SyncRunRecord[];

describe('run texts', () => {
  it.each([
    [3725, '62m 5s'],
    [600, '10m'],
    [89.5, '1m 30s'],
    [65, '1m 5s'],
    [120, '2m'],
    [59.4, '59s'],
    [2, '2s'],
    [0.6, '1s'],
    [0.4, 'under 1s'],
    [0, 'under 1s'],
    [-30, 'under 1s'],
  ])('a run of %s s lasts %s', (seconds, text) => {
    const start = Date.parse('2025-03-01T10:00:00Z');
    expect(formatRunDuration(start, start + seconds * 1000)).toBe(text);
  });

  it.each([
    [new Date(2025, 2, 20, 15, 5), 'Today, 3:05 PM'],
    [new Date(2025, 2, 19, 9, 0), 'Yesterday, 9:00 AM'],
    [new Date(2025, 0, 7, 14, 30), 'Jan 7, 2:30 PM'],
    [new Date(2024, 11, 31, 23, 10), 'Dec 31, 2024, 11:10 PM'],
  ])('with the clock at 2025-03-20 16:00 local, %s reads %s', (instant, text) => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(new Date(2025, 2, 20, 16, 0));
    expect(formatWhen(instant)).toBe(text);
  });

  const westOfUtc = new Date(2024, 2, 1).getTimezoneOffset() > 0;
  it.each([
    ['2024-03-01T00:00:00Z', '2024-03-31T00:00:00Z', 'Mar 1, 2024 – Mar 31, 2024', 'Mar 1, 2024 – Mar 31, 2024'],
    ['2024-03-01T08:00:00Z', '2024-04-01T07:00:00Z', 'Mar 1, 2024 – Apr 1, 2024', 'Mar 1, 2024 – Mar 31, 2024'],
    // The core writes an all-time run's start as 1980-01-01, the start of its range.
    ['1980-01-01T00:00:00+00:00', null, 'all time', 'all time'],
    ['1980-01-01T00:00:00Z', '2024-05-01T00:00:00Z', 'up to May 1, 2024', 'up to May 1, 2024'],
    ['1980-01-02T00:00:00Z', null, 'since Jan 2, 1980', 'since Jan 2, 1980'],
    [null, '2024-05-01T00:00:00Z', 'up to May 1, 2024', 'up to May 1, 2024'],
    [null, null, null, null],
  ])('the window %s – %s reads %s (UTC) / %s (Los Angeles)', (from, to, utc, la) => {
    expect(formatRunRange(from, to)).toBe(westOfUtc ? la : utc);
  });

  it('a backfill run with deferred and duplicate media', () => {
    const run = toRunView(records('backfill')[0]);
    expect(run).toMatchObject({ newCount: 16, total: 28, deferred: 2, skipped: 1, status: 'warn', mode: 'full history' });
    expect(run.breakdown).toEqual([
      ['iMessage', 8, 2],
      ['Photos', 0, 6],
    ]);
    const meta = runMetaLine(run);
    expect(meta.startsWith('full history · synced in 62m 5s · Mar 1, 2024 – Mar 31, 2024')).toBe(true);
    expect(meta.endsWith('· 2 media deferred')).toBe(true);
  });

  it('a run whose messages could not all be read is no plain success', () => {
    const record = structuredClone(records('one')[0]);
    record.sources![0].messagesUnreadable = 1_600;
    const run = toRunView(record);
    expect(run).toMatchObject({ unreadable: 1_600, status: 'warn' });
    expect(runMetaLine(run).endsWith('· 1,600 messages could not be read')).toBe(true);
    render(
      <MemoryRouter>
        <RunDetail run={run} onBack={() => {}} />
      </MemoryRouter>,
    );
    expect(screen.getByTestId('run-unreadable').textContent).toBe(
      ' 1,600 messages could not be read from the backup, so they were not sent.',
    );
    expect(screen.getByText('! Needs attention')).toBeTruthy();
  });

  it('a run that ended in the second it started says so, not that it took no time', () => {
    const record = { ...structuredClone(records('one')[0]), startedAt: '2025-03-01T10:00:07Z', finishedAt: '2025-03-01T10:00:07Z' };
    expect(runMetaLine(toRunView(record))).toMatch(/^synced in under 1s/);
  });

  it('a forward run over all time, and a run recorded by another computer', () => {
    expect(runMetaLine(toRunView(records('allTime')[0]))).toBe('synced in 10m · all time');
    const other = toRunView(records('otherComputer')[0]);
    expect(other).toMatchObject({ id: 'srv-7f1c', newCount: 12, total: 12, status: 'ok', duration: '3m 5s', skipped: 0 });
  });
});

describe('sync history screen', () => {
  it('14 runs: heading, totals, 12 bars on one scale, the chips and every run in the timeline', async () => {
    // With reduced motion the totals show their values at once.
    vi.spyOn(window, 'matchMedia').mockImplementation(
      (query: string) => ({ matches: query.includes('reduce'), media: query }) as MediaQueryList,
    );
    const b = inWindow({ value: records('fourteen') });
    renderScreen('/sync-history', <SyncHistoryScreen />);
    expect(await screen.findByText('Every thread, accounted for.')).toBeTruthy();
    expect(b.callsOf('list_sync_runs')[0].args).toEqual({ limit: 50 });
    expect(localStorage.getItem('qm_has_sync_data')).toBe('1');
    expect(screen.getByText('14 runs quilled so far.')).toBeTruthy();
    const bars = screen.getAllByTestId('run-bar');
    expect(bars).toHaveLength(12);
    const heights = bars.map((bar) => parseFloat(bar.style.height));
    expect(Math.max(...heights)).toBe(120);
    // The sixth-newest run brought nothing new; bars run oldest to newest.
    expect(heights[12 - 6]).toBe(20);
    expect(screen.getByTestId('chart-caption').textContent!.endsWith(' Showing the last 12 runs.')).toBe(true);
    expect(screen.getAllByTestId('timeline-row')).toHaveLength(14);
    const chips = within(screen.getByRole('group', { name: 'Filter runs' })).getAllByRole('button');
    expect(chips.map((c) => [c.textContent, c.getAttribute('aria-pressed')])).toEqual([
      ['All 14', 'true'],
      ['iMessage 14', 'false'],
      ['WhatsApp 5', 'false'],
      ['Photos 3', 'false'],
    ]);
    const itemsSent = toRunView(records('fourteen')[0]);
    expect(screen.getByText('In the last sync').previousElementSibling!.textContent).toBe(String(itemsSent.total));

    const newestBar = bars[11].closest('button')!;
    expect(newestBar.getAttribute('aria-label')).toBe(`Open sync from ${itemsSent.when}`);
    fireEvent.mouseEnter(newestBar);
    expect(screen.getByTestId('chart-caption').textContent).toBe(`${itemsSent.when} · +${itemsSent.newCount} new · iMessage, WhatsApp`);
  });

  it('the Photos filter without a gallery run: the empty-filter texts, every bar dimmed', async () => {
    inWindow({ value: records('one') });
    renderScreen('/sync-history', <SyncHistoryScreen />);
    await screen.findByText('1 run quilled so far.');
    fireEvent.click(screen.getByRole('button', { name: 'Photos 0' }));
    expect(screen.getByRole('button', { name: 'Photos 0' }).className).toBe('qm-filter-chip qm-filter-chip--active');
    expect(screen.getByText('Nothing from Photos has been quilled yet.')).toBeTruthy();
    expect(
      screen.getByText('You can pick it on your next sync, or open the backup already on this computer and choose Photos threads now.'),
    ).toBeTruthy();
    expect(screen.queryAllByTestId('timeline-row')).toHaveLength(0);
    expect((screen.getByTestId('run-bar').parentElement as HTMLElement).style.opacity).toBe('0.3');
  });

  it('the last sync in a sentence', async () => {
    inWindow({ value: records('one') });
    renderScreen('/sync-history', <SyncHistoryScreen />);
    expect((await screen.findByTestId('last-sync-sentence')).textContent).toBe(
      'Sent 1 message and 3 photos and files to your archive in 2m.',
    );
    fireEvent.click(screen.getByRole('button', { name: 'Find New Threads' }));
    expect(currentPath()).toBe('/discovery');
    expect(currentState()).toEqual({ freshBackup: true });
  });

  it('a deferred run: "Needs attention" and the deferral in the sentence and the meta line', async () => {
    inWindow({ value: records('deferred') });
    renderScreen('/sync-history', <SyncHistoryScreen />);
    expect((await screen.findByTestId('last-sync-sentence')).textContent).toBe(
      'Sent 2 photos and files to your archive in 1m 30s. 2 media deferred to the next run.',
    );
    expect(screen.getAllByText('Needs attention').length).toBeGreaterThan(0);
    expect(screen.getByTestId('run-meta').textContent).toBe('synced in 1m 30s · 2 media deferred');
  });

  it('no runs as the home screen: on to discovery, and the flag says "0"', async () => {
    inWindow({ value: [] });
    renderScreen('/sync-history', <SyncHistoryScreen />);
    await waitFor(() => expect(currentPath()).toBe('/discovery'));
    expect(localStorage.getItem('qm_has_sync_data')).toBe('0');
  });

  it('no runs reached from the sidebar: the empty state', async () => {
    inWindow({ value: [] }, { list_existing_backups: { value: BACKUPS.two } });
    render(
      <ToastProvider>
        <BackupProvider>
          <MemoryRouter initialEntries={['/stats', '/sync-history']} initialIndex={1}>
            <Routes>
              <Route path="/sync-history" element={<SyncHistoryScreen />} />
              <Route path="*" element={<div data-testid="elsewhere" />} />
            </Routes>
          </MemoryRouter>
        </BackupProvider>
      </ToastProvider>,
    );
    expect(await screen.findByText('Nothing quilled yet.')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Start your first sync →' })).toBeTruthy();
    expect(await screen.findByText(/^Backup from .* · Test Phone$/)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Start your first sync →' }));
    expect(screen.getByTestId('elsewhere')).toBeTruthy();
  });

  it('a load failure shows the core message and leaves the flag alone', async () => {
    localStorage.setItem('qm_has_sync_data', '1');
    inWindow({ appError: { kind: 'Database', code: 'database.unspecified', message: 'disk I/O error' } });
    renderScreen('/sync-history', <SyncHistoryScreen />);
    expect(await screen.findByText('Couldn’t load sync history: disk I/O error')).toBeTruthy();
    expect(localStorage.getItem('qm_has_sync_data')).toBe('1');
  });

  it('"Review Available Threads" on a backup that no longer validates: the toast, and the buttons go', async () => {
    const b = inWindow(
      { value: records('one') },
      { list_existing_backups: { value: BACKUPS.two }, validate_existing_backup: BACKUPS.notABackup },
    );
    renderScreen('/sync-history', <SyncHistoryScreen />);
    const review = await screen.findByRole('button', { name: 'Review Available Threads' });
    expect(review.title).toMatch(/^Opens the copy from .* · Test Phone$/);
    await act(async () => fireEvent.click(review));
    expect(await screen.findByText(BACKUP_GONE_TEXT)).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Review Available Threads' })).toBeNull();
    expect(screen.getByText('Connect your iPhone to check for new threads.')).toBeTruthy();
    expect(b.callsOf('validate_existing_backup')[0].args).toEqual({ backupPath: BACKUPS.two[0].backupPath });
    const warn = b.callsOf('log_from_frontend').find((c) => c.args.message === 'validate_existing_backup rejected sync-history pick');
    expect(warn?.args).toMatchObject({ level: 'warn', target: 'frontend::backup', fields: { page: 'SyncHistory' } });
  });

  it('"Review Available Threads" on a good backup opens it; "Find New Threads" asks for a fresh backup', async () => {
    inWindow({ value: records('one') }, { list_existing_backups: { value: BACKUPS.two }, validate_existing_backup: { value: null } });
    renderScreen('/sync-history', <SyncHistoryScreen />);
    const review = await screen.findByRole('button', { name: 'Review Available Threads' });
    await act(async () => fireEvent.click(review));
    await waitFor(() => expect(currentPath()).toBe('/selective-chats'));
    expect(JSON.parse(sessionStorage.getItem('quillmere:backupComplete:v1')!).backupPath).toBe(BACKUPS.two[0].backupPath);
  });

  it('a timeline row opens the run in detail; "Back to history" returns', async () => {
    inWindow({ value: records('mixed') });
    renderScreen('/sync-history', <SyncHistoryScreen />);
    const rows = await screen.findAllByTestId('timeline-row');
    fireEvent.keyDown(rows[5], { key: 'Enter' });
    expect(screen.getByText('This sync')).toBeTruthy();
    expect(screen.getByText('How this run was quilled')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Back to history' }));
    expect(screen.getByText('Every thread, accounted for.')).toBeTruthy();
  });
});

describe('run detail', () => {
  it.each([
    [
      [2, 1],
      [67, 33],
    ],
    [
      [1, 2, 4],
      [14, 29, 57],
    ],
    [
      [5, 0, 0],
      [100, 0, 0],
    ],
    [
      [1, 1, 1],
      [34, 33, 33],
    ],
    [
      [0, 0],
      [0, 0],
    ],
    [[0], [0]],
    [[7], [100]],
  ])('percentShares %o → %o', (values, shares) => {
    expect(percentShares(values)).toEqual(shares);
  });

  function detail(record: SyncRunRecord) {
    render(
      <MemoryRouter>
        <RunDetail run={toRunView(record)} onBack={() => {}} />
      </MemoryRouter>,
    );
  }

  it('one source: no composition, its share 100; status ok reads "✓ Completed"', () => {
    detail(records('one')[0]);
    expect(screen.queryByText('How this run was quilled')).toBeNull();
    expect(screen.getByText('✓ Completed')).toBeTruthy();
    expect(screen.getByTestId('source-tile').textContent).toContain('100% of this run');
    expect(screen.getByTestId('plain-words').textContent).toBe('In plain wordsThis run sent 1 messages and 3 media files to your archive.');
  });

  it('each source says what it covered, what was already safe and what it skipped or could not read, and why', () => {
    const record = structuredClone(records('one')[0]);
    record.sources = [
      {
        source: 'imessage',
        success: false,
        messagesNew: 3000,
        chatsSynced: 12,
        alreadySent: 10000,
        messagesUnreadable: 2,
        error: 'cancelled',
      },
      {
        source: 'gallery',
        success: true,
        mediaUploaded: 500,
        alreadySent: 1994,
        photosNotInBackup: 4,
        mediaDuplicateContent: 1,
        mediaPendingRetry: 2,
      },
    ];
    detail(record);
    expect(screen.getAllByTestId('source-notes').map((n) => [...n.querySelectorAll('li')].map((li) => li.textContent))).toEqual([
      ['12 chats', 'continuing: 10,000 already sent', '2 messages could not be read from the backup'],
      [
        'continuing: 1,994 already sent',
        '1 duplicate skipped',
        '4 photos not in this backup (kept in iCloud or not saved)',
        '2 waiting to retry',
      ],
    ]);
  });

  it('failed sources are explained in plain words', () => {
    detail(records('failed')[0]);
    expect(screen.getAllByTestId('run-error').map((e) => e.textContent)).toEqual([
      'WhatsApp: Cancelled — nothing more was uploaded.',
      'Photos: We couldn’t read your photos from this backup. The backup may not have finished — reconnect your iPhone, let it back up again, then retry.',
    ]);
    expect(screen.getByText('! Needs attention')).toBeTruthy();
    // Nothing new anywhere: no share claims a part of it.
    expect(screen.getAllByTestId('share-legend').map((l) => l.textContent!.endsWith('· 0%'))).toEqual([true, true]);
    expect(screen.getAllByTestId('source-tile').map((t) => /(^|\D)0% of this run/.test(t.textContent!))).toEqual([true, true]);
  });

  it('deferred and skipped media: the chip, the shares and the plain words', () => {
    const record = structuredClone(records('backfill')[0]);
    record.sources![0].mediaDuplicateContent = 3;
    detail(record);
    expect(screen.getByText('! 2 media waiting to retry')).toBeTruthy();
    expect(screen.getByTestId('run-detail-meta').textContent).toBe(
      `${toRunView(record).when} · full history · 62m 5s · Mar 1, 2024 – Mar 31, 2024`,
    );
    const words = screen.getByTestId('plain-words').textContent!;
    expect(words).toContain(' 3 items were already quilled, so they were skipped — nothing is ever sent twice.');
    expect(words).toContain(" 2 media files couldn't come through this time — they'll retry automatically on your next sync.");
    expect(screen.getAllByTestId('share-legend').map((l) => l.textContent)).toEqual([
      'iMessage+8 msg +2 media · 63%',
      'Photos+6 photos · 37%',
    ]);
    expect(screen.getByTitle('Photos · +6 photos · 37% of this run')).toBeTruthy();
  });
});
