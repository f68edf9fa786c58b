import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, renderHook } from '@testing-library/react';
import { installMockBridge, type MockBridge } from './mockBridge';
import { quietConsole } from './quietConsole';
import { useThroughput } from '../src/state/sync/useThroughput';

let bridge: MockBridge;

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date('2024-03-15T14:00:00Z'));
  quietConsole();
  bridge = installMockBridge({ log_from_frontend: { value: null } });
});

afterEach(() => {
  cleanup();
  bridge.uninstall();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

async function mount() {
  const view = renderHook(useThroughput);
  await act(() => vi.advanceTimersByTimeAsync(0));
  return view;
}

async function samples(n: number, deltaBytes: number, busyMs: number, inFlightBytes: number) {
  for (let i = 0; i < n; i++) {
    act(() => bridge.emit('sync-throughput', { deltaBytes, elapsedMs: 1000, busyMs, inFlightBytes }));
    await act(() => vi.advanceTimersByTimeAsync(1000));
  }
}

const infoLines = () => vi.mocked(console.info).mock.calls.filter((c) => c[1]?.component === 'useThroughput');

describe('throughput monitor', () => {
  it('reads 2.0 Mbps over large uploads, not slow', async () => {
    const { result } = await mount();
    await samples(4, 1_250_000, 5000, 3_000_000);
    expect(result.current.mbps).toBeCloseTo(2.0, 10);
    expect(result.current.isSlow).toBe(false);
    expect(infoLines()).toHaveLength(0);
  });

  it('flags 0.5 Mbps over 20 s of large uploads as slow, and clears after 6 s without a sample', async () => {
    const { result } = await mount();
    await samples(5, 250_000, 4000, 1_048_576);
    expect(result.current).toEqual({ mbps: 0.5, isSlow: true });
    expect(infoLines()).toEqual([
      [
        'Slow uploads detected',
        { target: 'frontend::sync', component: 'useThroughput', mbps: 0.5, largeUploadBusyMs: 20000, windowMs: 30000 },
      ],
    ]);
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(result.current.mbps).toBe(0.5);
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(result.current).toEqual({ mbps: null, isSlow: false });
    expect(infoLines()[1]).toEqual([
      'Upload speed back to normal',
      { target: 'frontend::sync', component: 'useThroughput', mbps: null, largeUploadBusyMs: 0, windowMs: 30000 },
    ]);
  });

  it('counts no busy time below 1 MiB in flight', async () => {
    const { result } = await mount();
    await samples(6, 250_000, 4000, 1_048_575);
    expect(result.current.mbps).toBeNull();
  });

  it('forgets samples older than 30 s', async () => {
    const { result } = await mount();
    const sample = (deltaBytes: number) =>
      act(() => bridge.emit('sync-throughput', { deltaBytes, elapsedMs: 5000, busyMs: 5000, inFlightBytes: 2_000_000 }));
    sample(10_000_000);
    for (let i = 0; i < 6; i++) {
      await act(() => vi.advanceTimersByTimeAsync(5000));
      sample(0);
    }
    expect(result.current.mbps).toBeCloseTo((10_000_000 * 1000 * 8) / (35_000 * 1_000_000), 10);
    await act(() => vi.advanceTimersByTimeAsync(5000));
    sample(250_000);
    // At 35 s the first sample has left the window.
    expect(result.current.mbps).toBeCloseTo((250_000 * 1000 * 8) / (35_000 * 1_000_000), 10);
  });
});
