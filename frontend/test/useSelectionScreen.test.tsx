// The selection screen's state on its own: what the hook restores, counts, saves and starts, read
// from its result rather than from the screen's markup.

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, renderHook } from '@testing-library/react';
import { useEffect } from 'react';
import { installMockBridge, type MockBridge } from './mockBridge';
import { currentPath, currentState, LINUX_UA, renderScreen } from './screenHarness';
import { quietConsole } from './quietConsole';
import { probeHandlers } from './selectionMocks';
import CHATS from './fixtures/selection-chats.json';
import { SELECTION_KEY } from '../src/state/routes';
import { BACKUP_COMPLETE_KEY, MAC_MESSAGES_PATH } from '../src/state/backup/BackupContext';
import { DATE_RANGE_STORAGE_KEY } from '../src/selection/blocks/dateRange';
import type { ChatSummary, ServerChatSyncState } from '../src/core/wire/selection';
import { useSelectionScreen, type SelectionScreenState } from '../src/screens/selection/useSelectionScreen';
import { useChatSelection } from '../src/screens/selection/useChatSelection';
import type { ChatListing } from '../src/screens/selection/useChatListing';

const BACKUP = '/home/ada/Quillmere/00008130-001A2B3C4D5E6F70';
const STATES = CHATS.serverState as Record<string, ServerChatSyncState>;

let bridge: MockBridge;
// The hook's latest committed result: act() flushes the effect that keeps it.
const seen = {} as { current: SelectionScreenState };

function Probe() {
  const state = useSelectionScreen();
  useEffect(() => {
    seen.current = state;
  });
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
      check_backup_completeness: {
        value: { expectedFiles: 10, sampleSize: 10, samplePresent: 10, presentRatio: 1, complete: true, takenAt: null },
      },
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
    expect([...seen.current.selectedIm]).toEqual(['chat-sam']);
    expect([seen.current.totalSelected, seen.current.startDisabled, seen.current.label]).toEqual([1, false, 'Quill 1 selected →']);

    act(() => seen.current.changeChats('whatsapp', new Set(['447911123456@s.whatsapp.net'])));
    expect(seen.current.totalSelected).toBe(2);
    expect(saved()[BACKUP]).toEqual({ imessage: ['chat-sam'], whatsapp: ['447911123456@s.whatsapp.net'] });

    act(() => seen.current.clearSelection());
    expect([seen.current.totalSelected, seen.current.startDisabled]).toEqual([0, true]);
    expect(saved()[BACKUP]).toEqual({ imessage: [], whatsapp: [] });
  });

  it('starts the sync with the picked chats and forgets the date range', async () => {
    localStorage.setItem(DATE_RANGE_STORAGE_KEY, JSON.stringify({ preset: '30d', from: '', to: '' }));
    await mount(BACKUP, { [BACKUP]: { imessage: ['chat-dana'], whatsapp: [] } });
    expect([seen.current.rangeActive, seen.current.rangeText]).toEqual([true, 'last 30 days']);
    act(() => seen.current.setConfirmOpen(true));
    await act(() => seen.current.start());
    await settle();
    expect(seen.current.confirmOpen).toBe(false);
    expect(currentPath()).toBe('/sync');
    expect(currentState()).toMatchObject({ sources: ['imessage'], imessageChatIds: ['chat-dana'], whatsappChatIds: null });
    expect(JSON.parse(localStorage.getItem(DATE_RANGE_STORAGE_KEY)!)).toEqual({ preset: '', from: '', to: '' });
  });

  it.each([
    ['a phone backup', BACKUP, ['imessage', 'whatsapp', 'gallery'], true],
    ["this Mac's Messages", MAC_MESSAGES_PATH, ['imessage'], false],
  ])('offers the tabs of %s and shows the arrival summary only for a phone', async (_, path, tabs, summary) => {
    await mount(path, undefined, { summary: true });
    expect(seen.current.tabs).toEqual(tabs);
    expect(seen.current.summaryShown).toBe(summary);
    act(() => seen.current.setTab('gallery'));
    expect(seen.current.activeTab).toBe(path === BACKUP ? 'gallery' : 'imessage');
    act(() => seen.current.closeSummary());
    expect(seen.current.summaryShown).toBe(false);
  });

  it('goes back to the first page of rows on another tab, order, search or range', async () => {
    await mount();
    const more = () => act(() => seen.current.showMoreRows());
    more();
    expect(seen.current.rowsShown).toBe(400);
    const changes: Array<() => void> = [
      () => seen.current.setTab('whatsapp'),
      () => seen.current.chooseSort('name'),
      () => seen.current.setSearchFor('whatsapp', 'pri'),
      () => seen.current.setRange({ preset: '30d', from: '', to: '' }),
    ];
    for (const change of changes) {
      more();
      act(change);
      expect(seen.current.rowsShown).toBe(200);
    }
  });

  it('remembers a dismissed first-use tip across visits', async () => {
    await mount();
    expect(seen.current.guidanceDismissed).toBe(false);
    act(() => seen.current.dismissGuidance());
    cleanup();
    await mount();
    expect(seen.current.guidanceDismissed).toBe(true);
  });
});

