// The selection screen's state on its own: what the hook restores, counts, saves and starts, read
// from its result rather than from the screen's markup.

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup } from '@testing-library/react';
import { installMockBridge, type MockBridge } from './mockBridge';
import { currentPath, currentState, LINUX_UA, renderScreen } from './screenHarness';
import { quietConsole } from './quietConsole';
import { probeHandlers } from './selectionMocks';
import CHATS from './fixtures/selection-chats.json';
import { SELECTION_KEY } from '../src/app/routes';
import { BACKUP_COMPLETE_KEY, MAC_MESSAGES_PATH } from '../src/state/backup/BackupContext';
import { DATE_RANGE_STORAGE_KEY } from '../src/selection/blocks/dateRange';
import type { ServerChatSyncState } from '../src/selection/blocks/commands';
import { useSelectionScreen, type SelectionScreenState } from '../src/screens/selection/useSelectionScreen';

const BACKUP = '/home/ada/Quillmere/00008130-001A2B3C4D5E6F70';
const STATES = CHATS.serverState as Record<string, ServerChatSyncState>;

let bridge: MockBridge;
let s: SelectionScreenState;

function Probe() {
  s = useSelectionScreen();
  return null;
}

async function settle(ms = 0) {
  await act(() => vi.advanceTimersByTimeAsync(ms));
}

async function mount(path = BACKUP, saved?: Record<string, { imessage: string[]; whatsapp: string[] }>, state: unknown = null) {
  sessionStorage.setItem(BACKUP_COMPLETE_KEY, JSON.stringify({ backupPath: path, udid: 'x', durationSec: 0 }));
  if (saved) sessionStorage.setItem(SELECTION_KEY, JSON.stringify(saved));
  bridge = installMockBridge(
    probeHandlers({
      list_backup_chat_names: { value: CHATS.names },
      list_backup_chats: { value: CHATS.listing },
      cancel_chat_list: { value: null },
      get_server_chat_sync_state: { value: STATES.empty },
      list_sync_runs: { value: [] },
      check_backup_completeness: { value: { expectedFiles: 10, sampleSize: 10, samplePresent: 10, presentRatio: 1, complete: true, takenAt: null } },
      list_gallery_albums: { value: [] },
      list_album_assets: { value: [] },
    }),
  );
  renderScreen('/selective-chats', <Probe />, state);
  await settle();
  await settle(400);
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date(2024, 2, 15, 14, 0, 0));
  vi.spyOn(navigator, 'userAgent', 'get').mockImplementation(() => LINUX_UA);
  sessionStorage.clear();
  localStorage.clear();
  quietConsole();
});

afterEach(() => {
  cleanup();
  bridge?.uninstall();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const saved = () => JSON.parse(sessionStorage.getItem(SELECTION_KEY) ?? '{}');

describe('useSelectionScreen', { timeout: 20_000 }, () => {
  it('restores the saved chats that are still listed, then saves and clears what the user changes', async () => {
    await mount(BACKUP, { [BACKUP]: { imessage: ['gone', 'chat-sam'], whatsapp: [] } });
    expect([...s.selectedIm]).toEqual(['chat-sam']);
    expect([s.totalSelected, s.startDisabled, s.label]).toEqual([1, false, 'Quill 1 selected →']);

    act(() => s.changeChats('whatsapp', new Set(['447911123456@s.whatsapp.net'])));
    expect(s.totalSelected).toBe(2);
    expect(saved()[BACKUP]).toEqual({ imessage: ['chat-sam'], whatsapp: ['447911123456@s.whatsapp.net'] });

    act(() => s.clearSelection());
    expect([s.totalSelected, s.startDisabled]).toEqual([0, true]);
    expect(saved()[BACKUP]).toEqual({ imessage: [], whatsapp: [] });
  });

  it('starts the sync with the picked chats and forgets the date range', async () => {
    localStorage.setItem(DATE_RANGE_STORAGE_KEY, JSON.stringify({ preset: '30d', from: '', to: '' }));
    await mount(BACKUP, { [BACKUP]: { imessage: ['chat-dana'], whatsapp: [] } });
    expect([s.rangeActive, s.rangeText]).toEqual([true, 'last 30 days']);
    act(() => s.setConfirmOpen(true));
    await act(() => s.start());
    await settle();
    expect(s.confirmOpen).toBe(false);
    expect(currentPath()).toBe('/sync');
    expect(currentState()).toMatchObject({ sources: ['imessage'], imessageChatIds: ['chat-dana'], whatsappChatIds: null });
    expect(JSON.parse(localStorage.getItem(DATE_RANGE_STORAGE_KEY)!)).toEqual({ preset: '', from: '', to: '' });
  });

  it.each([
    ['a phone backup', BACKUP, ['imessage', 'whatsapp', 'gallery'], true],
    ["this Mac's Messages", MAC_MESSAGES_PATH, ['imessage'], false],
  ])('offers the tabs of %s and shows the arrival summary only for a phone', async (_, path, tabs, summary) => {
    await mount(path, undefined, { summary: true });
    expect(s.tabs).toEqual(tabs);
    expect(s.summaryShown).toBe(summary);
    act(() => s.setTab('gallery'));
    expect(s.activeTab).toBe(path === BACKUP ? 'gallery' : 'imessage');
    act(() => s.closeSummary());
    expect(s.summaryShown).toBe(false);
  });

  it('remembers a dismissed first-use tip across visits', async () => {
    await mount();
    expect(s.guidanceDismissed).toBe(false);
    act(() => s.dismissGuidance());
    cleanup();
    await mount();
    expect(s.guidanceDismissed).toBe(true);
  });
});
