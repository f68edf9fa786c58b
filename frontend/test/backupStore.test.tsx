import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, renderHook, waitFor } from '@testing-library/react';
import type { ReactNode } from 'react';
import { installMockBridge, type MockBridge } from './mockBridge';
import { BACKUP_COMPLETE_KEY, BackupProvider, useBackup } from '../src/state/backup/BackupContext';
import { useDevicePolling } from '../src/state/backup/useDevicePolling';
import { quietConsole } from './quietConsole';

let bridge: MockBridge;

function wrapper({ children }: { children: ReactNode }) {
  return <BackupProvider>{children}</BackupProvider>;
}

async function mountStore() {
  const view = renderHook(() => useBackup(), { wrapper });
  // The four listeners are attached asynchronously.
  await waitFor(() => expect(bridge.callsOf('plugin:event|listen')).toHaveLength(4));
  return view;
}

beforeEach(() => {
  sessionStorage.clear();
  quietConsole();
  bridge = installMockBridge({ log_from_frontend: { value: null }, start_device_polling: { value: null } });
});

afterEach(() => {
  cleanup();
  bridge.uninstall();
  vi.restoreAllMocks();
});

describe('backup store', () => {
  it('attaches its listeners in order', async () => {
    await mountStore();
    expect(bridge.callsOf('plugin:event|listen').map((c) => c.args.event)).toEqual([
      'backup-progress',
      'backup-reconnecting',
      'backup-complete',
      'backup-error',
    ]);
  });

  it('keeps a reconnect notice through percent 0 and clears it above 0', async () => {
    const { result } = await mountStore();
    act(() => bridge.emit('backup-reconnecting', { attempt: 1, maxAttempts: 3, errorCode: 'DeviceDisconnectedOrTimeout' }));
    act(() => bridge.emit('backup-progress', { phase: 'in_progress', percent: 0, mode: 'incremental' }));
    expect(result.current.reconnecting).toEqual({ attempt: 1, maxAttempts: 3, errorCode: 'DeviceDisconnectedOrTimeout' });
    act(() => bridge.emit('backup-progress', { phase: 'in_progress', percent: 0.5, mode: 'incremental' }));
    expect(result.current.reconnecting).toBeNull();
    expect(result.current.progress?.percent).toBe(0.5);
  });

  it('marks a cancelled phase as a retryable cancel until the core reports its own error', async () => {
    const { result } = await mountStore();
    act(() => bridge.emit('backup-progress', { phase: 'cancelled', percent: 12, mode: 'full' }));
    expect(result.current.error).toEqual({ errorCode: 'Cancelled', detail: 'Cancelled by user.', isRetryable: true });
    act(() => bridge.emit('backup-error', { errorCode: 'Cancelled', detail: 'Cancelled by user', isRetryable: false }));
    expect(result.current.error).toEqual({ errorCode: 'Cancelled', detail: 'Cancelled by user', isRetryable: false });
  });

  it('keeps a finished backup in session storage for the next provider', async () => {
    const first = await mountStore();
    const done = { backupPath: '/b/00008030', durationSec: 41, udid: '00008030' };
    act(() => bridge.emit('backup-complete', done));
    expect(JSON.parse(sessionStorage.getItem(BACKUP_COMPLETE_KEY)!)).toEqual(done);
    first.unmount();
    const second = renderHook(() => useBackup(), { wrapper });
    expect(second.result.current.complete).toEqual(done);
  });

  it.each([['{"backupPath":7}'], ['not json'], ['{"backupPath":""}'], ['null'], ['{"udid":"x"}']])(
    'ignores the stored value %s',
    (stored) => {
      sessionStorage.setItem(BACKUP_COMPLETE_KEY, stored);
      const { result } = renderHook(() => useBackup(), { wrapper });
      expect(result.current.complete).toBeNull();
    },
  );

  it('wipes events that arrive before the start is answered', async () => {
    let answer: (v: unknown) => void = () => {};
    const { result } = await mountStore();
    // A hand-rolled bridge answer, so the test decides when the core accepts.
    const original = window.__QUILLMERE__!;
    window.__QUILLMERE__ = {
      ...original,
      invoke: (cmd, args) => (cmd === 'start_backup' ? new Promise((resolve) => (answer = resolve)) : original.invoke(cmd, args)),
    };
    sessionStorage.setItem(BACKUP_COMPLETE_KEY, JSON.stringify({ backupPath: '/old', udid: 'u', durationSec: 1 }));
    let started!: Promise<void>;
    act(() => {
      started = result.current.start('00008030-001');
    });
    expect(result.current.starting).toBe(true);
    act(() => bridge.emit('backup-progress', { phase: 'starting', percent: 3, mode: 'full' }));
    act(() => bridge.emit('backup-error', { errorCode: 'Unknown', detail: 'stale', isRetryable: false }));
    expect(result.current.progress?.percent).toBe(3);
    await act(async () => {
      answer(null);
      await started;
    });
    expect(result.current).toMatchObject({ progress: null, error: null, complete: null, starting: false });
    expect(sessionStorage.getItem(BACKUP_COMPLETE_KEY)).toBeNull();
  });

  it('passes a refused start on and leaves the state alone', async () => {
    const refusal = { kind: 'Device', code: 'device.sidecar', message: 'backup already in progress' };
    bridge.reply('start_backup', { appError: refusal });
    const { result } = await mountStore();
    act(() => bridge.emit('backup-progress', { phase: 'in_progress', percent: 30, mode: 'full' }));
    let caught: unknown;
    await act(async () => {
      await result.current.start('00008030-001', { full: true }).catch((e: unknown) => (caught = e));
    });
    expect(caught).toEqual(refusal);
    expect(bridge.callsOf('start_backup')[0].args).toEqual({ udid: '00008030-001', full: true });
    expect(result.current.progress?.percent).toBe(30);
    expect(result.current.starting).toBe(false);
  });

  it('starts incremental by default, cancels without throwing, and marks a picked folder', async () => {
    bridge.reply('start_backup', { value: null });
    bridge.reply('cancel_backup', { text: 'no backup in progress' });
    const { result } = await mountStore();
    await act(() => result.current.start('abc'));
    expect(bridge.callsOf('start_backup')[0].args).toEqual({ udid: 'abc', full: false });
    await act(() => result.current.cancel());
    expect(bridge.callsOf('log_from_frontend').map((c) => c.args.message)).toContain('cancel_backup failed');
    act(() => result.current.useExistingBackup('/picked'));
    expect(result.current.complete).toEqual({ backupPath: '/picked', udid: 'existing-backup', durationSec: 0 });
  });

  it('detaches a listener whose attachment completes after the store went away', async () => {
    const { unmount } = renderHook(() => useBackup(), { wrapper });
    unmount();
    await waitFor(() => expect(bridge.callsOf('plugin:event|unlisten')).toHaveLength(4));
  });

  it('throws when read outside its provider', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(() => renderHook(() => useBackup())).toThrow(/BackupProvider/);
  });
});

