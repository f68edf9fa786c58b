import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { act, cleanup, waitFor } from '@testing-library/react';
import { useEffect } from 'react';
import { installMockBridge, type MockBridge, type MockHandler } from './mockBridge';
import { currentPath, renderScreen } from './screenHarness';
import { quietConsole } from './quietConsole';
import RUNS from './fixtures/sync-runs.json';
import BACKUPS from './fixtures/existing-backups.json';
import { ROUTES } from '../src/state/routes';
import { useSyncHistory, type SyncHistory } from '../src/screens/history/useSyncHistory';

let bridge: MockBridge | undefined;
// The hook's latest result, kept by the probe.
const seen: { latest: SyncHistory | null } = { latest: null };

function Probe() {
  const value = useSyncHistory();
  useEffect(() => {
    seen.latest = value;
  });
  return null;
}

function mount(runs: MockHandler, handlers: Record<string, MockHandler> = {}, state: unknown = null) {
  bridge = installMockBridge({
    log_from_frontend: { value: null },
    list_sync_runs: runs,
    list_existing_backups: { value: [] },
    ...handlers,
  });
  renderScreen('/sync-history', <Probe />, state);
  return bridge;
}

beforeEach(() => {
  quietConsole();
  seen.latest = null;
});

afterEach(() => {
  cleanup();
  bridge?.uninstall();
  bridge = undefined;
  localStorage.clear();
  sessionStorage.clear();
});

describe('useSyncHistory', () => {
  it('loads the runs as views, newest first, and the newest backup', async () => {
    mount({ value: RUNS.mixed }, { list_existing_backups: { value: BACKUPS.two } });
    await waitFor(() => expect(seen.latest!.records).toHaveLength(RUNS.mixed.length));
    expect(seen.latest!.runs.map((r) => r.id)).toEqual(RUNS.mixed.map((r) => r.runId));
    await waitFor(() => expect(seen.latest!.newest?.backupPath).toBe(BACKUPS.two[0].backupPath));
    expect(seen.latest!.redirecting).toBe(false);
    expect(localStorage.getItem('qm_has_sync_data')).toBe('1');
  });

  it('arriving as home with no runs: redirects to discovery', async () => {
    mount({ value: [] });
    await waitFor(() => expect(currentPath()).toBe(ROUTES.DISCOVERY));
  });

  it('a load failure keeps the core message', async () => {
    mount({ appError: { kind: 'Database', code: 'database.unspecified', message: 'disk I/O error' } });
    await waitFor(() => expect(seen.latest!.error).toBe('disk I/O error'));
    expect(seen.latest!.records).toBeNull();
  });

  it.each([
    ['a valid backup opens the chat picker', { value: null }, ROUTES.SELECTIVE, true],
    ['a backup that no longer validates is forgotten', BACKUPS.notABackup as MockHandler, '/sync-history', false],
  ])('%s', async (_name, validate, path, kept) => {
    const b = mount({ value: RUNS.one }, { list_existing_backups: { value: BACKUPS.two }, validate_existing_backup: validate });
    await waitFor(() => expect(seen.latest!.newest).not.toBeNull());
    await act(async () => seen.latest!.openNewest());
    expect(b.callsOf('validate_existing_backup')[0].args).toEqual({ backupPath: BACKUPS.two[0].backupPath });
    expect(currentPath()).toBe(path);
    if (!kept) {
      expect(seen.latest!.newest).toBeNull();
      expect(seen.latest!.opening).toBe(false);
    }
  });
});
