import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { installMockBridge, type MockBridge } from './mockBridge';
import { currentPath, currentState, LINUX_UA, renderScreen } from './screenHarness';
import events from './fixtures/backup-events.json';
import devices from './fixtures/device-status.json';
import { ConnectingScreen } from '../src/screens/connecting/ConnectingScreen';
import { TypingText } from '../src/screens/connecting/TypingText';
import { quietConsole } from './quietConsole';

let bridge: MockBridge;

async function show() {
  renderScreen('/connecting', <ConnectingScreen />);
  await act(() => vi.advanceTimersByTimeAsync(0));
  act(() => bridge.emit('device-status', { state: 'ready', device: devices.phone, errorCode: null, errorDetail: null }));
  // The automatic start is answered before the script plays, as the core answers first.
  for (let i = 0; i < 3; i++) await act(() => vi.advanceTimersByTimeAsync(0));
  expect(bridge.callsOf('start_backup')).toHaveLength(1);
}

function play(script: keyof typeof events) {
  for (const [name, payload] of events[script] as [string, unknown][]) act(() => bridge.emit(name, payload));
}

beforeEach(() => {
  vi.useFakeTimers();
  sessionStorage.clear();
  vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue(LINUX_UA);
  quietConsole();
  bridge = installMockBridge({
    log_from_frontend: { value: null },
    start_device_polling: { value: null },
    start_backup: { value: null },
    cancel_backup: { value: null },
  });
});

afterEach(() => {
  cleanup();
  bridge.uninstall();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const statuses = () =>
  [...document.querySelectorAll('[data-stage]')].map((li) => `${li.getAttribute('data-stage')}:${li.getAttribute('data-status')}`);

describe('backup progress screen', () => {
  it('starts once, follows the percent through the stages and moves on when done', async () => {
    await show();
    expect(bridge.callsOf('start_backup')).toHaveLength(1);
    act(() => bridge.emit('backup-progress', { phase: 'in_progress', percent: 0, mode: 'incremental' }));
    expect(screen.getByText('INCREMENTAL')).toBeTruthy();
    expect(screen.getByText('Heads up —')).toBeTruthy();
    act(() => bridge.emit('backup-reconnecting', { attempt: 1, maxAttempts: 3, errorCode: 'DeviceDisconnectedOrTimeout' }));
    expect(screen.getByText('RECONNECTING')).toBeTruthy();
    expect(screen.getByText('Reconnecting to your iPhone — attempt 1 of 3.')).toBeTruthy();
    act(() => bridge.emit('backup-progress', { phase: 'in_progress', percent: 52, mode: 'incremental' }));
    expect(screen.getByText('BACKING UP')).toBeTruthy();
    expect(statuses()).toEqual(['Connecting to your iPhone:complete', 'Confirming trust:complete', 'Copying your messages:current']);
    await act(() => vi.advanceTimersByTimeAsync(800));
    expect(screen.getByTestId('progress-number').textContent).toBe('52');
    play('complete');
    expect(currentPath()).toBe('/selective-chats');
    expect(currentState()).toEqual({ summary: true });
    expect(bridge.callsOf('start_backup')).toHaveLength(1);
  });

  it('toasts a locked phone once and offers to try again', async () => {
    await show();
    play('phoneLocked');
    play('phoneLocked');
    expect(screen.getByText('iPhone is locked')).toBeTruthy();
    expect(screen.getByText('Your iPhone is locked')).toBeTruthy();
    expect(screen.getAllByText('Unlock your iPhone to continue the backup.')).toHaveLength(1);
    fireEvent.click(screen.getByRole('button', { name: /Try again/ }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(bridge.callsOf('start_backup')).toHaveLength(2);
    expect(screen.getByText('Starting backup… your iPhone may ask for a password.')).toBeTruthy();
  });

  it('opens the password dialog by itself, and again from the button once closed', async () => {
    await show();
    play('passwordRequired');
    expect(screen.getByText('Password required')).toBeTruthy();
    expect(screen.getByText('Disable backup encryption')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(screen.queryByText('Disable backup encryption')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: /Enter password/ }));
    expect(screen.getByText('Disable backup encryption')).toBeTruthy();
  });

  it('offers no retry for a failure that cannot be retried', async () => {
    await show();
    play('other');
    expect(screen.getByText('Internal error')).toBeTruthy();
    expect(screen.getByText('The process cannot access the file.')).toBeTruthy();
    expect(screen.queryByRole('button', { name: /Try again/ })).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: /Back to device/ }));
    expect(currentPath()).toBe('/device');
  });

  it('goes straight on when the store already holds a finished backup', async () => {
    sessionStorage.setItem('quillmere:backupComplete:v1', JSON.stringify({ backupPath: '/b/x', udid: 'u', durationSec: 3 }));
    renderScreen('/connecting', <ConnectingScreen />);
    await act(() => vi.advanceTimersByTimeAsync(0));
    act(() => bridge.emit('device-status', { state: 'ready', device: devices.phone, errorCode: null, errorDetail: null }));
    expect(currentPath()).toBe('/selective-chats');
    expect(bridge.callsOf('start_backup')).toHaveLength(0);
  });

  it('cancels and goes back to the device', async () => {
    await show();
    fireEvent.click(screen.getByRole('button', { name: 'Cancel backup' }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(bridge.callsOf('cancel_backup')).toHaveLength(1);
    expect(currentPath()).toBe('/device');
  });
});

describe('the typed line', () => {
  const step = (ms: number) => act(() => vi.advanceTimersByTime(ms));
  const steps = (n: number, ms: number) => {
    for (let i = 0; i < n; i++) step(ms);
  };

  it('types a line, erases it for a new one, and reports each finished cycle', () => {
    const done = vi.fn();
    const view = render(<TypingText text="abc" cycle={false} typeCharMs={10} eraseCharMs={5} onCycleComplete={done} />);
    const shown = () => view.container.textContent;
    steps(2, 10);
    expect(shown()).toBe('ab');
    step(10);
    expect([shown(), done.mock.calls.length]).toEqual(['abc', 1]);
    view.rerender(<TypingText text="xy" cycle={false} typeCharMs={10} eraseCharMs={5} onCycleComplete={done} />);
    step(5);
    expect(shown()).toBe('ab');
    steps(2, 5);
    expect(done).toHaveBeenCalledTimes(2);
    steps(2, 10);
    expect([shown(), done.mock.calls.length]).toEqual(['xy', 3]);
  });

  it('a cycling line holds, erases and types itself again', () => {
    const view = render(<TypingText text="hi" holdMs={100} typeCharMs={10} eraseCharMs={5} />);
    const shown = () => view.container.textContent;
    steps(2, 10);
    step(99);
    expect(shown()).toBe('hi');
    step(1);
    steps(2, 5);
    expect(shown()).toBe(' ');
    step(10);
    expect(shown()).toBe('h');
  });
});
