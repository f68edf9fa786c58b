import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, renderHook, screen } from '@testing-library/react';
import { useEffect, useState } from 'react';
import { installMockBridge, type MockBridge } from './mockBridge';
import { ToastProvider } from '../src/ui/ToastService';
import { AppleSetupProvider, useAppleSetup, type AppleSetupValue } from '../src/state/apple/AppleSetupContext';
import { DriverRequiredGuard, guardAction } from '../src/screens/discovery/DriverRequiredGuard';
import { AppleInstallProgressBar, installLabel } from '../src/screens/discovery/AppleInstallProgressBar';
import type { EnvCheck } from '../src/core/wire/backup';
import { quietConsole } from './quietConsole';

const WINDOWS_UA = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/130 Safari/537.36';
const MISSING: EnvCheck = { appleDriverInstalled: false, usbmuxdReachable: false };
const STOPPED: EnvCheck = { appleDriverInstalled: true, usbmuxdReachable: false };

let bridge: MockBridge;
let store: AppleSetupValue;
let shownEnv: EnvCheck;

function Screen({ initial }: { initial: EnvCheck }) {
  const [env, setEnv] = useState(initial);
  const apple = useAppleSetup();
  // What the tests read, as last committed.
  useEffect(() => {
    shownEnv = env;
    store = apple;
  });
  return <DriverRequiredGuard env={env} onRecheck={setEnv} />;
}

async function mount(initial: EnvCheck) {
  render(
    <ToastProvider>
      <AppleSetupProvider>
        <Screen initial={initial} />
      </AppleSetupProvider>
    </ToastProvider>,
  );
  await act(() => vi.advanceTimersByTimeAsync(0));
}

const mainButton = (label: string) => screen.getByRole('button', { name: new RegExp(label) }) as HTMLButtonElement;

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue(WINDOWS_UA);
  quietConsole();
  bridge = installMockBridge({
    log_from_frontend: { value: null },
    check_env: { value: MISSING },
    open_external_url: { value: null },
  });
});

