import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { act, cleanup, render } from '@testing-library/react';
import { useEffect } from 'react';
import { MemoryRouter, useNavigate, type NavigateFunction } from 'react-router';
import { installMockBridge, type MockBridge } from './mockBridge';
import { quietConsole } from './quietConsole';
import { useHelpScreen, type HelpScreenState } from '../src/screens/help/useHelpScreen';
import { ToastProvider } from '../src/ui/ToastService';

let bridge: MockBridge;
let latest: HelpScreenState;
const router: { go: NavigateFunction | null } = { go: null };

function Probe() {
  const navigate = useNavigate();
  const state = useHelpScreen();
  useEffect(() => {
    router.go = navigate;
    latest = state;
  });
  return null;
}

function mount(hash = '') {
  render(
    <ToastProvider>
      <MemoryRouter initialEntries={[{ pathname: '/help', hash }]}>
        <Probe />
      </MemoryRouter>
    </ToastProvider>,
  );
}

const listedIds = () => latest.listed?.map((a) => a.id) ?? null;
const go = (hash: string, scrollTick: number) => act(() => router.go!({ pathname: '/help', hash }, { state: { scrollTick } }));

beforeEach(() => {
  quietConsole();
  bridge = installMockBridge({ log_from_frontend: { value: null } });
});

afterEach(() => {
  cleanup();
  bridge.uninstall();
});

describe('useHelpScreen', () => {
  it('opens the article an address names, unfolded and without the search, and again on a new tick', async () => {
    mount('#faq');
    expect(listedIds()).toEqual(['faq']);
    expect(latest.showingArticle).toBe(true);
    act(() => latest.toggleSection('faq'));
    act(() => latest.setSearch('battery'));
    expect(latest.isOpen('faq')).toBe(false);
    expect(latest.search).toBe('battery');

    await go('faq', 1);
    expect(latest.search).toBe('');
    expect(latest.isOpen('faq')).toBe(true);
    expect(listedIds()).toEqual(['faq']);

    await go('troubleshooting', 1);
    expect(listedIds()).toEqual(['troubleshooting']);
  });

  it('an address that names no article leaves the index and the search as they were', async () => {
    mount();
    act(() => latest.setSearch('zzz'));
    await go('no-such-article', 2);
    expect(latest.search).toBe('zzz');
    expect(latest.noMatch).toBe(true);
    act(() => latest.setSearch(''));
    expect(listedIds()).toBeNull();
    expect(latest.showingArticle).toBe(false);
  });

  it('a search opens the item it hit, and a click on it keeps it open', () => {
    mount();
    act(() => latest.setSearch('password is wrong'));
    expect(listedIds()).toEqual(['troubleshooting']);
    expect(latest.isItemOpen('troubleshooting/2')).toBe(true);
    act(() => latest.toggleItem('troubleshooting/2'));
    expect(latest.isItemOpen('troubleshooting/2')).toBe(true);
    act(() => latest.setSearch(''));
    expect(latest.isItemOpen('troubleshooting/2')).toBe(true);
  });

  it('a second export while one runs starts nothing', async () => {
    bridge.reply('plugin:dialog|save', { value: '/home/u/logs.zip' });
    bridge.reply('export_logs', { hold: true });
    mount();
    act(() => {
      latest.exportLogs();
      latest.exportLogs();
    });
    await act(async () => {});
    expect(latest.exporting).toBe(true);
    expect(bridge.callsOf('export_logs')).toHaveLength(1);
    await act(async () => {
      bridge.release('export_logs', { value: '/home/u/logs.zip' });
    });
    expect(latest.exporting).toBe(false);
    act(() => latest.exportLogs());
    await act(async () => {});
    expect(bridge.callsOf('export_logs')).toHaveLength(2);
  });
});
