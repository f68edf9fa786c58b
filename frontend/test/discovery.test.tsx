import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, screen } from '@testing-library/react';
import { installMockBridge, type MockBridge } from './mockBridge';
import { currentPath, LINUX_UA, renderScreen, WINDOWS_UA } from './screenHarness';
import env from './fixtures/check-env.json';
import backups from './fixtures/existing-backups.json';
import devices from './fixtures/device-status.json';
import { DiscoveryScreen, NOT_A_BACKUP_TEXT, discoveryNotice, resetAutoOpenForTests } from '../src/screens/discovery/DiscoveryScreen';
import { BACKUP_COMPLETE_KEY } from '../src/state/backup/BackupContext';
import { quietConsole } from './quietConsole';

let bridge: MockBridge;
let userAgent = LINUX_UA;

async function show(state: unknown = null) {
  renderScreen('/discovery', <DiscoveryScreen />, state);
  await act(() => vi.advanceTimersByTimeAsync(0));
}

beforeEach(() => {
  vi.useFakeTimers();
  userAgent = LINUX_UA;
  sessionStorage.clear();
  resetAutoOpenForTests();
  vi.spyOn(navigator, 'userAgent', 'get').mockImplementation(() => userAgent);
  quietConsole();
  bridge = installMockBridge({
    log_from_frontend: { value: null },
    start_device_polling: { value: null },
    stop_device_polling: { value: null },
    check_env: { value: env.ready },
    count_pending_failed_attachments: { value: 0 },
    list_existing_backups: { value: backups.none },
  });
});

