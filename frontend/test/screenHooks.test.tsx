import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup } from '@testing-library/react';
import { installMockBridge, type MockBridge } from './mockBridge';
import { currentPath, LINUX_UA, renderScreen } from './screenHarness';
import fixtures from './fixtures/device-status.json';
import { quietConsole } from './quietConsole';
import { useDeviceScreen } from '../src/screens/device/useDeviceScreen';
import { useEncryptionPassword, WRONG_PASSWORD_TEXT } from '../src/screens/device/useEncryptionPassword';
import { useConnectingScreen } from '../src/screens/connecting/useConnectingScreen';
import { resetAutoOpenForTests, useDiscoveryScreen } from '../src/screens/discovery/useDiscoveryScreen';

const GiB = 1024 ** 3;
let bridge: MockBridge;

// Renders a hook inside the app's providers and keeps its latest result.
function probe<T>(path: string, useHook: () => T): { current: T } {
  const seen = {} as { current: T };
  function Probe() {
    seen.current = useHook();
    return null;
  }
  renderScreen(path, <Probe />);
  return seen;
}

const settle = () => act(() => vi.advanceTimersByTimeAsync(0));
const status = (state: string, device: Record<string, unknown> | null = fixtures.phone) =>
  act(() => bridge.emit('device-status', { state, device, errorCode: null, errorDetail: null }));

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue(LINUX_UA);
  quietConsole();
  resetAutoOpenForTests();
  bridge = installMockBridge({
    log_from_frontend: { value: null },
    start_device_polling: { value: null },
    validate_pair: { value: { valid: true } },
    get_backup_dir: { value: '/home/ada/Quillmere' },
    validate_existing_backup: { appError: { kind: 'Parse', code: 'parse.unspecified', message: 'no Manifest.db' } },
    check_disk_space: { value: { freeBytes: 100 * GiB, totalBytes: 500 * GiB } },
    start_backup: { value: null },
    check_env: { value: { usbmuxdReachable: true, appleDriverInstalled: true } },
    count_pending_failed_attachments: { value: 0 },
    list_existing_backups: { value: [] },
  });
});

afterEach(() => {
  cleanup();
  bridge.uninstall();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('useDeviceScreen', () => {
  it('warns before the backup when the computer has less free space than the phone holds', async () => {
    bridge.reply('check_disk_space', { value: { freeBytes: 2 * GiB, totalBytes: 500 * GiB } });
    const screen = probe('/device', useDeviceScreen);
    await settle();
    await status('ready', { ...fixtures.phone, deviceTotalBytes: 128 * GiB, deviceFreeBytes: 28 * GiB });
    await settle();
    expect(screen.current.diskWarning).toMatchObject({
      requiredBytes: 100 * GiB,
      availableBytes: 2 * GiB,
      backupDir: '/home/ada/Quillmere',
    });
  });

  it('marks a ready phone with an invalid pairing record as stale and keeps the reason', async () => {
    bridge.reply('validate_pair', { value: { valid: false, reason: 'record expired' } });
    const screen = probe('/device', useDeviceScreen);
    await settle();
    await status('ready');
    await settle();
    expect([screen.current.stale, screen.current.pairReason]).toEqual([true, 'record expired']);
  });

  it('shows a refused pairing in words the user can act on', async () => {
    bridge.reply('pair_device', { appError: { kind: 'Device', code: 'device.sidecar', message: 'DeviceLocked' } });
    const screen = probe('/device', useDeviceScreen);
    await settle();
    await status('needs_pairing');
    await act(() => screen.current.pair());
    expect(screen.current.errorText).toBe('Unlock your iPhone and try again.');
    expect(screen.current.pairing).toBe(false);
  });

  it('goes back to discovery when the phone is unplugged', async () => {
    probe('/device', useDeviceScreen);
    await settle();
    await status('ready');
    await status('disconnected', null);
    expect(currentPath()).toBe('/discovery');
  });
});

describe('useEncryptionPassword', () => {
  const props = () => ({ open: true, udid: fixtures.phone.udid, onClose: vi.fn(), onSuccess: vi.fn() });

  it('clears a wrong password and says so, without handing back', async () => {
    bridge.reply('disable_encryption', { appError: { kind: 'Device', code: 'device.sidecar', message: 'The password is incorrect' } });
    const p = props();
    const prompt = probe('/device', () => useEncryptionPassword(p));
    act(() => prompt.current.setPassword('hunter2'));
    await act(() => prompt.current.submit());
    expect([prompt.current.error, prompt.current.password]).toEqual([WRONG_PASSWORD_TEXT, '']);
    expect(p.onSuccess).not.toHaveBeenCalled();
  });

  it('hands back once encryption is off, even if cleaning the old backup fails', async () => {
    bridge.reply('disable_encryption', { value: null });
    bridge.reply('clean_encrypted_backup', { appError: { kind: 'Io', code: 'io.unspecified', message: 'busy' } });
    const p = props();
    const prompt = probe('/device', () => useEncryptionPassword(p));
    act(() => prompt.current.setPassword('hunter2'));
    await act(() => prompt.current.submit());
    expect(bridge.callsOf('disable_encryption')[0].args).toEqual({ udid: fixtures.phone.udid, password: 'hunter2' });
    expect(p.onSuccess).toHaveBeenCalledTimes(1);
  });

  it('closes and returns to discovery when the clock runs out', async () => {
    const p = props();
    probe('/device', () => useEncryptionPassword(p));
    for (let s = 0; s < 120; s += 1) await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(p.onClose).toHaveBeenCalled();
    expect(currentPath()).toBe('/discovery');
  });
});

describe('useConnectingScreen', () => {
  it('starts the backup once, as soon as the phone is known', async () => {
    probe('/connecting', useConnectingScreen);
    await settle();
    await status('ready');
    await settle();
    await status('ready');
    await settle();
    expect(bridge.callsOf('start_backup').map((c) => c.args.udid)).toEqual([fixtures.phone.udid]);
  });

  it('describes a failure reported by the core', async () => {
    const screen = probe('/connecting', useConnectingScreen);
    await settle();
    act(() => bridge.emit('backup-error', { errorCode: 'DeviceLocked', detail: 'locked', isRetryable: true }));
    await settle();
    expect(screen.current.failure?.kind).toBe('locked');
  });
});

describe('useDiscoveryScreen', () => {
  it('reads the setup check and moves on to the device screen for a usable phone', async () => {
    const screen = probe('/discovery', useDiscoveryScreen);
    await settle();
    expect(screen.current.env).toEqual({ usbmuxdReachable: true, appleDriverInstalled: true });
    await status('locked');
    expect(currentPath()).toBe('/device');
  });

  it('opens the newest backup on the computer by itself', async () => {
    bridge.reply('list_existing_backups', { value: [{ backupPath: '/backups/newest' }] });
    probe('/discovery', useDiscoveryScreen);
    await settle();
    expect(currentPath()).toBe('/selective-chats');
  });
});
