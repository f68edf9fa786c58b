import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, renderHook, waitFor } from '@testing-library/react';
import { installMockBridge, type MockBridge, type MockReply } from './mockBridge';
import { deferSyncRuns, playEvents } from './syncHarness';
import { quietConsole } from './quietConsole';
import events from './fixtures/sync-events.json';
import results from './fixtures/sync-results.json';
import { SyncStoresProvider } from '../src/state/sync/SyncStores';
import { useGallerySyncProgress, useSyncProgress, useWaSyncProgress } from '../src/state/sync/ProgressStores';
import { useOrchestrator } from '../src/state/sync/OrchestratorContext';
import { SYNC_STATE_KEY } from '../src/state/sync/savedState';
import type { SourceResults, SyncSelection } from '../src/core/wire/sync';

let bridge: MockBridge;

const LISTENED = [
  'sync-progress',
  'sync-message-event',
  'orchestrator-progress',
  'sync-already-sent',
  'wa-sync-progress',
  'wa-sync-message-event',
  'orchestrator-progress',
  'sync-already-sent',
  'gallery-progress',
  'gallery-item-batch',
  'orchestrator-progress',
  'sync-already-sent',
  'orchestrator-progress',
  'network-lost',
];

function useStores() {
  return { im: useSyncProgress(), wa: useWaSyncProgress(), gallery: useGallerySyncProgress(), run: useOrchestrator() };
}

async function mountStores() {
  const before = bridge.callsOf('plugin:event|listen').length;
  const view = renderHook(useStores, { wrapper: SyncStoresProvider });
  await waitFor(() => expect(bridge.callsOf('plugin:event|listen')).toHaveLength(before + LISTENED.length));
  return view;
}

const play = (script: keyof typeof events) => playEvents(bridge, events[script] as [string, unknown][]);

const emit = (name: string, payload: unknown) => act(() => bridge.emit(name, payload));
const stage = (s: string, currentSource: string | null = null) => emit('orchestrator-progress', { stage: s, currentSource, message: s });

const SELECTION: SyncSelection = {
  imessage: true,
  whatsapp: true,
  gallery: false,
  imessageChatIds: null,
  whatsappChatIds: null,
  galleryAssetIds: null,
  fromDate: null,
  toDate: null,
};

const copy = (r: SourceResults): SourceResults => structuredClone(r);

beforeEach(() => {
  sessionStorage.clear();
  quietConsole();
  bridge = installMockBridge({ log_from_frontend: { value: null } });
});