describe('device watch', () => {
  it('listens, then starts polling, and follows each status', async () => {
    const { result } = renderHook(() => useDevicePolling());
    await waitFor(() => expect(bridge.callsOf('start_device_polling')).toHaveLength(1));
    const order = bridge.calls.map((c) => c.cmd).filter((c) => c !== 'log_from_frontend');
    expect(order).toEqual(['plugin:event|listen', 'start_device_polling']);
    const device = { udid: 'u1', name: 'Test Phone', ios: '18.1', productType: 'iPhone16,2', paired: true, willEncrypt: false };
    act(() => bridge.emit('device-status', { state: 'ready', device, errorCode: null, errorDetail: null }));
    expect(result.current.device).toEqual(device);
    expect(result.current.status?.state).toBe('ready');
  });

  it('logs a failed start and never stops polling when the screen goes', async () => {
    bridge.reply('start_device_polling', { text: 'no sidecar' });
    const { result, unmount } = renderHook(() => useDevicePolling());
    await waitFor(() =>
      expect(bridge.callsOf('log_from_frontend').map((c) => c.args.message)).toContain('useDevicePolling failed to start'),
    );
    expect(result.current).toEqual({ status: null, device: null, errorCode: null });
    unmount();
    await waitFor(() => expect(bridge.callsOf('plugin:event|unlisten')).toHaveLength(1));
    expect(bridge.callsOf('stop_device_polling')).toHaveLength(0);
  });

  it('two screens each attach their own listener and each start polling', async () => {
    renderHook(() => [useDevicePolling(), useDevicePolling()]);
    await waitFor(() => expect(bridge.callsOf('start_device_polling')).toHaveLength(2));
  });
});
