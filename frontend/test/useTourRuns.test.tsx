import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { act, cleanup, renderHook } from '@testing-library/react';
import { installMockBridge, type MockBridge } from './mockBridge';
import { quietConsole } from './quietConsole';
import { useTourRuns } from '../src/tour/useTourRuns';

let bridge: MockBridge;

const mount = (userId: string | null, pathname: string) =>
  renderHook((props: { userId: string | null; pathname: string }) => useTourRuns(props.userId, props.pathname), {
    initialProps: { userId, pathname },
  });
const settle = () => act(async () => {});

beforeEach(() => {
  quietConsole();
  bridge = installMockBridge({ log_from_frontend: { value: null }, list_sync_runs: { value: [] } });
});

afterEach(() => {
  cleanup();
  bridge.uninstall();
});

describe('useTourRuns', () => {
  it('answers for the account it asked about: another account starts unknown and is asked afresh', async () => {
    const hook = mount('u1', '/discovery');
    expect(hook.result.current.hasRuns).toBe('unknown');
    await settle();
    expect(hook.result.current.hasRuns).toBe('no');
    bridge.reply('list_sync_runs', { hold: true });
    hook.rerender({ userId: 'u2', pathname: '/discovery' });
    expect(hook.result.current.hasRuns).toBe('unknown');
    await act(async () => {
      bridge.release('list_sync_runs', { value: [{ id: 'r1' }] });
    });
    expect(hook.result.current.hasRuns).toBe('yes');
    hook.rerender({ userId: null, pathname: '/discovery' });
    expect(hook.result.current.hasRuns).toBe('unknown');
    expect(bridge.callsOf('list_sync_runs').map((c) => c.args)).toEqual([{ limit: 1 }, { limit: 1 }]);
  });

  it('a failing check counts as having runs, so no tour shows', async () => {
    bridge.reply('list_sync_runs', { appError: { kind: 'Network', message: 'offline' } });
    const hook = mount('u1', '/discovery');
    await settle();
    expect(hook.result.current.hasRuns).toBe('yes');
  });

  it('asks again on leaving /sync, and a run found then completes the first run', async () => {
    const hook = mount('u1', '/discovery');
    await settle();
    hook.rerender({ userId: 'u1', pathname: '/stats' });
    await settle();
    expect(bridge.callsOf('list_sync_runs')).toHaveLength(1);
    hook.rerender({ userId: 'u1', pathname: '/sync' });
    await settle();
    bridge.reply('list_sync_runs', { value: [{ id: 'r1' }] });
    hook.rerender({ userId: 'u1', pathname: '/stats' });
    await settle();
    expect(bridge.callsOf('list_sync_runs')).toHaveLength(2);
    expect(hook.result.current).toEqual({ hasRuns: 'no', firstRunCompleted: true });
  });
});