afterEach(() => {
  cleanup();
  bridge.uninstall();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('sync progress stores', () => {
  it('listen to their events', async () => {
    await mountStores();
    expect(
      bridge
        .callsOf('plugin:event|listen')
        .map((c) => c.args.event)
        .sort(),
    ).toEqual([...LISTENED].sort());
  });

  it('rule P: a message upload at done 0 empties the seen chats and the tally; the media total raises media', async () => {
    const { result } = await mountStores();
    emit('sync-message-event', { chatIds: ['a'], totalMessages: 3, chatCount: 1 });
    expect(result.current.im.summary).toEqual({ messages: 3, chats: 1, media: 0 });
    emit('sync-progress', { phase: 'uploading_messages', done: 0, total: 10, phaseText: 'Uploading messages: 0/10' });
    expect(result.current.im.summary).toBeNull();
    expect(result.current.im.seenChatIds).toEqual([]);
    emit('sync-progress', { phase: 'uploading_attachments', done: 0, total: 4, phaseText: 'Attachments: 0/4' });
    expect(result.current.im.summary).toEqual({ messages: 0, chats: 0, media: 4 });
    emit('sync-progress', { phase: 'uploading_attachments', done: 1, total: 9, phaseText: 'Attachments: 1/9' });
    expect(result.current.im.summary).toEqual({ messages: 0, chats: 0, media: 9 });
    emit('wa-sync-progress', { phase: 'uploading_media', done: 0, total: 2, phaseText: 'Media: 0/2' });
    expect(result.current.wa.summary).toEqual({ messages: 0, chats: 0, media: 2 });
    expect(result.current.im.phaseText).toBe('Attachments: 1/9');
  });

  it('rule M: distinct chats of every batch, messages summed', async () => {
    const { result } = await mountStores();
    emit('wa-sync-message-event', { chatIds: ['a', 'b'], totalMessages: 3, chatCount: 2 });
    emit('wa-sync-message-event', { chatIds: ['b'], totalMessages: 2, chatCount: 1 });
    expect(result.current.wa.summary).toEqual({ messages: 5, chats: 2, media: 0 });
    // Without chat ids the batch's own count stands in.
    emit('sync-message-event', { totalMessages: 4, chatCount: 3 });
    expect(result.current.im.summary).toEqual({ messages: 4, chats: 3, media: 0 });
  });

  it('rule S: a run that ends mid-phase fails the source, a source never started stays null', async () => {
    const { result } = await mountStores();
    emit('wa-sync-progress', { phase: 'uploading_media', done: 1, total: 4, phaseText: 'Media: 1/4' });
    emit('sync-progress', { phase: 'uploading_messages', done: 3, total: 4, phaseText: 'x' });
    stage('source_complete', 'imessage');
    stage('source_failed', 'imessage');
    stage('all_complete');
    expect(result.current.im.phase).toBe('complete');
    expect(result.current.wa.phase).toBe('failed');
    expect(result.current.gallery.phase).toBeNull();
    stage('starting');
    expect(result.current.wa).toMatchObject({ phase: null, done: 0, total: 0, phaseText: '', error: null, summary: null });
  });

  it('after a cancel, late progress moves nothing but a complete event still clears the error', async () => {
    const { result } = await mountStores();
    emit('gallery-progress', { phase: 'uploading_batches', done: 2, total: 9, phaseText: 'Uploading photos · 2/9' });
    act(() => {
      result.current.gallery.markCancelled();
      result.current.im.markCancelled();
    });
    expect(result.current.gallery).toMatchObject({ phase: 'failed', error: 'Cancelled', phaseText: 'Cancelled' });
    expect(result.current.im).toMatchObject({ phase: null, error: 'Cancelled' });
    emit('gallery-progress', { phase: 'uploading_batches', done: 5, total: 9, phaseText: 'Uploading photos · 5/9' });
    expect(result.current.gallery).toMatchObject({ phase: 'failed', done: 2, phaseText: 'Cancelled', error: 'Cancelled' });
    emit('gallery-progress', { phase: 'complete', done: 9, total: 9, phaseText: 'Done' });
    expect(result.current.gallery).toMatchObject({ phase: 'failed', done: 2, error: null });
    emit('gallery-item-batch', { totalAssets: 9, uploadedAssets: 7, lastBatchAssetIds: [] });
    expect(result.current.gallery.summary).toEqual({ photos: 7 });
    act(() => result.current.gallery.resetForNewRun());
    emit('gallery-progress', { phase: 'reading_library', done: 0, total: 9, phaseText: 'Reading library' });
    expect(result.current.gallery.phase).toBe('reading_library');
  });

  it('a new provider reads back the stages, phases, counts and tallies of the page before', async () => {
    const first = await mountStores();
    play('forward');
    stage('source_starting', 'whatsapp');
    emit('wa-sync-progress', { phase: 'uploading_messages', done: 12, total: 40, phaseText: 'Uploading messages: 12/40' });
    emit('wa-sync-message-event', { chatIds: ['x@s.whatsapp.net'], totalMessages: 12, chatCount: 1 });
    act(() => first.result.current.gallery.markCancelled());
    const before = first.result.current;
    first.unmount();
    const saved = JSON.parse(sessionStorage.getItem(SYNC_STATE_KEY)!);
    expect(Object.keys(saved).sort()).toEqual(['gallery', 'im', 'orch', 'wa']);
    expect(saved.im.seenChatIds).toEqual(['chat-dana', 'chat-sam']);

    const second = await mountStores();
    const after = second.result.current;
    expect(after.run).toMatchObject({ stage: 'source_starting', currentSource: 'whatsapp', message: 'source_starting', summary: null });
    for (const key of ['im', 'wa', 'gallery'] as const) {
      const { phase, done, total, phaseText, error, summary } = before[key];
      expect(after[key]).toMatchObject({ phase, done, total, phaseText, error, summary });
    }
    expect(after.im.summary).toEqual({ messages: 120, chats: 2, media: 4 });
    expect(after.wa.seenChatIds).toEqual(['14155550199@s.whatsapp.net', 'x@s.whatsapp.net']);
    // The restored chat set keeps counting distinct chats.
    emit('wa-sync-message-event', { chatIds: ['x@s.whatsapp.net'], totalMessages: 1, chatCount: 1 });
    expect(second.result.current.wa.summary).toEqual({ messages: 53, chats: 2, media: 2 });
  });

  it.each([['not json'], ['[1,2]'], ['{"im":7,"orch":{"stage":"bogus","currentSource":"fax","message":3}}']])(
    'start empty from the saved value %s',
    async (stored) => {
      sessionStorage.setItem(SYNC_STATE_KEY, stored);
      const { result } = await mountStores();
      expect(result.current.run).toMatchObject({ stage: null, currentSource: null, message: '' });
      expect(result.current.im).toMatchObject({ phase: null, done: 0, summary: null, seenChatIds: [] });
    },
  );

  it('keep working when session storage refuses writes', async () => {
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('QuotaExceededError');
    });
    const { result } = await mountStores();
    emit('sync-progress', { phase: 'uploading_messages', done: 2, total: 4, phaseText: 'x' });
    expect(result.current.im.done).toBe(2);
  });

  it('log the four attach failures and work without events', async () => {
    bridge.reply('plugin:event|listen', { appError: { kind: 'Internal', message: 'no event plugin' } });
    const warn = vi.mocked(console.warn);
    renderHook(useStores, { wrapper: SyncStoresProvider });
    await waitFor(() => expect(warn.mock.calls.length).toBeGreaterThanOrEqual(LISTENED.length));
    const texts = new Set(warn.mock.calls.map((c) => c[0]));
    expect([...texts].sort()).toEqual([
      'GallerySyncProvider listener attach failed',
      'OrchestratorProvider listener attach failed',
      'SyncProvider listener attach failed',
      'WaSyncProvider listener attach failed',
    ]);
    const fields = warn.mock.calls.find((c) => c[0] === 'WaSyncProvider listener attach failed')![1];
    expect(fields).toMatchObject({ target: 'frontend::sync', component: 'WaSyncContext' });
  });

  it('detach a listener whose attachment completes after the stores went away', async () => {
    bridge.reply('plugin:event|listen', { delayMs: 50, then: { value: null } });
    vi.useFakeTimers();
    const { result, unmount } = renderHook(useStores, { wrapper: SyncStoresProvider });
    unmount();
    await act(() => vi.advanceTimersByTimeAsync(60));
    expect(bridge.callsOf('plugin:event|unlisten')).toHaveLength(LISTENED.length);
    emit('sync-progress', { phase: 'uploading_messages', done: 2, total: 4, phaseText: 'x' });
    expect(result.current.im.done).toBe(0);
  });

  it('listen to nothing outside the desktop window', () => {
    bridge.uninstall();
    const { result } = renderHook(useStores, { wrapper: SyncStoresProvider });
    expect(bridge.calls).toHaveLength(0);
    expect(result.current.run.stage).toBeNull();
  });
});

