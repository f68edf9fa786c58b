import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { act, cleanup, renderHook, waitFor } from '@testing-library/react';
import { MemoryRouter } from 'react-router';
import type { ReactNode } from 'react';
import { installMockBridge, type MockBridge, type MockHandler } from './mockBridge';
import { quietConsole } from './quietConsole';
import BACKUPS from './fixtures/existing-backups.json';
import { useSettingsState } from '../src/app/layout/useSettingsState';
import { ToastProvider } from '../src/ui/ToastService';
import { BackupProvider } from '../src/state/backup/BackupContext';

let bridge: MockBridge | undefined;

function wrapper({ children }: { children: ReactNode }) {
  return (
    <BackupProvider>
      <ToastProvider>
        <MemoryRouter>{children}</MemoryRouter>
      </ToastProvider>
    </BackupProvider>
  );
}

function settings(handlers: Record<string, MockHandler> = {}) {
  bridge = installMockBridge({
    log_from_frontend: { value: null },
    get_backup_dir: { value: '/home/ada/Quillmere' },
    list_existing_backups: { value: BACKUPS.two },
    ...handlers,
  });
  let closed = 0;
  const hook = renderHook(() => useSettingsState(true, () => (closed += 1)), { wrapper });
  return { hook, closed: () => closed };
}

beforeEach(() => quietConsole());
afterEach(() => {
  cleanup();
  bridge?.uninstall();
  bridge = undefined;
});

describe('useSettingsState', () => {
  it('loads the folder and the copies before the dialog is shown', async () => {
    const { hook } = settings();
    await waitFor(() => expect(hook.result.current.copiesLoading).toBe(false));
    expect(hook.result.current.folder).toBe('/home/ada/Quillmere');
    expect(hook.result.current.copies).toHaveLength(BACKUPS.two.length);
    expect(hook.result.current.copiesError).toBeNull();
  });

  it('a copy that no longer validates keeps the dialog open and reloads the list', async () => {
    const { hook, closed } = settings({ validate_existing_backup: { appError: { kind: 'backup', message: 'gone' } } });
    await waitFor(() => expect(hook.result.current.copies).toHaveLength(BACKUPS.two.length));
    const before = bridge!.callsOf('list_existing_backups').length;
    await act(() => hook.result.current.openCopy(hook.result.current.copies[0]));
    expect(closed()).toBe(0);
    expect(hook.result.current.busy).toBeNull();
    await waitFor(() => expect(bridge!.callsOf('list_existing_backups').length).toBeGreaterThan(before));
  });

  it('a failing folder change shows its text without the command prefix and keeps the old folder', async () => {
    const { hook } = settings({ set_backup_dir: { appError: { kind: 'io', message: 'backup_dir: not writable' } } });
    await waitFor(() => expect(hook.result.current.folder).toBe('/home/ada/Quillmere'));
    await act(() => hook.result.current.restoreDefault());
    expect(hook.result.current.folder).toBe('/home/ada/Quillmere');
    expect(hook.result.current.folderError).not.toBeNull();
    expect(hook.result.current.folderError).not.toMatch(/^backup_dir:/);
    expect(hook.result.current.saving).toBe(false);
  });
});
