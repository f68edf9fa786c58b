import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { MemoryRouter, Route, Routes, useNavigate } from 'react-router';
import { installMockBridge, type MockBridge } from './mockBridge';
import { currentPath, renderScreen } from './screenHarness';
import { deferSyncRuns, playEvents, type PendingRun } from './syncHarness';
import { quietConsole } from './quietConsole';
import events from './fixtures/sync-events.json';
import results from './fixtures/sync-results.json';
import { BACKUP_COMPLETE_KEY } from '../src/state/routes';
import { SyncScreen } from '../src/screens/sync/SyncScreen';
import { BackupProvider } from '../src/state/backup/BackupContext';
import { SyncStoresProvider } from '../src/state/sync/SyncStores';
import { SYNC_STATE_KEY } from '../src/state/sync/savedState';
import { ToastProvider } from '../src/ui/ToastService';
import { describeSyncFailure } from '../src/state/sync/describeSyncFailure';
import { ASK_AFTER_LOSS_TEXT, reconnectText } from '../src/screens/sync/SyncOutcome';
import { RESUME_WAITS_S } from '../src/screens/sync/outcomeRules';
import type { SourceResults } from '../src/core/wire/sync';
import type { SyncNavigationState } from '../src/state/sync/types';
import { SLOW_LINES, overallPercent, sourcePercent, stageWords, stepList, uploadSpeedText } from '../src/screens/sync/syncView';

let bridge: MockBridge;
let pending: PendingRun[];
let kick = 1000;

const BACKUP = '/home/ada/Quillmere/00008130-001A2B3C4D5E6F70';

const settle = () => act(() => vi.advanceTimersByTimeAsync(0));
const wait = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
const emit = (name: string, payload: unknown) => act(() => bridge.emit(name, payload));
const stage = (s: string, currentSource: string | null = null, message = s) =>
  emit('orchestrator-progress', { stage: s, currentSource, message });
const progress = (name: string, phase: string, done: number, total: number) =>
  emit(name, { phase, done, total, phaseText: `${phase} ${done}/${total}` });

function request(state: SyncNavigationState = {}): SyncNavigationState {
  return { sources: ['imessage', 'whatsapp'], mode: 'forward', kickId: ++kick, ...state };
}

async function show(state: SyncNavigationState | null = request()) {
  const view = renderScreen('/sync', <SyncScreen />, state);
  await settle();
  await settle();
  return view;
}

async function answer(run: PendingRun, value: unknown) {
  run.answer({ value });
  await settle();
  await settle();
}

const card = (source: string) => document.querySelector(`[data-source="${source}"]`) as HTMLElement;
const percentOf = (source: string) => screen.getByTestId(`${source}-percent`).textContent;
const rows = (source: string) =>
  [...card(source).querySelectorAll('li')].map(
    (li) => `${li.querySelector('span')!.textContent}:${li.querySelector('[data-testid="step-value"]')!.textContent}`,
  );
const overall = () => screen.getByTestId('overall-percent').textContent;
const topNotices = () => [...document.querySelectorAll('[data-toast-stack="top-center"] .qm-toast')].map((t) => t.textContent);

function result(base: keyof typeof results, change: (r: SourceResults) => void = () => {}): SourceResults {
  const r = structuredClone(results[base]) as SourceResults;
  change(r);
  return r;
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date('2024-03-15T14:00:00Z'));
  sessionStorage.clear();
  sessionStorage.setItem(BACKUP_COMPLETE_KEY, JSON.stringify({ backupPath: BACKUP, udid: '00008130-001A2B3C4D5E6F70', durationSec: 41 }));
  quietConsole();
  bridge = installMockBridge({
    log_from_frontend: { value: null },
    start_device_polling: { value: null },
    cancel_sync: { value: true },
    cancel_backup: { value: null },
    get_user_profile: { appError: { kind: 'Network', message: 'offline' } },
  });
  pending = deferSyncRuns();
});