describe('useChatSelection', () => {
  const IM = CHATS.listing.imessage as ChatSummary[];
  const WA = CHATS.listing.whatsapp as ChatSummary[];
  const listed = (over: Partial<ChatListing> = {}): ChatListing => ({
    imessage: IM,
    whatsapp: WA,
    unreadable: { imessage: null, whatsapp: null },
    listedFor: BACKUP,
    loading: false,
    countsLoaded: true,
    error: null,
    scrolledDuringLoad: false,
    fullListingTick: 1,
    ...over,
  });
  const picks = (r: { current: ReturnType<typeof useChatSelection> }) => [[...r.current.selectedIm], [...r.current.selectedWa]];
  const hook = (listing: ChatListing, ready = true) =>
    renderHook((p: { listing: ChatListing; ready: boolean }) => useChatSelection(BACKUP, p.listing, p.ready), {
      initialProps: { listing, ready },
    });

  beforeEach(() => {
    sessionStorage.setItem(SELECTION_KEY, JSON.stringify({ [BACKUP]: { imessage: ['chat-dana', 'gone'], whatsapp: [WA[0].chatId] } }));
  });

  it.each([
    ['the profile or server state is still loading', listed(), false],
    ['the lists are of another backup', listed({ listedFor: '/elsewhere' }), true],
    ['nothing is listed yet', listed({ imessage: [], whatsapp: [] }), true],
  ])('waits while %s', (_, listing, ready) => {
    const { result, rerender } = hook(listing, ready);
    expect(picks(result)).toEqual([[], []]);
    rerender({ listing: listed(), ready: true });
    expect(picks(result)).toEqual([['chat-dana'], [WA[0].chatId]]);
  });

  it('restores once per backup and saves only what the user changes', () => {
    const { result, rerender } = hook(listed());
    expect(picks(result)).toEqual([['chat-dana'], [WA[0].chatId]]);
    // Restoring alone writes nothing back: the stale id stays in storage until the user changes something.
    expect(saved()[BACKUP].imessage).toEqual(['chat-dana', 'gone']);
    act(() => result.current.clearChats());
    expect(saved()[BACKUP]).toEqual({ imessage: [], whatsapp: [] });
    rerender({ listing: listed({ fullListingTick: 2 }), ready: true });
    expect(picks(result)).toEqual([[], []]);
    act(() => result.current.changeChats('imessage', new Set(['chat-sam'])));
    expect(saved()[BACKUP]).toEqual({ imessage: ['chat-sam'], whatsapp: [] });
  });

  it('a full listing drops the picks it no longer lists and keeps the rest as they were', () => {
    const { result, rerender } = hook(listed());
    act(() => result.current.changeChats('imessage', new Set(['chat-dana', 'chat-sam'])));
    const whatsapp = result.current.selectedWa;
    rerender({ listing: listed({ imessage: IM.filter((c) => c.chatId !== 'chat-sam'), fullListingTick: 2 }), ready: true });
    expect(picks(result)).toEqual([['chat-dana'], [WA[0].chatId]]);
    expect(result.current.selectedWa).toBe(whatsapp);
    // The quick names between two full listings prune nothing.
    rerender({ listing: listed({ imessage: [], whatsapp: [], countsLoaded: false, fullListingTick: 2 }), ready: true });
    expect(picks(result)).toEqual([['chat-dana'], [WA[0].chatId]]);
  });
});
