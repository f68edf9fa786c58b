import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { useEffect } from 'react';
import { installMockBridge, type MockBridge, type MockHandler } from './mockBridge';
import { currentPath, renderScreen } from './screenHarness';
import { quietConsole } from './quietConsole';
import { ALL_SOURCES, NOT_RUN, RAN } from './syncHarness';
import { StatsScreen } from '../src/screens/stats/StatsScreen';
import { SyncStoresProvider } from '../src/state/sync/SyncStores';
import { useOrchestrator } from '../src/state/sync/OrchestratorContext';

let bridge: MockBridge | undefined;

type Result = Record<string, unknown>;
const results = (r: { imessage?: Result; whatsapp?: Result; gallery?: Result }) => ({
  imessage: r.imessage ? { ...RAN, ...r.imessage } : NOT_RUN,
  whatsapp: r.whatsapp ? { ...RAN, ...r.whatsapp } : NOT_RUN,
  gallery: r.gallery ? { ...RAN, ...r.gallery } : NOT_RUN,
  macMessages: null,
});

function RunOnce({ backupPath }: { backupPath: string }) {
  const { runSync } = useOrchestrator();
  useEffect(() => {
    void runSync(backupPath, ALL_SOURCES, 'forward');
  }, [runSync, backupPath]);
  return null;
}

async function showStats(run: ReturnType<typeof results> | null, handlers: Record<string, MockHandler> = {}, backupPath = '/b/phone') {
  bridge = installMockBridge({
    log_from_frontend: { value: null },
    get_gallery_stats: { value: { syncedCount: 0, failedCount: 0, lastSyncedAt: null, topFailureReasons: [] } },
    ...(run ? { sync_all_sources: { value: run } } : {}),
    ...handlers,
  });
  renderScreen(
    '/stats',
    <SyncStoresProvider>
      {run && <RunOnce backupPath={backupPath} />}
      <StatsScreen />
    </SyncStoresProvider>,
  );
  if (run) await waitFor(() => expect(bridge!.callsOf('sync_all_sources')).toHaveLength(1));
  await act(async () => {});
  return bridge;
}

const line = () => screen.getByTestId('stats-line').textContent;
const notices = () =>
  screen.queryAllByTestId('stats-notice').map((n) => n.firstElementChild!.nextElementSibling!.firstElementChild!.textContent);
const figure = (card: string, label: string) => within(screen.getByTestId(`card-${card}`)).getByTestId(`figure-${label}`).textContent;

beforeEach(() => {
  quietConsole();
});

afterEach(() => {
  cleanup();
  bridge?.uninstall();
  bridge = undefined;
  sessionStorage.clear();
  localStorage.clear();
  vi.restoreAllMocks();
});