describe('run store', () => {
  async function flush() {
    for (let i = 0; i < 5; i++) await act(() => Promise.resolve());
  }

  it('runs one window after the other and sums the results only after the last', async () => {
    const pending = deferSyncRuns();
    const { result } = await mountStores();
    const windows = [
      { fromDate: '2024-03-01T00:00:00.000Z', toDate: '2024-03-05T00:00:00.000Z' },
      { fromDate: '2024-03-15T00:00:00.000Z', toDate: '2024-04-01T00:00:00.000Z' },
    ];
    let done = false;
    act(() => void result.current.run.runSync('/b/1', SELECTION, 'forward', windows).then(() => (done = true)));
    expect(result.current.run).toMatchObject({ stage: 'starting', message: 'Starting sync…', summary: null });
    await flush();
    expect(pending).toHaveLength(1);
    expect(pending[0].args).toEqual({ backupPath: '/b/1', selection: { ...SELECTION, ...windows[0] }, mode: 'forward' });
    play('windowA');
    expect(result.current.im.summary).toEqual({ messages: 10, chats: 1, media: 0 });
    pending[0].answer({ value: results.clean });
    await flush();
    expect(pending).toHaveLength(2);
    expect(pending[1].args.selection).toEqual({ ...SELECTION, ...windows[1] });
    expect(result.current.run.summary).toBeNull();
    play('windowB');
    expect(result.current.im.summary).toBeNull();
    pending[1].answer({ value: results.clean });
    await flush();
    expect(done).toBe(true);
    expect(result.current.run.summary!.imessage.messagesSynced).toBe(240);
    expect(result.current.run.summary!.gallery.mediaSynced).toBe(18);
  });

  it('follows only the run it started, never an earlier one still winding down', async () => {
    const pending = deferSyncRuns();
    const { result } = await mountStores();
    const of = (runId: string, s: string, currentSource: string | null = null) =>
      emit('orchestrator-progress', { stage: s, currentSource, message: `${runId} ${s}`, runId });
    of('old', 'source_starting', 'imessage');
    expect(result.current.run.stage).toBeNull();
    act(() => void result.current.run.runSync('/b/1', SELECTION, 'forward'));
    await flush();
    of('old', 'source_failed', 'imessage');
    of('old', 'all_complete');
    expect(result.current.run).toMatchObject({ stage: 'starting', message: 'Starting sync…' });
    of('new', 'starting');
    of('old', 'all_complete');
    expect(result.current.run).toMatchObject({ stage: 'starting', message: 'new starting' });
    of('new', 'source_starting', 'whatsapp');
    expect(result.current.run).toMatchObject({ stage: 'source_starting', currentSource: 'whatsapp' });
    pending[0].answer({ value: results.clean });
    await flush();
  });

  it('follows the run it found in flight after a reload', async () => {
    bridge.uninstall();
    bridge = installMockBridge({
      log_from_frontend: { value: null },
      get_running_sync: {
        value: { runId: 'live', startedAt: '2024-03-01T10:00:00Z', backupPath: '/b/1', mode: 'forward', selection: SELECTION },
      },
    });
    const { result } = await mountStores();
    await waitFor(() => expect(result.current.run.stage).toBe('source_starting'));
    emit('orchestrator-progress', { stage: 'source_failed', currentSource: 'imessage', message: 'other', runId: 'other' });
    expect(result.current.run.message).toBe('Sync in progress…');
    emit('orchestrator-progress', { stage: 'source_starting', currentSource: 'gallery', message: 'live', runId: 'live' });
    expect(result.current.run).toMatchObject({ currentSource: 'gallery', message: 'live' });
  });

  it('stops after a window whose result says cancelled', async () => {
    const pending = deferSyncRuns();
    const { result } = await mountStores();
    const windows = [
      { fromDate: null, toDate: '2024-03-05T00:00:00.000Z' },
      { fromDate: '2024-03-15T00:00:00.000Z', toDate: null },
    ];
    act(() => void result.current.run.runSync('/b/1', SELECTION, 'forward', windows));
    await flush();
    pending[0].answer({ value: results.cancelled });
    await flush();
    expect(pending).toHaveLength(1);
    expect(result.current.run.summary!.imessage.error).toBe('Cancelled ');
  });

  it('ignores the same call while it runs, and runs it again once it has ended', async () => {
    const pending = deferSyncRuns();
    const { result } = await mountStores();
    act(() => {
      void result.current.run.runSync('/b/1', SELECTION, 'forward');
      void result.current.run.runSync('/b/1', SELECTION, 'forward');
    });
    await flush();
    expect(pending).toHaveLength(1);
    pending[0].answer({ value: results.clean });
    await flush();
    act(() => void result.current.run.runSync('/b/1', SELECTION, 'forward'));
    await flush();
    expect(pending).toHaveLength(2);
  });

  it("runs this Mac's Messages forward and shows its result as iMessage", async () => {
    const pending = deferSyncRuns();
    const { result } = await mountStores();
    act(() => void result.current.run.runSync('mac://messages', { ...SELECTION, whatsapp: false }, 'backfill'));
    expect(result.current.run.message).toBe('Starting sync…');
    await flush();
    expect(pending[0].args.mode).toBe('forward');
    expect(pending[0].args.selection).toMatchObject({ imessage: false, macMessages: true, whatsapp: false });
    const mac = copy(results.nothing as SourceResults);
    mac.macMessages = { ...mac.imessage, attempted: true, success: true, messagesSynced: 7, messagesNew: 7 };
    pending[0].answer({ value: mac });
    await flush();
    expect(result.current.run.summary!.imessage).toMatchObject({ attempted: true, success: true, messagesSynced: 7 });
  });

  it('says a backfill is starting, and sends no Mac flag for a backup folder', async () => {
    const pending = deferSyncRuns();
    const { result } = await mountStores();
    act(() => void result.current.run.runSync('/b/1', { ...SELECTION, macMessages: true }, 'backfill'));
    expect(result.current.run.message).toBe('Starting historical backfill…');
    await flush();
    expect(pending[0].args.mode).toBe('backfill');
    expect(pending[0].args.selection).not.toHaveProperty('macMessages');
  });

  it.each([
    ['a plain-text rejection', { text: 'Command sync_all_sources not allowed' }, 'Could not run sync.'],
    ["the core's error", { appError: { kind: 'Internal', message: 'store locked' } }, 'store locked'],
  ])('turns %s into the error and clears the stage', async (_name, reply, text) => {
    bridge.reply('sync_all_sources', reply as MockReply);
    const { result } = await mountStores();
    await act(() => result.current.run.runSync('/b/1', SELECTION, 'forward'));
    expect(result.current.run).toMatchObject({ error: text, stage: null, currentSource: null, summary: null });
    expect(vi.mocked(console.warn).mock.calls.some((c) => c[0] === 'sync_all_sources invoke rejected')).toBe(true);
  });

  it('skips an empty backup path without any change', async () => {
    bridge.reply('sync_all_sources', { value: results.clean });
    const { result } = await mountStores();
    await act(() => result.current.run.runSync('', SELECTION, 'forward'));
    expect(bridge.callsOf('sync_all_sources')).toHaveLength(0);
    expect(result.current.run.stage).toBeNull();
  });

  it('resumes after a network loss with only the unfinished sources, carrying the finished ones', async () => {
    const pending = deferSyncRuns();
    const { result } = await mountStores();
    const selection = { ...SELECTION, gallery: true };
    act(() => void result.current.run.runSync('/b/1', selection, 'forward'));
    await flush();
    play('networkLost');
    emit('gallery-item-batch', { totalAssets: 40, uploadedAssets: 25, lastBatchAssetIds: [] });
    expect(result.current.run.networkLost).toEqual({ source: 'whatsapp', consecutiveTransportFailures: 1, threshold: 1 });
    // A gallery run cut off by the network reports its failure with the photos the service confirmed.
    const interrupted = copy(results.whatsappNetwork as SourceResults);
    interrupted.gallery = {
      ...interrupted.gallery,
      attempted: true,
      error: 'Network lost',
      errorKind: 'network',
      mediaSynced: 25,
      mediaNew: 25,
      mediaUploaded: 25,
    };
    pending[0].answer({ value: interrupted });
    await flush();

    act(() => void result.current.run.retryAfterNetworkLost());
    await flush();
    expect(pending).toHaveLength(2);
    expect(pending[1].args.selection).toMatchObject({ imessage: false, whatsapp: true, gallery: true });
    expect(result.current.run).toMatchObject({ carriedSources: ['imessage'], networkLost: null, stage: 'starting' });
    const resumed = copy(results.clean as SourceResults);
    resumed.imessage = copy(results.nothing as SourceResults).imessage;
    resumed.gallery = { ...resumed.gallery, mediaSynced: 15, mediaNew: 15, mediaUploaded: 15 };
    pending[1].answer({ value: resumed });
    await flush();
    const summary = result.current.run.summary!;
    expect(summary.imessage).toEqual(results.whatsappNetwork.imessage);
    expect(summary.whatsapp).toMatchObject({ success: true, error: null, messagesSynced: 52 });
    expect(summary.gallery).toMatchObject({ success: true, error: null, mediaSynced: 40, mediaNew: 40, mediaUploaded: 40 });
  });

  it('waits for the interrupted run to answer before it resumes, and does nothing without a run', async () => {
    const pending = deferSyncRuns();
    const { result } = await mountStores();
    await act(() => result.current.run.retryAfterNetworkLost());
    expect(pending).toHaveLength(0);
    expect(vi.mocked(console.warn).mock.calls.some((c) => c[0] === 'retryAfterNetworkLost: no prior run inputs to replay')).toBe(true);
    act(() => void result.current.run.runSync('/b/1', SELECTION, 'forward'));
    await flush();
    emit('network-lost', { source: 'whatsapp', consecutiveTransportFailures: 1, threshold: 1 });
    act(() => void result.current.run.retryAfterNetworkLost());
    await flush();
    expect(pending).toHaveLength(1);
    pending[0].answer({ value: results.whatsappNetwork });
    await flush();
    expect(pending).toHaveLength(2);
    expect(pending[1].args.selection).toMatchObject({ imessage: false, whatsapp: true });
    expect(result.current.run.carriedSources).toEqual(['imessage']);
  });

  it('replays the same inputs when the interrupted run brought no results', async () => {
    const pending = deferSyncRuns();
    const { result } = await mountStores();
    act(() => void result.current.run.runSync('/b/1', SELECTION, 'forward'));
    await flush();
    pending[0].answer({ text: 'bridge gone' });
    await flush();
    act(() => void result.current.run.retryAfterNetworkLost());
    await flush();
    expect(pending).toHaveLength(2);
    expect(pending[1].args).toEqual(pending[0].args);
  });

  it('clears the loss and runs nothing when every selected source had finished', async () => {
    const pending = deferSyncRuns();
    const { result } = await mountStores();
    act(() => void result.current.run.runSync('/b/1', SELECTION, 'forward'));
    await flush();
    emit('network-lost', { source: 'imessage', consecutiveTransportFailures: 3, threshold: 3 });
    pending[0].answer({ value: results.clean });
    await flush();
    await act(() => result.current.run.retryAfterNetworkLost());
    expect(pending).toHaveLength(1);
    expect(result.current.run.networkLost).toBeNull();
  });
});