afterEach(() => {
  cleanup();
  bridge.uninstall();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('discovery', () => {
  it.each([
    [1, 'Picking up 1 attachment from a previous run on next sync…'],
    [3, 'Picking up 3 attachments from a previous run on next sync…'],
  ])('announces %i pending attachments', async (n, text) => {
    bridge.reply('count_pending_failed_attachments', { value: n });
    await show();
    expect(screen.getByText(text)).toBeTruthy();
  });

  it('announces nothing for none', async () => {
    await show();
    expect(screen.queryByText(/Picking up/)).toBeNull();
    expect(screen.getByText('WAITING FOR USB CONNECTION')).toBeTruthy();
    expect(screen.getByText('Trouble connecting?')).toBeTruthy();
  });

  const ok = { appleDriverInstalled: true, usbmuxdReachable: true };
  const none = { state: 'disconnected', device: null, errorCode: null, errorDetail: null } as const;
  it.each([
    [
      'linux',
      ok,
      'boom',
      none,
      false,
      "Quillmere couldn't start its iPhone helper",
      'Close Quillmere and open it again. If this keeps happening, reinstall Quillmere.',
    ],
    [
      'linux',
      env.serviceDown,
      null,
      none,
      false,
      'Your computer can’t see iPhones right now',
      'Make sure the usbmuxd service is installed and running, then plug your iPhone back in.',
    ],
    [
      'windows',
      env.serviceDown,
      null,
      none,
      false,
      'Your computer can’t see iPhones right now',
      'Install the Apple Devices app from the Microsoft Store, then restart your computer.',
    ],
    [
      'macos',
      env.serviceDown,
      null,
      none,
      false,
      'Your computer can’t see iPhones right now',
      'Unplug your iPhone, restart your Mac, then plug it back in.',
    ],
    [
      'linux',
      env.softwareMissing,
      null,
      none,
      false,
      'Your computer needs Apple’s iPhone software',
      "Install usbmuxd and libimobiledevice from your distribution's packages, then try again.",
    ],
    [
      'macos',
      env.softwareMissing,
      null,
      none,
      false,
      'Your computer needs Apple’s iPhone software',
      'Update macOS in System Settings → General → Software Update, then try again.',
    ],
    [
      'windows',
      env.softwareMissing,
      null,
      none,
      false,
      'Your computer needs Apple’s iPhone software',
      'Install the Apple Devices app from the Microsoft Store (or iTunes), then try again.',
    ],
    [
      'windows',
      ok,
      null,
      { ...none, state: 'drivers_not_installed' },
      false,
      'Drivers not installed',
      'Install Apple Devices from the Microsoft Store and reconnect your iPhone.',
    ],
    [
      'linux',
      ok,
      null,
      { ...none, state: 'drivers_not_installed' },
      false,
      'Drivers not installed',
      'Make sure the usbmuxd service is installed and running, then reconnect your iPhone.',
    ],
    [
      'linux',
      ok,
      null,
      { ...none, state: 'multiple_devices' },
      false,
      'Multiple devices detected',
      'Disconnect all but one iPhone, then click Rescan.',
    ],
    [
      'linux',
      ok,
      null,
      { ...none, errorCode: 'ListFailed' },
      false,
      "We couldn't look for your iPhone",
      'Unplug your iPhone, plug it back in, then click Rescan.',
    ],
    [
      'linux',
      ok,
      null,
      none,
      true,
      'Connect your iPhone',
      'Plug your iPhone into this computer with its cable and unlock it. The backup you have now is out of date, and a new one needs the phone connected.',
    ],
  ])('%s notice: %s', (platform, e, error, status, fresh, title, text) => {
    expect(discoveryNotice(platform, e, error, status as never, fresh)).toMatchObject({ title, text });
  });

  it('shows the fresh-backup notice and never opens a backup by itself then', async () => {
    bridge.reply('list_existing_backups', { value: backups.two });
    await show({ freshBackup: true });
    expect(screen.getByText(/The backup you have now is out of date/)).toBeTruthy();
    expect(bridge.callsOf('list_existing_backups')).toHaveLength(0);
    expect(currentPath()).toBe('/discovery');
  });

  it('opens the newest backup by itself once per page load', async () => {
    bridge.reply('list_existing_backups', { value: backups.two });
    await show();
    expect(currentPath()).toBe('/selective-chats');
    expect(JSON.parse(sessionStorage.getItem(BACKUP_COMPLETE_KEY)!)).toEqual({
      backupPath: backups.two[0].backupPath,
      udid: 'existing-backup',
      durationSec: 0,
    });
    cleanup();
    await show();
    expect(bridge.callsOf('list_existing_backups')).toHaveLength(1);
    expect(currentPath()).toBe('/discovery');
  });

  it('opens the newest backup by itself when the screen was mounted again while it asked', async () => {
    bridge.reply('list_existing_backups', { delayMs: 500, then: { value: backups.two } });
    await show();
    cleanup();
    await show();
    await act(() => vi.advanceTimersByTimeAsync(500));
    expect(bridge.callsOf('list_existing_backups')).toHaveLength(1);
    expect(currentPath()).toBe('/selective-chats');
  });

  it('drops the automatic opening when the screen is gone before the answer', async () => {
    bridge.reply('list_existing_backups', { delayMs: 500, then: { value: backups.two } });
    await show();
    cleanup();
    await act(() => vi.advanceTimersByTimeAsync(500));
    await show();
    expect(bridge.callsOf('list_existing_backups')).toHaveLength(1);
    expect(currentPath()).toBe('/discovery');
  });

  it('opens no backup over a run the core still has', async () => {
    const selection = { imessage: true, whatsapp: false, gallery: false, macMessages: false };
    bridge.reply('get_running_sync', {
      value: { runId: 'r-1', startedAt: '2026-12-17T12:00:00Z', backupPath: '/b/x', mode: 'backfill', selection },
    });
    bridge.reply('list_existing_backups', { delayMs: 500, then: { value: backups.two } });
    await show();
    await act(() => vi.advanceTimersByTimeAsync(500));
    expect(bridge.callsOf('list_existing_backups')).toHaveLength(1);
    expect(currentPath()).toBe('/discovery');
  });

  it.each(['ready', 'needs_pairing', 'locked'])('moves on to the device screen for %s', async (state) => {
    await show();
    act(() => bridge.emit('device-status', { state, device: devices.phone, errorCode: null, errorDetail: null }));
    expect(currentPath()).toBe('/device');
  });

  it('only captions a detecting phone', async () => {
    await show();
    act(() => bridge.emit('device-status', { state: 'detecting', device: null, errorCode: null, errorDetail: null }));
    expect(screen.getByText('CONNECTING TO YOUR IPHONE…')).toBeTruthy();
    expect(currentPath()).toBe('/discovery');
  });

  it('refuses a picked folder without a manifest', async () => {
    await show();
    bridge.reply('plugin:dialog|open', { value: '/tmp/not-a-backup' });
    bridge.reply('validate_existing_backup', backups.notABackup);
    fireEvent.click(screen.getByRole('button', { name: /Use existing backup/ }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(bridge.callsOf('plugin:dialog|open')[0].args).toMatchObject({ directory: true, title: 'Choose an existing iOS backup folder' });
    expect(screen.getByText(NOT_A_BACKUP_TEXT)).toBeTruthy();
    expect(currentPath()).toBe('/discovery');
  });

  it('hands a Windows computer without Apple software to the guard', async () => {
    userAgent = WINDOWS_UA;
    bridge.reply('check_env', { value: env.bothMissing });
    await show();
    expect(screen.getByText('Set up Apple Devices')).toBeTruthy();
    expect(screen.getByText('Install Apple Devices to continue')).toBeTruthy();
  });

  it('rescans by stopping and restarting the polling', async () => {
    await show();
    fireEvent.click(screen.getByRole('button', { name: /Rescan/ }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(screen.getByRole('button', { name: /Rescanning…/ })).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(2500));
    expect(bridge.callsOf('stop_device_polling')).toHaveLength(1);
    expect(screen.getByRole('button', { name: /^.*Rescan$/ })).toBeTruthy();
  });
});