describe('stats screen', () => {
  it('WhatsApp with media left to retry: one partial card and its notice', async () => {
    await showStats(
      results({
        whatsapp: {
          messagesSynced: 40,
          mediaSynced: 10,
          mediaUnresolved: 2,
          mediaPendingRetry: 3,
          chatsSynced: 4,
          messagesNew: 40,
          mediaNew: 10,
        },
      }),
    );
    expect(await screen.findByText('Sync partly finished')).toBeTruthy();
    expect(screen.queryAllByTestId(/^card-/)).toHaveLength(1);
    expect([figure('whatsapp', 'Messages'), figure('whatsapp', 'Chats'), figure('whatsapp', 'Media files')]).toEqual(['40', '4', '5']);
    const card = screen.getByTestId('card-whatsapp');
    expect(within(card).getByText("Didn't finish — check the sync screen")).toBeTruthy();
    expect(within(card).getByText('Didn’t finish', { exact: false }).textContent).toBe(' Didn’t finish');
    expect(screen.getByText('Needs attention').className).toBe('qm-chip qm-chip-gold');
    expect(line()).toBe('45 items quilled. The cards below show what didn’t finish.');
    expect(notices()).toEqual(["WhatsApp — 3 files couldn't be attached yet."]);
    expect(
      screen.getByText(
        "These 3 files were sent to our servers, but the upload didn't fully complete — so no file link could be saved for them this time. We've kept them on your computer and will try again automatically the next time you sync.",
      ),
    ).toBeTruthy();
    expect(screen.getByTestId('stats-cards').style.maxWidth).toBe('440px');
  });

  it('iMessage alone, clean: the done verdict', async () => {
    await showStats(results({ imessage: { messagesSynced: 1, messagesNew: 1, mediaUploaded: 0 } }));
    expect(await screen.findByText('Archive complete')).toBeTruthy();
    expect(screen.getByText('All set').className).toBe('qm-chip');
    expect(line()).toBe('1 item quilled. Take a moment — they’re all yours.');
    expect(screen.getByText('Quilled into your archive')).toBeTruthy();
    expect(screen.queryByTestId('stats-notices')).toBeNull();
  });

  it('a clean run carried on from an earlier one says per source what was already safe and what could not be read', async () => {
    await showStats(
      results({
        imessage: { messagesSynced: 40, messagesNew: 40, mediaUploaded: 2, alreadySent: 10000, messagesUnreadable: 3 },
        gallery: { mediaNew: 5, mediaUploaded: 5, alreadySent: 1 },
      }),
    );
    expect(screen.getByTestId('notes-imessage').textContent).toBe(
      'continuing: 10,000 already sent · 3 messages could not be read from the backup',
    );
    expect(screen.getByTestId('notes-gallery').textContent).toBe('continuing: 1 already sent');
    expect(screen.queryByTestId('notes-whatsapp')).toBeNull();
  });

  it('the gallery alone failed with nothing new: the failed verdict', async () => {
    await showStats(results({ gallery: { success: false, error: 'network down', mediaNew: 0 } }));
    expect(await screen.findByText("Sync didn't finish")).toBeTruthy();
    expect(line()).toBe('Nothing new was quilled this time. Check the card below, then try again.');
    expect(screen.getByText("Didn't finish").className).toBe('qm-chip qm-chip-mauve');
  });

  it('a gallery result without its counts falls back to the gallery statistics', async () => {
    const run = results({ gallery: {} });
    delete (run.gallery as Partial<typeof RAN>).mediaNew;
    const b = await showStats(run, {
      get_gallery_stats: { value: { syncedCount: 17, failedCount: 0, lastSyncedAt: null, topFailureReasons: [] } },
    });
    await waitFor(() => expect(figure('gallery', 'Photos synced')).toBe('17'));
    expect(b.callsOf('get_gallery_stats').length).toBeGreaterThanOrEqual(1);
  });

  it('a failing gallery statistics call is logged and the figure ends at 0', async () => {
    const run = results({ gallery: {} });
    delete (run.gallery as Partial<typeof RAN>).mediaNew;
    const b = await showStats(run, {
      get_gallery_stats: { appError: { kind: 'Internal', code: 'internal.unspecified', message: 'job failed' } },
    });
    expect(figure('gallery', 'Photos synced')).toBe('0');
    const warn = b.callsOf('log_from_frontend').find((c) => c.args.message === 'get_gallery_stats failed');
    expect(warn?.args).toMatchObject({ level: 'warn', target: 'frontend::stats', fields: { page: 'Stats' } });
  });

  const noticeCases: [string, ReturnType<typeof results>, string, string][] = [
    [
      'history floor',
      results({ imessage: { historyFloorChats: 2, historyFloor: '2023-11-02T12:00:00Z', messagesNew: 1 } }),
      '/b/phone',
      "This Mac doesn't have your older messages (before November 2, 2023) in 2 chats.",
    ],
    [
      'photos not in the backup',
      results({ imessage: { photosNotInBackup: 1 } }),
      '/b/phone',
      "1 photo couldn't be added from this backup.",
    ],
    [
      'photos still in iCloud on a Mac',
      results({ imessage: { mediaUnresolved: 4 } }),
      'mac://messages',
      '4 photos are still in iCloud, not on this Mac.',
    ],
    [
      'a gallery photo in iCloud',
      results({ gallery: { mediaUnresolved: 1 } }),
      '/b/phone',
      "1 photo lives in iCloud — we couldn't reach them.",
    ],
    ['gallery photos to retry', results({ gallery: { mediaPendingRetry: 4 } }), '/b/phone', "4 photos couldn't be sent this time."],
    [
      'a duplicate photo',
      results({ gallery: { mediaDuplicateContent: 1 } }),
      '/b/phone',
      '1 photo is a duplicate of other in your library.',
    ],
  ];
  it.each(noticeCases)('notice: %s', async (_name, run, backupPath, title) => {
    sessionStorage.setItem('quillmere:backupComplete:v1', JSON.stringify({ backupPath, udid: 'x', durationSec: 0 }));
    await showStats(run, {}, backupPath);
    await screen.findByTestId('stats-notice');
    expect(notices()).toEqual([title]);
  });

  it('three notices: the first open, the others under "Things to know (2)"', async () => {
    await showStats(results({ imessage: { mediaPendingRetry: 1 }, gallery: { mediaPendingRetry: 2, mediaDuplicateContent: 3 } }));
    await screen.findAllByTestId('stats-notice');
    expect(notices()).toEqual([
      "iMessage — 1 file couldn't be attached yet.",
      "2 photos couldn't be sent this time.",
      '3 photos are duplicates of others in your library.',
    ]);
    const more = document.querySelector('details.qm-notice-more')!;
    expect(more.querySelector('summary')!.textContent).toContain('Things to know (2)');
    expect(more.querySelectorAll('[data-testid="stats-notice"]')).toHaveLength(2);
  });

  it('no finished run and no phase: no card, the done verdict with its quiet line; "View Chats" leads to the picker', async () => {
    await showStats(null);
    expect(screen.getByText('Archive complete')).toBeTruthy();
    expect(line()).toBe('Take a moment — your data is all yours.');
    expect(screen.queryByTestId('stats-cards')).toBeNull();
    const button = screen.getByRole('button', { name: 'View Chats' });
    expect(button.getAttribute('data-tour')).toBe('stats-view-chats');
    fireEvent.click(button);
    expect(currentPath()).toBe('/selective-chats');
  });

  it('restored while a run goes on: the live tallies fill the cards', async () => {
    sessionStorage.setItem(
      'quillmere:syncState:v1',
      JSON.stringify({
        im: {
          phase: 'uploading_messages',
          done: 2,
          total: 9,
          phaseText: '',
          error: null,
          summary: { messages: 12, chats: 3, media: 2 },
          seenChatIds: [],
        },
        gallery: { phase: 'uploading_batches', done: 1, total: 4, phaseText: '', error: null, summary: { photos: 6 } },
      }),
    );
    await showStats(null);
    expect([figure('imessage', 'Messages'), figure('imessage', 'Chats'), figure('imessage', 'Media files')]).toEqual(['12', '3', '2']);
    expect(figure('gallery', 'Photos synced')).toBe('6');
    expect(line()).toBe('20 items quilled. Take a moment — they’re all yours.');
    expect(screen.getByTestId('stats-cards').getAttribute('data-tour')).toBe('stats-summary');
  });

  it('the gallery statistics are asked again on every gallery phase change', async () => {
    const b = await showStats(null);
    await waitFor(() => expect(b.callsOf('plugin:event|listen').some((c) => c.args.event === 'gallery-progress')).toBe(true));
    expect(b.callsOf('get_gallery_stats')).toHaveLength(1);
    await act(async () => b.emit('gallery-progress', { phase: 'reading_library', done: 0, total: 0, phaseText: 'Reading' }));
    await act(async () => b.emit('gallery-progress', { phase: 'reading_library', done: 1, total: 9, phaseText: 'Reading' }));
    await act(async () => b.emit('gallery-progress', { phase: 'uploading_batches', done: 1, total: 9, phaseText: 'Uploading' }));
    expect(b.callsOf('get_gallery_stats')).toHaveLength(3);
    expect(screen.getByTestId('card-gallery')).toBeTruthy();
  });
});
