import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, screen } from '@testing-library/react';
import { installMockBridge, type MockBridge } from './mockBridge';
import { currentPath, LINUX_UA, renderScreen } from './screenHarness';
import fixtures from './fixtures/device-status.json';
import { DeviceScreen, pairFailureText } from '../src/screens/device/DeviceScreen';
import { quietConsole } from './quietConsole';

const GiB = 1024 ** 3;
let bridge: MockBridge;

function phone(overrides: Record<string, unknown> = {}) {
  return { ...fixtures.phone, ...overrides };
}

async function showDevice(device: Record<string, unknown>, state = 'ready') {
  renderScreen('/device', <DeviceScreen />);
  await act(() => vi.advanceTimersByTimeAsync(0));
  act(() => bridge.emit('device-status', { state, device, errorCode: null, errorDetail: null }));
  await act(() => vi.advanceTimersByTimeAsync(0));
}

const logged = (message: string) => bridge.callsOf('log_from_frontend').filter((c) => c.args.message === message);

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue(LINUX_UA);
  quietConsole();
  bridge = installMockBridge({
    log_from_frontend: { value: null },
    start_device_polling: { value: null },
    validate_pair: { value: { valid: true } },
    get_backup_dir: { value: '/home/ada/Quillmere' },
    validate_existing_backup: { appError: { kind: 'Parse', code: 'parse.unspecified', message: 'no Manifest.db' } },
    check_disk_space: { value: { freeBytes: 100 * GiB, totalBytes: 500 * GiB } },
    start_backup: { value: null },
  });
});

afterEach(() => {
  cleanup();
  bridge.uninstall();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('device screen', () => {
  it('shows the phone and connects', async () => {
    await showDevice(phone());
    expect(screen.getByText('Device found')).toBeTruthy();
    expect(screen.getByText(/CONNECTED · iOS 18.1 · iPhone 15 Pro Max/)).toBeTruthy();
    expect(screen.getByText('18.1 (22B83)')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: /Connect Test Phone/ }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(bridge.callsOf('start_backup')[0].args).toEqual({ udid: fixtures.phone.udid, full: false });
    expect(currentPath()).toBe('/connecting');
  });

  it.each([
    [{ valid: false, reason: 'record expired' }, 'Pairing record looks stale (record expired). Re-pair to continue safely.'],
    [{ valid: false }, 'Pairing record looks stale. Re-pair to continue safely.'],
  ])('offers a re-pair for a stale record %o', async (reply, text) => {
    bridge.reply('validate_pair', { value: reply });
    await showDevice(phone());
    expect(screen.getByRole('button', { name: /Re-pair Test Phone/ })).toBeTruthy();
    expect(screen.getByText(text, { exact: false })).toBeTruthy();
  });

  it.each([
    ['sidecar reported error [TrustRequiredOrDenied]: declined', 'Tap Trust on your iPhone, then try again.'],
    ['sidecar reported error [DeviceLocked]: locked', 'Unlock your iPhone and try again.'],
    ['sidecar reported error [PairingInvalidOrMissing]: gone', 'sidecar reported error [PairingInvalidOrMissing]: gone'],
  ])('pair failure %s', async (message, shown) => {
    expect(pairFailureText({ kind: 'Device', message })).toBe(shown);
    bridge.reply('pair_device', { appError: { kind: 'Device', code: 'device.sidecar', message } });
    await showDevice(phone({ paired: false }), 'needs_pairing');
    fireEvent.click(screen.getByRole('button', { name: /Pair Test Phone/ }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(screen.getByRole('alert').textContent).toContain(shown);
  });

  it('warns of low headroom and still starts', async () => {
    bridge.reply('check_disk_space', { value: { freeBytes: 12 * GiB, totalBytes: 500 * GiB } });
    await showDevice(phone({ deviceTotalBytes: 64 * GiB, deviceFreeBytes: 55 * GiB }));
    fireEvent.click(screen.getByRole('button', { name: /Connect Test Phone/ }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(
      screen.getByText('Low disk space — backup may need up to ~9.0 GB and you have 12.0 GB free, only ~3.0 GB of headroom.'),
    ).toBeTruthy();
    expect(bridge.callsOf('start_backup')).toHaveLength(1);
  });

  it('shows the short-space card and still starts', async () => {
    bridge.reply('check_disk_space', { value: { freeBytes: 6 * GiB, totalBytes: 500 * GiB } });
    await showDevice(phone({ deviceTotalBytes: 64 * GiB, deviceFreeBytes: 55 * GiB }));
    const card = screen.getByTestId('disk-warning');
    expect(card.textContent).toContain('Disk space may run short');
    expect(card.textContent).toContain('9.0 GB');
    expect(card.textContent).toContain('6.0 GB');
    fireEvent.click(screen.getByRole('button', { name: /Connect Test Phone/ }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(bridge.callsOf('start_backup')).toHaveLength(1);
  });

  it('skips the card for a phone with an earlier backup', async () => {
    bridge.reply('check_disk_space', { value: { freeBytes: 6 * GiB, totalBytes: 500 * GiB } });
    bridge.reply('validate_existing_backup', { value: null });
    await showDevice(phone({ deviceTotalBytes: 64 * GiB, deviceFreeBytes: 55 * GiB }));
    expect(screen.queryByTestId('disk-warning')).toBeNull();
    expect(bridge.callsOf('validate_existing_backup')[0].args).toEqual({
      backupPath: `/home/ada/Quillmere/${fixtures.phone.udid}`,
    });
  });

  it('skips the proactive check without storage figures, logging it once', async () => {
    await showDevice(phone({ deviceTotalBytes: null, deviceFreeBytes: null }));
    act(() =>
      bridge.emit('device-status', {
        state: 'ready',
        device: phone({ deviceTotalBytes: null, deviceFreeBytes: null }),
        errorCode: null,
        errorDetail: null,
      }),
    );
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(logged('disk-space proactive check skipped (device storage data unavailable)')).toHaveLength(1);
    expect(bridge.callsOf('check_disk_space')).toHaveLength(0);
  });

  it('offers only the disabled unlock button for a locked phone, and leaves when it is unplugged', async () => {
    await showDevice(phone(), 'locked');
    const unlock = screen.getByRole('button', { name: /Unlock your iPhone/ }) as HTMLButtonElement;
    expect(unlock.disabled).toBe(true);
    expect(document.querySelector('[data-tour="device-primary"]')).toBeNull();
    act(() => bridge.emit('device-status', { state: 'disconnected', device: null, errorCode: null, errorDetail: null }));
    expect(currentPath()).toBe('/discovery');
  });

  it('opens the password dialog for an encrypting phone', async () => {
    await showDevice(phone({ willEncrypt: true }));
    fireEvent.click(screen.getByRole('button', { name: /Disable encryption & continue/ }));
    expect(screen.getByText('Disable backup encryption')).toBeTruthy();
    expect(screen.getByText('Your iPhone is asking for a backup password. Enter it to continue.')).toBeTruthy();
  });
});