afterEach(() => {
  cleanup();
  bridge.uninstall();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('Apple guard', () => {
  it.each([
    [true, 'failed', false, false, 'Open Microsoft Store', 'download', true],
    [true, 'installing', true, true, 'Installing Apple Devices…', 'download', false],
    [true, 'starting', true, true, 'Starting iPhone service…', 'download', false],
    [true, 'idle', false, false, 'Install Apple Devices', 'download', false],
    [false, 'starting', true, false, 'Starting iPhone service…', 'zap', false],
    [false, 'installing', true, false, 'Installing Apple Devices…', 'zap', false],
    [false, 'idle', false, false, 'Start iPhone service', 'zap', true],
  ])('missing %s, %s → %s', (missing, setup, busy, terms, label, icon, enabled) => {
    expect(guardAction(missing, setup, busy, terms)).toMatchObject({ label, icon, enabled });
  });

  it('keeps the install button off until the terms are ticked', async () => {
    await mount(MISSING);
    expect(screen.getByText('Install Apple Devices to continue')).toBeTruthy();
    expect(mainButton('Install Apple Devices').disabled).toBe(true);
    fireEvent.click(screen.getByRole('checkbox'));
    expect(mainButton('Install Apple Devices').disabled).toBe(false);
  });

  it('turns a failed install into the Store fallback', async () => {
    bridge.reply('install_apple_devices', {
      appError: {
        kind: 'Device',
        code: 'device.unspecified',
        message: "The Microsoft Store couldn't install Apple Devices (winget error 5).",
      },
    });
    await mount(MISSING);
    fireEvent.click(screen.getByRole('checkbox'));
    fireEvent.click(mainButton('Install Apple Devices'));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(
      screen.getByText("The Microsoft Store couldn't install Apple Devices (winget error 5). Install it from the Microsoft Store instead."),
    ).toBeTruthy();
    expect(store.setup).toBe('failed');
    expect(mainButton('Open Microsoft Store').disabled).toBe(false);
    expect(screen.getByText('Once Apple Devices is installed, we’ll continue automatically.')).toBeTruthy();
    expect(screen.queryByRole('checkbox')).toBeNull();
    fireEvent.click(mainButton('Open Microsoft Store'));
    expect(bridge.callsOf('open_external_url')[0].args.url).toBe('ms-windows-store://pdp/?ProductId=9NP83LWLPZ9K');
  });

  it('gives up waiting for the service after 90 s while the guard keeps re-checking', async () => {
    bridge.reply('start_apple_devices', { value: null });
    bridge.reply('check_env', { value: STOPPED });
    await mount(STOPPED);
    expect(screen.getByText('Apple’s iPhone service isn’t running')).toBeTruthy();
    fireEvent.click(mainButton('Start iPhone service'));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(store.setup).toBe('starting');
    expect(screen.getByText('This can take up to a minute — we’ll continue automatically.')).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(90000));
    expect(store.setup).toBe('idle');
    expect(screen.getByText('Apple’s iPhone service is taking longer than expected. Try again, or restart your PC.')).toBeTruthy();
    const before = bridge.callsOf('check_env').length;
    await act(() => vi.advanceTimersByTimeAsync(9000));
    expect(bridge.callsOf('check_env').length - before).toBe(3);
    bridge.reply('check_env', { value: { appleDriverInstalled: true, usbmuxdReachable: true } });
    await act(() => vi.advanceTimersByTimeAsync(3000));
    expect(shownEnv.usbmuxdReachable).toBe(true);
  });

  it('drops a second request while one runs', async () => {
    bridge.reply('install_apple_devices', { never: true });
    await mount(MISSING);
    fireEvent.click(screen.getByRole('checkbox'));
    await act(async () => {
      void store.install();
      void store.install();
      void store.start();
    });
    expect(bridge.callsOf('install_apple_devices')).toHaveLength(1);
    expect(bridge.callsOf('start_apple_devices')).toHaveLength(0);
    expect(mainButton('Installing Apple Devices…').disabled).toBe(true);
    expect(screen.getByText('Downloading from the Microsoft Store — this can take a few minutes.')).toBeTruthy();
    act(() =>
      bridge.emit('apple-devices-install-progress', { stage: 'downloading', percent: 40, bytesDownloaded: 4194304, totalBytes: 10485760 }),
    );
    expect(screen.getByText('Downloading 4 MB of 10 MB')).toBeTruthy();
  });

  it('shows a failed link as a toast', async () => {
    bridge.reply('open_external_url', { text: 'no opener' });
    await mount(MISSING);
    fireEvent.click(screen.getByRole('button', { name: /or download iTunes from www.apple.com/ }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(screen.getByText('Could not open the browser. Visit www.apple.com/itunes/ manually.')).toBeTruthy();
  });

  it('throws when read outside its provider', () => {
    expect(() => renderHook(() => useAppleSetup())).toThrow(/AppleSetupProvider/);
  });
});

describe('install progress bar', () => {
  const at = (stage: string, bytesDownloaded: number, totalBytes: number, percent = 10) => ({
    stage,
    percent,
    bytesDownloaded,
    totalBytes,
  });
  it.each([
    [at('downloading', 4194304, 10485760), 'Downloading 4 MB of 10 MB'],
    [at('downloading', 1572864, 10485760), 'Downloading 2 MB of 10 MB'],
    [at('downloading', 0, 524288), 'Downloading…'],
    [at('installing', 0, 0), 'Installing…'],
    [at('preparing', 0, 0), 'Preparing download…'],
  ])('%o → %s', (progress, label) => {
    expect(installLabel(progress)).toBe(label);
  });

  it('counts a rising percent up over 700 ms and shows a falling one at once', async () => {
    const { rerender } = render(<AppleInstallProgressBar progress={at('downloading', 0, 0, 20)} />);
    const shown = () => screen.getByTestId('install-percent').textContent;
    expect(shown()).toBe('20%');
    rerender(<AppleInstallProgressBar progress={at('downloading', 0, 0, 60)} />);
    await act(() => vi.advanceTimersByTimeAsync(100));
    expect(Number.parseInt(shown()!, 10)).toBeLessThan(60);
    await act(() => vi.advanceTimersByTimeAsync(800));
    expect(shown()).toBe('60%');
    rerender(<AppleInstallProgressBar progress={at('downloading', 0, 0, 35)} />);
    expect(shown()).toBe('35%');
    expect(screen.getByRole('progressbar').getAttribute('aria-valuenow')).toBe('35');
  });
});
