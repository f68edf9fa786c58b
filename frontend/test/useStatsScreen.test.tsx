import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { act, cleanup, waitFor } from '@testing-library/react';
import { useEffect } from 'react';
import { installMockBridge, type MockHandler } from './mockBridge';
import { currentPath, renderScreen } from './screenHarness';
import { quietConsole } from './quietConsole';
import { ALL_SOURCES, NOT_RUN, RAN } from './syncHarness';
import { ROUTES } from '../src/state/routes';
import { useStatsScreen, type StatsScreenState } from '../src/screens/stats/useStatsScreen';
import { SyncStoresProvider } from '../src/state/sync/SyncStores';
import { useOrchestrator } from '../src/state/sync/OrchestratorContext';

// The hook's latest result, kept by the probe.
const seen: { latest: StatsScreenState | null } = { latest: null };

function Probe({ run }: { run: boolean }) {
  const { runSync } = useOrchestrator();
  useEffect(() => {
    if (run) void runSync('/b/phone', ALL_SOURCES, 'forward');
  }, [runSync, run]);
  const value = useStatsScreen();
  useEffect(() => {
    seen.latest = value;
  });
  return null;
}

async function mount(result: Record<string, unknown> | null, galleryStats: MockHandler) {
  const bridge = installMockBridge({
    log_from_frontend: { value: null },
    get_gallery_stats: galleryStats,
    ...(result ? { sync_all_sources: { value: result } } : {}),
  });
  renderScreen(
    '/stats',
    <SyncStoresProvider>
      <Probe run={result !== null} />
    </SyncStoresProvider>,
  );
  if (result) await waitFor(() => expect(bridge.callsOf('sync_all_sources')).toHaveLength(1));
  await act(async () => {});
  return bridge;
}

const stats = (syncedCount: number) => ({ value: { syncedCount, failedCount: 0, lastSyncedAt: null, topFailureReasons: [] } });

beforeEach(() => {
  quietConsole();
  seen.latest = null;
});

afterEach(() => {
  cleanup();
});

describe('useStatsScreen', () => {
  it('before any run there are no cards and nothing to note', async () => {
    await mount(null, stats(0));
    expect(seen.latest!.cards).toEqual([]);
    expect(seen.latest!.notices).toEqual([]);
  });

  it('a gallery result without counts takes the count the core reports', async () => {
    const gallery: Record<string, unknown> = { ...RAN };
    delete gallery.mediaNew;
    await mount({ imessage: NOT_RUN, whatsapp: NOT_RUN, gallery, macMessages: null }, stats(23));
    await waitFor(() => expect(seen.latest!.cards.map((c) => c.figures)).toEqual([{ photos: 23 }]));
    expect(seen.latest!.verdict).toBe('done');
  });

  it('a refused gallery count still leaves a usable screen', async () => {
    const gallery: Record<string, unknown> = { ...RAN };
    delete gallery.mediaNew;
    await mount(
      { imessage: NOT_RUN, whatsapp: NOT_RUN, gallery, macMessages: null },
      { appError: { kind: 'internal', message: 'core gone' } },
    );
    await waitFor(() => expect(seen.latest!.cards).toHaveLength(1));
    expect(seen.latest!.cards[0].figures).toEqual({ photos: 0 });
  });

  it('a failed source gives the failed verdict, and View Chats goes to the chat picker', async () => {
    await mount(
      { imessage: { ...RAN, success: false, error: 'network down' }, whatsapp: NOT_RUN, gallery: NOT_RUN, macMessages: null },
      stats(0),
    );
    await waitFor(() => expect(seen.latest!.verdict).toBe('failed'));
    act(() => seen.latest!.viewChats());
    expect(currentPath()).toBe(ROUTES.SELECTIVE);
  });
});