afterEach(() => {
  cleanup();
  bridge.uninstall();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('sync screen', () => {
  it('starts the request once and follows a backfill through the steps it has', async () => {
    await show(request({ sources: ['imessage'], mode: 'backfill', imessageChatIds: ['b', 'a'], fromDate: '2024-02-14T00:00:00.000Z' }));
    expect(pending).toHaveLength(1);
    expect(pending[0].args).toEqual({
      backupPath: BACKUP,
      selection: {
        imessage: true,
        whatsapp: false,
        gallery: false,
        imessageChatIds: ['b', 'a'],
        whatsappChatIds: null,
        galleryAssetIds: null,
        fromDate: '2024-02-14T00:00:00.000Z',
        toDate: null,
      },
      mode: 'backfill',
    });
    expect(screen.getByText('Getting ready to upload…')).toBeTruthy();
    expect(screen.getByText('STARTING')).toBeTruthy();
    // A null phase: the first step's label, and the card says it has not started.
    expect(within(card('imessage')).getByText('Reading your chats', { selector: 'div' })).toBeTruthy();
    expect(within(card('imessage')).getByText('Not started yet · 6 steps')).toBeTruthy();
    expect(within(card('imessage')).queryByText(/^Step /)).toBeNull();
    playEvents(bridge, events.backfill as [string, unknown][]);
    expect(within(card('imessage')).getByText('Adding older messages', { selector: 'div' })).toBeTruthy();
    // No photos were prepared: that step is gone, not shown as done.
    expect(within(card('imessage')).getByText('Step 3 of 5 · Going back through your history')).toBeTruthy();
    // The backfill stores the messages in its own step: the forward one is not done while they go up.
    expect(rows('imessage')).toEqual([
      'Reading your chats:100%',
      'Uploading messages:—',
      'Adding older messages:50%',
      'Uploading photos:—',
      'Trying again:—',
    ]);
    // The card's percentage, its count and the stage line all tell the same count, in words.
    expect(percentOf('imessage')).toBe('50%');
    expect(screen.getByTestId('imessage-count').textContent).toBe('500 of 1,000 messages');
    expect(screen.getByTestId('sync-status').textContent).toBe('Adding older iMessage messages · 500 of 1,000');
    expect(screen.getByTestId('sync-counter').textContent).toBe('500 / 1,000 messages');
    progress('sync-progress', 'uploading_attachments', 1, 4);
    expect(rows('imessage').slice(1, 3)).toEqual(['Uploading messages:100%', 'Adding older messages:100%']);
  });

  it.each([
    [
      'a clean iMessage run',
      'imessage',
      [
        ['parsing_messages', 1, 1],
        ['uploading_messages', 10, 10],
        ['complete', 10, 10],
      ],
      ['Reading your chats:100%', 'Uploading messages:100%'],
    ],
    [
      'an iMessage run that prepared, sent and sent again photos',
      'imessage',
      [
        ['parsing_messages', 1, 1],
        ['processing_images', 2, 2],
        ['uploading_messages', 10, 10],
        ['uploading_attachments', 2, 2],
        ['retrying_failed', 1, 1],
        ['complete', 10, 10],
      ],
      ['Reading your chats:100%', 'Preparing photos:100%', 'Uploading messages:100%', 'Uploading photos:100%', 'Trying again:100%'],
    ],
    [
      'a WhatsApp run still sending its messages',
      'whatsapp',
      [['uploading_messages', 5, 10]],
      ['Uploading messages:50%', 'Uploading photos:—', 'Trying again:—'],
    ],
  ] as const)('a card lists only the steps the run has: %s', async (_name, source, phases, listed) => {
    await show(request({ sources: [source] }));
    stage('source_starting', source);
    const event = source === 'imessage' ? 'sync-progress' : 'wa-sync-progress';
    for (const [phase, done, total] of phases) progress(event, phase, done, total);
    expect(rows(source)).toEqual(listed);
  });

  it('keeps percentages from falling during a run and starts them again at each window', async () => {
    await show();
    stage('source_starting', 'imessage');
    progress('sync-progress', 'uploading_messages', 7, 10);
    progress('wa-sync-progress', 'uploading_media', 1, 4);
    expect(percentOf('imessage')).toBe('70%');
    expect(percentOf('whatsapp')).toBe('25%');
    expect(within(card('whatsapp')).getByText('Step 2 of 3 · Sending photos and files')).toBeTruthy();
    expect(screen.getByTestId('whatsapp-count').textContent).toBe('1 of 4 photos and files');
    // The ring is the cards' own figures together.
    expect(overall()).toBe('47%');
    progress('wa-sync-progress', 'processing_media', 1, 4);
    expect(percentOf('whatsapp')).toBe('25%');
    expect(overall()).toBe('47%');
    stage('starting');
    expect(percentOf('whatsapp')).toBe('0%');
    expect(overall()).toBe('0%');
  });

  it('a run that carries on from earlier ones counts what is left and says what was already safe', async () => {
    await show(request({ sources: ['imessage', 'gallery'], galleryAssetIds: ['p1', 'p2'] }));
    stage('source_starting', 'imessage');
    emit('sync-already-sent', { source: 'imessage', alreadySent: 10000 });
    progress('sync-progress', 'uploading_messages', 0, 9687);
    expect(screen.getByTestId('imessage-count').textContent).toBe('0 of 9,687 messages · continuing: 10,000 already sent');
    // Another source's figure is its own.
    expect(screen.queryByTestId('gallery-count')).toBeNull();
    stage('source_starting', 'gallery');
    emit('sync-already-sent', { source: 'gallery', alreadySent: 1994 });
    progress('gallery-progress', 'uploading_batches', 200, 500);
    expect(screen.getByTestId('gallery-count').textContent).toBe('200 of 500 photos · continuing: 1,994 already sent');
    expect(percentOf('gallery')).toBe('40%');
  });

  it('tells the pace and the time left only once ten seconds of samples are in', async () => {
    await show();
    stage('source_starting', 'imessage');
    const pace = () => screen.queryByTestId('sync-pace')?.textContent ?? null;
    progress('sync-progress', 'uploading_messages', 0, 19687);
    for (let s = 1; s < 10; s++) {
      await wait(1000);
      progress('sync-progress', 'uploading_messages', s * 100, 19687);
      expect(pace()).toBeNull();
    }
    await wait(1000);
    progress('sync-progress', 'uploading_messages', 1000, 19687);
    // 100 messages a second, 18,687 to go.
    expect(pace()).toBe('About 4 minutes left · 100 messages a second');
    // A new count starts its own samples.
    progress('sync-progress', 'uploading_attachments', 0, 40);
    expect(pace()).toBeNull();
    await wait(20_000);
    progress('sync-progress', 'uploading_attachments', 10, 40);
    expect(pace()).toBe('About 1 minute left · 30 photos and files a minute');
  });

  it('shows the clean end with pending media and does not move on', async () => {
    await show();
    playEvents(bridge, events.forward as [string, unknown][]);
    await answer(
      pending[0],
      result('clean', (r) => (r.imessage.mediaPendingRetry = 3)),
    );
    expect(screen.getByText("Finished, but 3 media files didn't upload — they'll retry automatically on your next sync.")).toBeTruthy();
    expect(screen.getByText('3 media files still to upload — queued for your next sync')).toBeTruthy();
    expect(screen.getByText('PARTIAL')).toBeTruthy();
    expect(overall()).toBe('100%');
    expect(screen.getByTestId('sync-counter').textContent).toBe('160 messages · 9 photos synced');
    await wait(2000);
    expect(currentPath()).toBe('/sync');
    fireEvent.click(screen.getByText('See what’s pending'));
    expect(currentPath()).toBe('/stats');
  });

  it('says which messages could not be read and does not call the end a plain success', async () => {
    await show(request({ sources: ['imessage', 'whatsapp'] }));
    playEvents(bridge, events.forward as [string, unknown][]);
    await answer(
      pending[0],
      result('clean', (r) => {
        r.imessage.messagesUnreadable = 1_500;
        r.whatsapp.messagesUnreadable = 100;
      }),
    );
    expect(screen.getByText('Finished. 1,600 messages could not be read from the backup.')).toBeTruthy();
    expect(screen.getByTestId('sync-status-text').textContent).toBe('1,600 messages could not be read');
    expect(screen.getByText('PARTIAL')).toBeTruthy();
    expect(screen.queryByText('Archive sealed and uploaded')).toBeNull();
    await wait(2000);
    expect(currentPath()).toBe('/sync');
  });

  it('moves to the stats 600 ms after a clean end', async () => {
    await show(request({ sources: ['imessage', 'whatsapp', 'gallery'] }));
    playEvents(bridge, events.forward as [string, unknown][]);
    await answer(pending[0], results.clean);
    expect(screen.getByText('All caught up — taking you to your stats.')).toBeTruthy();
    expect(screen.getByText('Archive sealed and uploaded')).toBeTruthy();
    expect(screen.queryByText('Cancel')).toBeNull();
    await wait(599);
    expect(currentPath()).toBe('/sync');
    await wait(1);
    expect(currentPath()).toBe('/stats');
  });

  it('counts the 600 ms from all_complete when the results came first', async () => {
    await show();
    const forward = events.forward as [string, unknown][];
    playEvents(bridge, forward.slice(0, -1));
    await answer(pending[0], results.clean);
    await wait(2000);
    expect(currentPath()).toBe('/sync');
    playEvents(bridge, forward.slice(-1));
    await wait(599);
    expect(currentPath()).toBe('/sync');
    await wait(1);
    expect(currentPath()).toBe('/stats');
  });

  it('raises the retry notice, holds it 8 s or the asked hold, and leaves one closed by hand closed', async () => {
    await show();
    stage('source_starting', 'imessage');
    emit('sync-retry', { source: 'imessage', phase: 'uploading_messages', attempt: 1, maxAttempts: 3 });
    expect(topNotices()).toEqual(['Having trouble reaching Quillmere — retrying (attempt 1/3)…']);
    emit('sync-retry', { source: 'imessage', phase: 'uploading_messages', attempt: 2, maxAttempts: 3 });
    expect(topNotices()).toEqual(['Having trouble reaching Quillmere — retrying (attempt 2/3)…']);
    await wait(7999);
    expect(topNotices()).toHaveLength(1);
    await wait(1);
    expect(topNotices()).toEqual([]);
    emit('sync-retry', { source: 'whatsapp', phase: 'uploading_messages', attempt: 1, maxAttempts: 0, holdMs: 12000 });
    expect(topNotices()).toEqual(['Having trouble reaching Quillmere — retrying…']);
    await wait(11999);
    expect(topNotices()).toHaveLength(1);
    fireEvent.click(within(document.querySelector('[data-toast-stack="top-center"]') as HTMLElement).getByLabelText('Dismiss'));
    emit('sync-retry', { source: 'whatsapp', phase: 'uploading_messages', attempt: 2, maxAttempts: 4 });
    expect(topNotices()).toEqual([]);
  });

  it('shows slow uploads with their speed, a notice and the slow pool', async () => {
    await show();
    stage('source_starting', 'imessage');
    for (let i = 0; i < 5; i++) {
      emit('sync-throughput', { deltaBytes: 250_000, elapsedMs: 1000, busyMs: 4000, inFlightBytes: 2_000_000 });
      await wait(1000);
    }
    expect(screen.getByText('Upload speed · 0.5 Mbps ↑')).toBeTruthy();
    expect(topNotices()).toEqual(['Uploads are slow right now — this may take a while.']);
    expect(SLOW_LINES).toContain(document.querySelector('.qm-serif[aria-live="polite"]')!.textContent);
    // A retry takes the notice's place while it is held.
    emit('sync-retry', { source: 'imessage', phase: 'uploading_messages', attempt: 1, maxAttempts: 3 });
    expect(topNotices()).toEqual(['Having trouble reaching Quillmere — retrying (attempt 1/3)…']);
    await wait(7000);
    expect(screen.queryByText('Upload speed · 0.5 Mbps ↑')).toBeNull();
    expect(topNotices()).toHaveLength(1);
    await wait(1000);
    expect(topNotices()).toEqual([]);
  });

  it('the header and the status follow the stage under way, not the first source’s start', async () => {
    await show(request({ mode: 'backfill' }));
    stage('source_starting', 'imessage', 'Starting iMessage historical backfill');
    progress('sync-progress', 'backfill_messages', 5, 10);
    const header = () => document.querySelector('.sync-screen')!.textContent ?? '';
    expect(screen.getByTestId('sync-status-text').textContent).toBe('Adding older iMessage messages · 5 of 10');
    stage('source_complete', 'imessage', 'iMessage sync complete');
    stage('source_starting', 'whatsapp', 'Starting WhatsApp historical backfill');
    emit('wa-sync-progress', { phase: 'complete', done: 4, total: 4, phaseText: 'WhatsApp sync complete!' });
    await settle();
    expect(screen.getByTestId('sync-status-text').textContent).toBe('WhatsApp is done');
    expect(header()).not.toContain('Starting iMessage historical backfill');
  });

  it('asks before it cancels, then stops the run and the backup and goes to the device screen', async () => {
    await show();
    stage('source_starting', 'imessage');
    progress('sync-progress', 'uploading_messages', 3, 10);
    fireEvent.click(screen.getByText('Cancel'));
    expect(screen.getByText('Stop this sync? What’s uploaded is kept.')).toBeTruthy();
    expect(document.activeElement?.textContent).toBe('Keep syncing');
    fireEvent.click(screen.getByText('Keep syncing'));
    expect(screen.getByText('Cancel')).toBeTruthy();
    fireEvent.click(screen.getByText('Cancel'));
    fireEvent.click(screen.getByText('Stop sync'));
    await settle();
    expect(screen.getByText('Cancelling sync…')).toBeTruthy();
    expect(screen.getByText('3 messages are safe; start again to continue')).toBeTruthy();
    expect(bridge.callsOf('cancel_sync')).toHaveLength(1);
    expect(bridge.callsOf('cancel_backup')).toHaveLength(1);
    expect(currentPath()).toBe('/device');
    expect(vi.mocked(console.info).mock.calls.some((c) => c[0] === 'user cancelled sync')).toBe(true);
  });

  it('a cancelled sync from an existing backup says what was kept and goes back to the selection', async () => {
    sessionStorage.setItem(BACKUP_COMPLETE_KEY, JSON.stringify({ backupPath: BACKUP, udid: 'existing-backup', durationSec: 0 }));
    await show(request({ sources: ['imessage', 'whatsapp', 'gallery'] }));
    stage('source_starting', 'imessage');
    progress('sync-progress', 'uploading_messages', 10_000, 12_000);
    emit('gallery-item-batch', { totalAssets: 40, uploadedAssets: 25, lastBatchAssetIds: [] });
    fireEvent.click(screen.getByText('Cancel'));
    fireEvent.click(screen.getByText('Stop sync'));
    await settle();
    expect(screen.getByText('10,000 messages and 25 photos are safe; start again to continue')).toBeTruthy();
    expect(screen.queryByText(/No device connected/)).toBeNull();
    expect(currentPath()).toBe('/selective-chats');
  });

  // The stores outlive the screen: the screen leaves and comes back inside one page.
  async function showInPage(state: SyncNavigationState) {
    let go: (path: string, state?: unknown) => void = () => {};
    function Navigator() {
      const navigate = useNavigate();
      go = (path, next) => navigate(path, { state: next });
      return null;
    }
    render(
      <ToastProvider>
        <BackupProvider>
          <SyncStoresProvider>
            <MemoryRouter initialEntries={[{ pathname: '/sync', state }]}>
              <Navigator />
              <Routes>
                <Route path="/sync" element={<SyncScreen />} />
                <Route path="*" element={<div data-testid="elsewhere" />} />
              </Routes>
            </MemoryRouter>
          </SyncStoresProvider>
        </BackupProvider>
      </ToastProvider>,
    );
    await settle();
    await settle();
    return async (path: string, next?: unknown) => {
      act(() => go(path, next));
      await settle();
      await settle();
    };
  }

  it('stops the running sync before a new request, starts it after the old outcome, and never twice', async () => {
    const go = await showInPage(request());
    stage('source_starting', 'imessage');
    await go('/elsewhere');
    const second = request({ sources: ['gallery'] });
    await go('/sync', second);
    expect(screen.getByText('One moment')).toBeTruthy();
    expect(screen.getByText('Stopping the previous sync…')).toBeTruthy();
    expect(bridge.callsOf('cancel_sync')).toHaveLength(1);
    expect(pending).toHaveLength(1);
    stage('source_failed', 'imessage', 'iMessage sync cancelled');
    stage('all_complete', null, 'Sync finished');
    expect(screen.getByText('One moment')).toBeTruthy();
    await answer(pending[0], results.cancelled);
    expect(bridge.callsOf('cancel_sync')).toHaveLength(1);
    expect(pending).toHaveLength(2);
    expect(pending[1].args.selection).toMatchObject({ imessage: false, whatsapp: false, gallery: true });
    expect(screen.getByText('Quilling your archive')).toBeTruthy();
    await answer(pending[1], results.clean);
    await go('/elsewhere');
    await go('/sync', second);
    expect(pending).toHaveLength(2);
  });

  it('after a reload during a run, starts a new request once the old run has ended', async () => {
    sessionStorage.setItem(
      SYNC_STATE_KEY,
      JSON.stringify({ orch: { stage: 'source_starting', currentSource: 'imessage', message: 'Starting iMessage sync' } }),
    );
    await show(request({ sources: ['whatsapp'] }));
    expect(screen.getByText('Stopping the previous sync…')).toBeTruthy();
    expect(bridge.callsOf('cancel_sync')).toHaveLength(1);
    stage('source_failed', 'imessage', 'iMessage sync cancelled');
    expect(pending).toHaveLength(0);
    stage('all_complete', null, 'Sync finished');
    await settle();
    expect(pending).toHaveLength(1);
    expect(pending[0].args.selection).toMatchObject({ imessage: false, whatsapp: true });
  });

  it('watches a running sync on a plain visit and starts nothing', async () => {
    const go = await showInPage(request());
    stage('source_starting', 'whatsapp');
    await go('/elsewhere');
    await go('/sync', { sources: ['imessage', 'whatsapp'] });
    expect(pending).toHaveLength(1);
    expect(screen.getByText('Quilling your archive')).toBeTruthy();
  });

  it.each([
    [700, 'minmax(0, 1fr)'],
    [900, 'minmax(0, 1fr) 300px'],
    [1400, 'minmax(0, 1fr) 360px'],
  ])('lays out a %i px window in its columns', async (width, columns) => {
    vi.spyOn(window, 'innerWidth', 'get').mockReturnValue(width);
    await show();
    const grid = (document.querySelector('[data-tour="syncing-progress"]') as HTMLElement).parentElement!;
    expect(grid.style.gridTemplateColumns).toBe(columns);
  });

  it.each([
    ['before anything is counted', 'parsing_messages', { done: 0, total: 0 }, { done: 0, total: 0 }, 0],
    ['messages half sent', 'uploading_messages', { done: 500, total: 1000 }, { done: 0, total: 0 }, 50],
    ['messages and media together', 'uploading_attachments', { done: 90, total: 90 }, { done: 5, total: 10 }, 95],
    ['all counted but not yet done', 'retrying_failed', { done: 60, total: 60 }, { done: 4, total: 4 }, 99],
    ['a failed source', 'failed', { done: 1, total: 2 }, { done: 0, total: 0 }, 0],
  ])('a card’s percentage is the share of its counted items: %s', (_name, phase, messages, media, percent) => {
    const view = { phase, done: 0, total: 0, phaseText: '', error: null, messages, media };
    expect(sourcePercent(view, undefined)).toBe(percent);
  });

  it('a finished source is whole and the ring averages the cards', () => {
    const idle = { phase: null, done: 0, total: 0, phaseText: '', error: null };
    expect(sourcePercent(idle, { ...results.clean.imessage })).toBe(100);
    expect(stepList('gallery', 'forward').map((s) => s.phase)).toContain('resolving_files');
    expect(overallPercent([70, 40, 100], false)).toBe(70);
    expect(overallPercent([70, 40, 100], true)).toBe(100);
    expect(overallPercent([], false)).toBe(0);
  });

  it.each([
    ['imessage', 'backfill_messages', 3000, 19687, 'Adding older iMessage messages · 3,000 of 19,687'],
    ['whatsapp', 'uploading_messages', 0, 40, 'Sending WhatsApp messages · 0 of 40'],
    ['gallery', 'uploading_batches', 200, 500, 'Sending your photos · 200 of 500'],
    ['imessage', 'parsing_messages', 0, 0, 'Reading your iMessage chats'],
    ['whatsapp', 'complete', 4, 4, 'WhatsApp is done'],
    ['imessage', 'some_new_phase', 1, 2, null],
  ] as const)('says the %s stage %s in words', (source, phase, done, total, words) => {
    expect(stageWords(source, { phase, done, total })).toBe(words);
  });

  it('formats the upload speed', () => {
    expect([0.08, 0.05, 0.5, 2.34].map(uploadSpeedText)).toEqual(['80 Kbps', '50 Kbps', '0.5 Mbps', '2.3 Mbps']);
  });
});

describe('sync outcome pages', () => {
  async function endWith(value: SourceResults, sources: SyncNavigationState['sources'] = ['imessage', 'whatsapp']) {
    await show(request({ sources }));
    stage('source_starting', 'imessage');
    stage('all_complete', null, 'Sync finished');
    await answer(pending[0], value);
  }

  const countdownLine = () => document.querySelector('[aria-live="polite"].qm-mono')?.textContent;
  const outcomeText = () => screen.getByTestId('outcome-text').textContent;

  it('an interrupted run says per source what was copied, what was already safe and what could not be read', async () => {
    await endWith(
      result('clean', (r) => {
        r.imessage = { ...r.imessage, success: false, error: 'cancelled', messagesNew: 3000, alreadySent: 10000, messagesUnreadable: 2 };
        r.whatsapp = { ...r.whatsapp, success: false, error: 'cancelled', messagesNew: 0, mediaNew: 0, mediaUploaded: 0 };
      }),
    );
    const rows = [...screen.getByTestId('what-was-copied').querySelectorAll('li')].map((li) => li.textContent);
    expect(rows).toEqual([
      'iMessage — 3,000 messages and 4 media sent · 2 chats · continuing: 10,000 already sent · 2 messages could not be read from the backup',
      'WhatsApp — 0 messages and 0 media sent · 1 chat',
    ]);
  });

  it('explains a server failure of iMessage and returns to the picker after 11 s', async () => {
    await endWith(result('imessageServer'));
    expect(screen.getByText('iMessage hit a snag with Vellomar')).toBeTruthy();
    expect(
      screen.getByText("Vellomar's iMessage service is catching its breath — your messages are safe and ready to send when we reconnect."),
    ).toBeTruthy();
    expect(countdownLine()).toBe('Returning to chat picker in 11 seconds…');
    await wait(9000);
    expect(countdownLine()).toBe('Returning to chat picker in 2 seconds…');
    await wait(1000);
    expect(countdownLine()).toBe('Returning to chat picker in 1 second…');
    expect(currentPath()).toBe('/sync');
    await wait(1000);
    expect(currentPath()).toBe('/selective-chats');
  });

  it.each([
    ['both message sources on the server', result('bothServer'), ['imessage', 'whatsapp'], 'Vellomar needs a moment'],
    [
      'WhatsApp alone on the server',
      result('bothServer', (r) => (r.imessage = structuredClone(results.clean.imessage))),
      ['imessage', 'whatsapp'],
      'WhatsApp hit a snag with Vellomar',
    ],
    ['a cancel of every failed source', result('cancelled'), ['imessage', 'whatsapp'], 'Sync cancelled — your progress is safe'],
    [
      'one cancel beside another failure',
      result('cancelled', (r) => (r.whatsapp = { ...r.whatsapp, error: 'ChatStorage.sqlite: no such table ZWAMESSAGE' })),
      ['imessage', 'whatsapp'],
      'We couldn’t finish your sync',
    ],
    ['the gallery alone', result('galleryReadFailure'), ['imessage', 'gallery'], 'Part of your sync didn’t finish'],
    [
      'both selected sources otherwise',
      result('bothServer', (r) => (r.whatsapp.errorKind = null)),
      ['imessage', 'whatsapp'],
      'We couldn’t finish your sync',
    ],
    [
      'both message sources on the network',
      result('bothServer', (r) => (r.imessage.errorKind = r.whatsapp.errorKind = 'network')),
      ['imessage', 'whatsapp'],
      'Oops! We dropped a stitch!',
    ],
  ] as const)('chooses the page for %s', async (_name, value, sources, title) => {
    await endWith(value, [...sources]);
    expect(screen.getByText(title)).toBeTruthy();
  });

  it('lines up each failed source in plain words', async () => {
    await endWith(result('galleryReadFailure'), ['imessage', 'gallery']);
    expect(screen.getByTestId('outcome-text').textContent).toBe(
      'Gallery — We couldn’t read your photos from this backup. The backup may not have finished — reconnect your iPhone, let it back up again, then retry.',
    );
    fireEvent.click(screen.getByText('Try failed again'));
    await settle();
    expect(pending[1].args.selection).toMatchObject({ imessage: false, whatsapp: false, gallery: true, galleryAssetIds: null });
  });

  it('shows a rejected start with the countdown and no automatic resume', async () => {
    await show();
    pending[0].answer({ text: 'Command sync_all_sources not allowed' });
    await settle();
    await settle();
    expect(screen.getByText("Sync didn't start")).toBeTruthy();
    expect(screen.getByText("We couldn't start the sync")).toBeTruthy();
    expect(screen.getByTestId('outcome-text').textContent).toBe(
      'This didn’t finish because of an unexpected problem. Anything already synced is safe — please try again.',
    );
    expect(countdownLine()).toBe('Returning to chat picker in 11 seconds…');
    await wait(8000);
    expect(bridge.callsOf('get_user_profile')).toHaveLength(0);
    fireEvent.click(screen.getByText('Try again'));
    await settle();
    expect(pending).toHaveLength(2);
    expect(pending[1].args).toEqual(pending[0].args);
  });

  it('after a loss keeps trying by itself with a countdown, then resumes once when the service answers', async () => {
    await show();
    playEvents(bridge, events.networkLost.slice(0, 7) as [string, unknown][]);
    expect(screen.getAllByText('Connection lost')).toHaveLength(2);
    expect(screen.getByText("Couldn't reach Vellomar. Your progress is safe.")).toBeTruthy();
    await settle();
    expect(bridge.callsOf('get_user_profile')).toHaveLength(1);
    // The first attempt failed: the next comes by itself, counted down, with a way to stop it.
    expect(outcomeText()).toBe(reconnectText(5));
    expect(screen.getByRole('button', { name: 'Stop' })).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Try again now' })).toBeTruthy();
    playEvents(bridge, events.networkLost.slice(7) as [string, unknown][]);
    await answer(pending[0], results.whatsappNetwork);
    await wait(3000);
    expect(outcomeText()).toBe(reconnectText(2));
    await wait(2000);
    await settle();
    expect(bridge.callsOf('get_user_profile')).toHaveLength(2);
    expect(outcomeText()).toBe(reconnectText(10));
    expect(countdownLine()).toBe('');
    bridge.reply('get_user_profile', { value: { email: 'ada@example.com' } });
    act(() => {
      window.dispatchEvent(new Event('online'));
    });
    await settle();
    await settle();
    expect(bridge.callsOf('get_user_profile')).toHaveLength(3);
    expect(pending).toHaveLength(2);
    expect(pending[1].args.selection).toMatchObject({ imessage: false, whatsapp: true });
    expect(screen.getByText('Quilling your archive')).toBeTruthy();
    expect(percentOf('imessage')).toBe('100%');
    await wait(16000);
    expect(pending).toHaveLength(2);
  });

  it('asks the person once its waits run out, and tries no more', async () => {
    await show();
    playEvents(bridge, events.networkLost.slice(0, 7) as [string, unknown][]);
    await settle();
    // About four minutes of waits, each ending in an attempt that fails.
    for (const seconds of RESUME_WAITS_S) {
      expect(outcomeText()).toBe(reconnectText(seconds));
      await wait(seconds * 1000);
      await settle();
    }
    expect(bridge.callsOf('get_user_profile')).toHaveLength(RESUME_WAITS_S.length + 1);
    expect(outcomeText()).toBe(ASK_AFTER_LOSS_TEXT);
    expect(screen.queryByRole('button', { name: 'Stop' })).toBeNull();
    expect(screen.getByRole('button', { name: 'Try again' })).toBeTruthy();
    await wait(120_000);
    expect(bridge.callsOf('get_user_profile')).toHaveLength(RESUME_WAITS_S.length + 1);
  });

  it('asks the person at once when they stop the attempts', async () => {
    await show();
    playEvents(bridge, events.networkLost.slice(0, 7) as [string, unknown][]);
    await settle();
    const before = bridge.callsOf('get_user_profile').length;
    fireEvent.click(screen.getByRole('button', { name: 'Stop' }));
    expect(outcomeText()).toBe(ASK_AFTER_LOSS_TEXT);
    expect(screen.getByRole('button', { name: 'Try again' })).toBeTruthy();
    await wait(60_000);
    expect(bridge.callsOf('get_user_profile')).toHaveLength(before);
  });
});

describe('describeSyncFailure', () => {
  it.each([
    [
      'Messages DB is busy',
      'Your backup was still in use, so we couldn’t read it. Keep your iPhone unlocked and connected, then try again.',
    ],
    [
      'database is locked',
      'Your backup was still in use, so we couldn’t read it. Keep your iPhone unlocked and connected, then try again.',
    ],
    ['request timed out', 'We couldn’t reach the server. Check your internet connection and try again.'],
    ['HTTP 502 Bad Gateway', 'The server couldn’t accept the upload right now. This is usually temporary — please try again in a moment.'],
    [
      'sms.db: no such table: message',
      'We couldn’t read your messages from this backup. The backup may not have finished — reconnect your iPhone, let it back up again, then retry.',
    ],
    ['', 'This didn’t finish because of an unexpected problem. Anything already synced is safe — please try again.'],
    ['a sync is already running', 'A sync is already running. Let it finish, then start again.'],
    [
      'The service did not confirm the message upload: its answer was empty. The messages are not counted as synced and go again with the next sync.',
      'The service didn’t confirm everything this sync sent, so it isn’t counted as sent. The next sync sends it again.',
    ],
    [
      'iMessage: the service did not confirm 2 of the run’s completion calls; they are sent again at the next sync: HTTP 503',
      'The service didn’t confirm everything this sync sent, so it isn’t counted as sent. The next sync sends it again.',
    ],
    [
      'WhatsApp’s chat store in this backup could not be read (the table ZWAMESSAGE is missing).',
      'WhatsApp’s chat store in this backup could not be read (the table ZWAMESSAGE is missing).',
    ],
  ])('%s', (text, expected) => {
    expect(describeSyncFailure(text)).toBe(expected);
  });

  it('names photos for the gallery', () => {
    expect(describeSyncFailure('Photos.sqlite is corrupt', 'photos')).toContain('We couldn’t read your photos from this backup.');
  });
});
