import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, screen, within } from '@testing-library/react';
import { installMockBridge, type MockBridge, type MockHandler } from './mockBridge';
import { currentPath, currentState, LINUX_UA, renderScreen } from './screenHarness';
import { quietConsole } from './quietConsole';
import { probeHandlers } from './selectionMocks';
import USER_AGENTS from './userAgents.json';
import CHATS from './fixtures/selection-chats.json';
import PROBES from './fixtures/selection-probes.json';
import GALLERY from './fixtures/gallery.json';
import BACKUPS from './fixtures/existing-backups.json';
import { SELECTION_KEY } from '../src/state/routes';
import { BACKUP_COMPLETE_KEY, MAC_MESSAGES_PATH } from '../src/state/backup/BackupContext';
import { DATE_RANGE_STORAGE_KEY, type DateRangeSelection } from '../src/selection/blocks/dateRange';
import { dayAfterKey, startOfDateKey } from '../src/selection/blocks/dates';
import type { ChatSummary, ServerChatSyncState } from '../src/core/wire/selection';
import { SelectionScreen } from '../src/screens/selection/SelectionScreen';
import {
  alreadySyncedNote,
  arrivalToastText,
  backupAgeDays,
  buildSyncRequest,
  formatBytes,
  partialBackupText,
  readSavedSelection,
  restoredSelection,
  selectedParts,
  staleBackupTexts,
  type SyncRequestInput,
} from '../src/screens/selection/selectionModel';

const BACKUP = '/home/ada/Quillmere/00008130-001A2B3C4D5E6F70';
const IM = CHATS.listing.imessage as ChatSummary[];
const WA = CHATS.listing.whatsapp as ChatSummary[];
const STATES = CHATS.serverState as Record<string, ServerChatSyncState>;

let bridge: MockBridge;
let userAgent = LINUX_UA;

async function settle(ms = 0) {
  await act(() => vi.advanceTimersByTimeAsync(ms));
}

function handlers(overrides: Record<string, MockHandler> = {}): Record<string, MockHandler> {
  return probeHandlers({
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
    ...overrides,
  });
}

interface ShowOptions {
  path?: string;
  durationSec?: number;
  state?: unknown;
  saved?: Record<string, { imessage: string[]; whatsapp: string[] }>;
  range?: DateRangeSelection;
  overrides?: Record<string, MockHandler>;
}

async function show({ path = BACKUP, durationSec = 0, state = null, saved, range, overrides }: ShowOptions = {}) {
  sessionStorage.setItem(BACKUP_COMPLETE_KEY, JSON.stringify({ backupPath: path, udid: 'x', durationSec }));
  if (saved) sessionStorage.setItem(SELECTION_KEY, JSON.stringify(saved));
  if (range) localStorage.setItem(DATE_RANGE_STORAGE_KEY, JSON.stringify(range));
  bridge = installMockBridge(handlers(overrides));
  renderScreen('/selective-chats', <SelectionScreen />, state);
  await settle();
  await settle(400);
}

const bar = () => screen.getByTestId('selection-bar');
const startButton = () => within(bar()).getAllByRole('button').at(-1) as HTMLButtonElement;

async function confirmAndStart() {
  fireEvent.click(startButton());
  const dialog = screen.getByRole('dialog', { name: "Confirm what you're about to quill" });
  fireEvent.click(within(dialog).getAllByRole('button').at(-1)!);
  await settle();
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date(2024, 2, 15, 14, 0, 0));
  userAgent = LINUX_UA;
  vi.spyOn(navigator, 'userAgent', 'get').mockImplementation(() => userAgent);
  sessionStorage.clear();
  localStorage.clear();
  localStorage.setItem('qm_selective_firstrun_dismissed', '1');
  quietConsole();
});

afterEach(() => {
  cleanup();
  bridge?.uninstall();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('selection screen', { timeout: 20_000 }, () => {
  it('removes the local-storage copy of the saved selection when the page script loads', async () => {
    localStorage.setItem(SELECTION_KEY, '{"x":{"imessage":[],"whatsapp":[]}}');
    vi.resetModules();
    await import('../src/screens/selection/selectionModel');
    expect(localStorage.getItem(SELECTION_KEY)).toBeNull();
  });

  it.each<[string, { imessage: string[]; whatsapp: string[] } | undefined, string[], string[]]>([
    ['one surviving chat', { imessage: ['gone', 'chat-sam'], whatsapp: ['gone@s.whatsapp.net'] }, ['chat-sam'], []],
    ['none surviving', { imessage: ['gone'], whatsapp: ['gone@s.whatsapp.net'] }, [], []],
    ['no entry', undefined, [], []],
  ])('restores the saved selection: %s', (_, saved, im, wa) => {
    expect(restoredSelection(saved, IM, WA) ?? { imessage: [], whatsapp: [] }).toEqual({ imessage: im, whatsapp: wa });
  });

  it('reads the saved selection defensively', () => {
    sessionStorage.setItem(SELECTION_KEY, JSON.stringify({ a: { imessage: ['x'], whatsapp: [] }, b: { imessage: ['x'] }, c: 3 }));
    expect(readSavedSelection()).toEqual({ a: { imessage: ['x'], whatsapp: [] } });
    for (const text of ['[1,2]', 'null', '{oops', '"text"']) {
      sessionStorage.setItem(SELECTION_KEY, text);
      expect(readSavedSelection()).toEqual({});
    }
  });

  it('selects just the surviving saved chat once lists, profile and server state are in, and saves user changes', async () => {
    await show({ saved: { [BACKUP]: { imessage: ['gone', 'chat-sam'], whatsapp: [] } } });
    expect(within(bar()).getByText('1 iMessage selected')).toBeTruthy();
    expect(startButton().textContent).toBe('Quill 1 selected →');
    fireEvent.click(within(bar()).getByRole('button', { name: 'Clear selection' }));
    expect(JSON.parse(sessionStorage.getItem(SELECTION_KEY)!)).toEqual({ [BACKUP]: { imessage: [], whatsapp: [] } });
    expect(within(bar()).getByText('Nothing selected yet — tick the chats or photos you want to quill.')).toBeTruthy();
    expect(startButton().textContent).toBe('Quill\u00a0→');
    expect(startButton().disabled).toBe(true);
  });

  it('starts with nothing selected when no saved chat survives', async () => {
    await show({ saved: { [BACKUP]: { imessage: ['gone'], whatsapp: ['gone@s.whatsapp.net'] } } });
    expect(within(bar()).getByText('Nothing selected yet — tick the chats or photos you want to quill.')).toBeTruthy();
    // Nothing was changed by the user, so nothing is written back.
    expect(JSON.parse(sessionStorage.getItem(SELECTION_KEY)!)).toEqual({
      [BACKUP]: { imessage: ['gone'], whatsapp: ['gone@s.whatsapp.net'] },
    });
  });

  it('shows the tab counts over the kept chats and the bar for two iMessage and one WhatsApp chat', async () => {
    await show({ saved: { [BACKUP]: { imessage: ['chat-dana', 'chat-book'], whatsapp: ['447911123456@s.whatsapp.net'] } } });
    const tabs = screen.getAllByRole('tab').map((t) => t.textContent);
    expect(tabs).toEqual(['iMessage2 of 3 selected', 'WhatsApp1 of 2 selected', 'Photos0 of 0 selected']);
    expect(document.querySelector('[data-tour="selective-tabs"]')).not.toBeNull();
    expect(within(bar()).getByText('2 iMessage · 1 WhatsApp selected')).toBeTruthy();
    expect(within(bar()).getByText('· all time')).toBeTruthy();
    expect(startButton().textContent).toBe('Quill 3 selected →');
    expect(startButton().getAttribute('data-tour')).toBe('selective-quill');
  });

  it('counts photos ticked on the Photos tab in the tabs, the bar and the start request', async () => {
    const assets = GALLERY.assets as Record<string, unknown[]>;
    await show({
      saved: { [BACKUP]: { imessage: ['chat-dana', 'chat-book'], whatsapp: ['447911123456@s.whatsapp.net'] } },
      overrides: {
        list_gallery_albums: { value: GALLERY.albums },
        list_album_assets: (args) => ({ value: assets[String(args.albumId)] ?? [] }),
      },
    });
    fireEvent.click(screen.getByRole('tab', { name: /Photos/ }));
    fireEvent.click(screen.getByRole('checkbox', { name: 'Select all photos in Summer Memories' }));
    await settle();
    expect(screen.getByRole('tab', { name: /Photos/ }).textContent).toBe('Photos3 of 9 selected');
    expect(within(bar()).getByText('2 iMessage · 1 WhatsApp · 3 photos selected')).toBeTruthy();
    expect(within(bar()).getByText('~5.7 MB')).toBeTruthy();
    expect(startButton().textContent).toBe('Quill 6 selected →');
    await confirmAndStart();
    expect(currentState()).toMatchObject({
      sources: ['imessage', 'whatsapp', 'gallery'],
      imessageChatIds: ['chat-book', 'chat-dana'],
      galleryAssetIds: ['IMG-4', 'IMG-6', 'IMG-9'],
    });
  });

  describe('under a date range', () => {
    const assets = GALLERY.assets as Record<string, unknown[]>;
    const gallery = {
      list_gallery_albums: { value: GALLERY.albums },
      list_album_assets: ((args) => ({ value: assets[String(args.albumId)] ?? [] })) as MockHandler,
    };
    const photosTab = () => screen.getByRole('tab', { name: /Photos/ });

    async function pickPhotos(...albums: string[]) {
      fireEvent.click(photosTab());
      for (const album of albums) {
        fireEvent.click(screen.getByRole('checkbox', { name: `Select all photos in ${album}` }));
        await settle();
      }
    }

    it('counts and sends only the picks the range lets through', async () => {
      vi.setSystemTime(new Date(2024, 11, 15, 14, 0, 0));
      await show({ saved: { [BACKUP]: { imessage: ['chat-dana'], whatsapp: [] } }, overrides: gallery });
      // June 2024, undated, and 2019.
      await pickPhotos('Summer Memories', 'Wedding');
      expect(within(bar()).getByText('1 iMessage · 5 photos selected')).toBeTruthy();
      fireEvent.click(screen.getByRole('button', { name: 'Last 12 months' }));
      await settle(400);
      expect(photosTab().textContent).toBe('Photos4 of 8 selected');
      expect(screen.getByText('4 photos selected')).toBeTruthy();
      expect(within(bar()).getByText('1 iMessage · 4 photos selected')).toBeTruthy();
      expect(within(bar()).getByText('~6.7 MB')).toBeTruthy();
      expect(startButton().textContent).toBe('Quill 5 selected →');
      fireEvent.click(startButton());
      const dialog = screen.getByRole('dialog', { name: "Confirm what you're about to quill" });
      expect(within(dialog).getByText('5 selected · last 12 months')).toBeTruthy();
      expect(within(within(dialog).getByRole('region', { name: 'Photos' })).getByText('4')).toBeTruthy();
      expect(within(dialog).getByText('~6.7 MB to upload')).toBeTruthy();
      fireEvent.click(within(dialog).getAllByRole('button').at(-1)!);
      await settle();
      expect(currentState()).toMatchObject({
        sources: ['imessage', 'gallery'],
        galleryAssetIds: ['IMG-2', 'IMG-4', 'IMG-6', 'IMG-9'],
      });
    });

    it('offers no start and says why when nothing picked falls in the range, and the picks come back with a wider one', async () => {
      vi.setSystemTime(new Date(2024, 11, 15, 14, 0, 0));
      const empty = (chats: ChatSummary[]) => chats.map((c) => ({ ...c, messageCount: 0, mediaCount: 0 }));
      await show({
        saved: { [BACKUP]: { imessage: ['chat-dana'], whatsapp: ['447911123456@s.whatsapp.net'] } },
        overrides: {
          ...gallery,
          list_backup_chats: (args) => ({ value: args.fromDate ? { imessage: empty(IM), whatsapp: empty(WA) } : CHATS.listing }),
        },
      });
      await pickPhotos('Summer Memories');
      expect(within(bar()).getByText('1 iMessage · 1 WhatsApp · 3 photos selected')).toBeTruthy();
      fireEvent.click(screen.getByRole('button', { name: 'Last 30 days' }));
      await settle(400);
      const tabs = screen.getAllByRole('tab').map((t) => t.textContent);
      expect(tabs).toEqual(['iMessage0 of 0 selected', 'WhatsApp0 of 0 selected', 'Photos0 of 1 selected']);
      expect(screen.getByTestId('selection-bar-empty').textContent).toBe(
        'Nothing you picked falls in last 30 days — widen the date range or pick other chats or photos.',
      );
      expect(startButton().textContent).toBe('Quill\u00a0→');
      expect(startButton().disabled).toBe(true);
      fireEvent.click(screen.getByRole('button', { name: 'All time' }));
      await settle(400);
      expect(within(bar()).getByText('1 iMessage · 1 WhatsApp · 3 photos selected')).toBeTruthy();
      expect(startButton().disabled).toBe(false);
    });

    it('blames no range for a picked chat that holds nothing at all', async () => {
      await show({ saved: { [BACKUP]: { imessage: ['chat-old'], whatsapp: [] } } });
      expect(screen.getByTestId('selection-bar-empty').textContent).toBe(
        'Nothing selected yet — tick the chats or photos you want to quill.',
      );
    });
  });

  it('names the open backup by device and date and opens another of this computer’s backups', async () => {
    await show({ overrides: { list_existing_backups: { value: BACKUPS.two }, validate_existing_backup: { value: null } } });
    expect(screen.getByTestId('open-backup').textContent).toContain('Reading the backup of Test Phone from Dec 15, 2026');
    fireEvent.click(screen.getByRole('button', { name: 'Choose another backup' }));
    const dialog = screen.getByRole('dialog', { name: 'Choose another backup' });
    await act(async () => fireEvent.click(within(dialog).getByRole('button', { name: 'Open the backup of 0000-OLD from Mar 1, 2025' })));
    await settle();
    expect(bridge.callsOf('validate_existing_backup')[0].args).toEqual({ backupPath: BACKUPS.two[1].backupPath });
    expect(JSON.parse(sessionStorage.getItem(BACKUP_COMPLETE_KEY)!).backupPath).toBe(BACKUPS.two[1].backupPath);
    expect(screen.getByTestId('open-backup').textContent).toContain('Reading the backup of 0000-OLD from Mar 1, 2025');
  });

  it('hands the start request to the sync screen and resets the date range', async () => {
    await show({
      saved: { [BACKUP]: { imessage: ['chat-dana', 'chat-book'], whatsapp: ['447911123456@s.whatsapp.net'] } },
      range: { preset: '30d', from: '', to: '' },
    });
    fireEvent.click(startButton());
    const dialog = screen.getByRole('dialog', { name: "Confirm what you're about to quill" });
    expect(within(dialog).getByText('Ready to quill')).toBeTruthy();
    expect(within(dialog).getByText('3 selected · last 30 days')).toBeTruthy();
    const counts = [...dialog.querySelectorAll('.qm-confirm-row__count')].map((c) => c.textContent);
    expect(counts).toContain('120 messages · 4 media');
    expect(counts.join(' ')).not.toContain('124');
    fireEvent.click(within(dialog).getAllByRole('button').at(-1)!);
    await settle();
    expect(currentPath()).toBe('/sync');
    expect(currentState()).toMatchObject({
      sources: ['imessage', 'whatsapp'],
      imessageChatIds: ['chat-book', 'chat-dana'],
      whatsappChatIds: ['447911123456@s.whatsapp.net'],
      galleryAssetIds: null,
      fromDate: startOfDateKey('2024-02-14').toISOString(),
      toDate: null,
      windows: null,
      mode: 'forward',
      forceFull: true,
    });
    expect(JSON.parse(localStorage.getItem(DATE_RANGE_STORAGE_KEY)!)).toEqual({ preset: '', from: '', to: '' });
  });

  it('shows the already-synced toast for a one-chat range the service holds, and starts nothing', async () => {
    await show({
      saved: { [BACKUP]: { imessage: ['chat-dana'], whatsapp: [] } },
      range: { preset: 'custom', from: '2024-03-01', to: '2024-03-31' },
      overrides: { get_server_chat_sync_state: { value: STATES.danaWide } },
    });
    await confirmAndStart();
    expect(screen.getByText('That period is already synced for this chat.')).toBeTruthy();
    expect(currentPath()).toBe('/selective-chats');
    await settle(4500);
    expect(screen.queryByText('That period is already synced for this chat.')).toBeNull();
  });

  it('cuts a one-chat range into the stretches still to sync', async () => {
    await show({
      saved: { [BACKUP]: { imessage: ['chat-dana'], whatsapp: [] } },
      range: { preset: 'custom', from: '2024-03-01', to: '2024-03-31' },
      overrides: { get_server_chat_sync_state: { value: STATES.danaMidMarch } },
    });
    // The calendar greys the synced days of the one selected chat.
    fireEvent.click(screen.getByRole('button', { name: /^Start date/ }));
    expect(document.querySelector<HTMLButtonElement>('[data-date="2024-03-05"]')!.title).toBe('Already synced');
    expect(document.querySelector<HTMLButtonElement>('[data-date="2024-03-04"]')!.title).toBe('');
    fireEvent.keyDown(document, { key: 'Escape' });
    await confirmAndStart();
    expect(currentState()).toMatchObject({
      imessageChatIds: ['chat-dana'],
      windows: [
        { fromDate: startOfDateKey('2024-03-01').toISOString(), toDate: startOfDateKey('2024-03-05').toISOString() },
        { fromDate: startOfDateKey('2024-03-15').toISOString(), toDate: startOfDateKey('2024-04-01').toISOString() },
      ],
    });
  });

  it('keeps the start disabled while the profile has failed, even with a selection', async () => {
    await show({
      saved: { [BACKUP]: { imessage: ['chat-dana'], whatsapp: [] } },
      overrides: { get_user_profile: { appError: { kind: 'Network', message: 'offline' } } },
    });
    expect(screen.getByText("We couldn't load your account info")).toBeTruthy();
    expect(startButton().textContent).toBe('Quill 1 selected →');
    expect(startButton().disabled).toBe(true);
  });

  it('lists after 400 ms with the range, drops chats the new listing lacks and cancels the listing on leave', async () => {
    await show({ saved: { [BACKUP]: { imessage: ['chat-dana', 'chat-sam'], whatsapp: [] } } });
    const listed = () => bridge.callsOf('list_backup_chats').map((c) => c.args);
    expect(listed()).toEqual([{ backupPath: BACKUP, fromDate: null, toDate: null }]);
    expect(bridge.callsOf('list_backup_chat_names')).toHaveLength(1);
    bridge.reply('list_backup_chats', { value: { imessage: IM.filter((c) => c.chatId !== 'chat-sam'), whatsapp: WA } });
    fireEvent.click(screen.getByRole('button', { name: 'Last 30 days' }));
    expect(document.querySelector('.qm-loader')!.getAttribute('aria-label')).toBe('FILTERING LAST 30 DAYS…');
    await settle(399);
    expect(listed()).toHaveLength(1);
    await settle(1);
    expect(listed()[1]).toEqual({ backupPath: BACKUP, fromDate: startOfDateKey('2024-02-14').toISOString(), toDate: null });
    expect(within(bar()).getByText('1 iMessage selected')).toBeTruthy();
    expect(JSON.parse(localStorage.getItem(DATE_RANGE_STORAGE_KEY)!)).toEqual({ preset: '30d', from: '', to: '' });
    cleanup();
    expect(bridge.callsOf('cancel_chat_list')).toHaveLength(1);
  });

  it('shows the failure line when the full listing fails', async () => {
    await show({ overrides: { list_backup_chats: { appError: { kind: 'Parse', message: 'bad manifest' } } } });
    expect(screen.getByRole('alert').textContent).toBe('Could not load conversations. Check the backup path and try again.');
  });

  it('says in the picker that a store of the backup could not be read instead of finding no chats', async () => {
    const why = "WhatsApp's chat store in this backup could not be read (the file is damaged: make a new backup of the phone).";
    await show({
      overrides: { list_backup_chats: { value: { imessage: IM, whatsapp: [], unreadable: { imessage: null, whatsapp: why } } } },
    });
    fireEvent.click(screen.getByRole('tab', { name: /WhatsApp/ }));
    expect(screen.getByText(why)).toBeTruthy();
    expect(screen.queryByText('No chats found in this backup.')).toBeNull();
  });

  it('retries the server chat state every 15 s and on online while it reports failure', async () => {
    await show({ overrides: { get_server_chat_sync_state: { value: STATES.failed } } });
    const asked = () => bridge.callsOf('get_server_chat_sync_state').length;
    expect(asked()).toBe(1);
    expect(bridge.callsOf('get_server_chat_sync_state')[0].args).toEqual({});
    expect(bridge.callsOf('list_sync_runs').map((c) => c.args)).toEqual([{ limit: 100 }]);
    await settle(15_000);
    expect(asked()).toBe(2);
    bridge.reply('get_server_chat_sync_state', { value: STATES.empty });
    act(() => void window.dispatchEvent(new Event('online')));
    await settle();
    expect(asked()).toBe(3);
    await settle(30_000);
    expect(asked()).toBe(3);
  });

  it.each([
    [754, 'Your iPhone backup is ready (13 min). Pick what to quill next.'],
    [42.4, 'Your iPhone backup is ready (42 sec). Pick what to quill next.'],
  ])('announces a fresh backup of %s s and shows the summary first', async (durationSec, text) => {
    await show({ durationSec, state: { summary: true } });
    expect(screen.getByText(text)).toBeTruthy();
    expect(document.documentElement.style.getPropertyValue('--qm-toast-bottom')).toBe('88px');
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('New content found');
    expect(screen.getByText('10 new items found')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: /Choose What to Quill/ }));
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Choose what to sync');
    cleanup();
    expect(document.documentElement.style.getPropertyValue('--qm-toast-bottom')).toBe('');
  });

  it('in Mac mode shows the picker with the iMessage tab alone', async () => {
    userAgent = USER_AGENTS.macos;
    await show({
      path: MAC_MESSAGES_PATH,
      state: { summary: true },
      overrides: { detect_available_sources: { value: PROBES.available.macWithAccess } },
    });
    expect(screen.getByText('Your Mac messages are ready. Pick what to quill next.')).toBeTruthy();
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Choose what to sync');
    expect(screen.getAllByRole('tab').map((t) => t.textContent)).toEqual(['iMessage0 of 3 selected']);
    expect(screen.queryByText('Sync only iMessages from Mac instead')).toBeNull();
  });

  it('shows no stale-backup notice for a backup taken 23 hours ago', async () => {
    const taken = new Date(Date.now() - 23 * 3_600_000).toISOString();
    await show({
      overrides: {
        check_backup_completeness: {
          value: { expectedFiles: 10, sampleSize: 10, samplePresent: 10, presentRatio: 1, complete: true, takenAt: taken },
        },
      },
    });
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Choose what to sync');
    expect(screen.queryByText(/days? old/)).toBeNull();
  });

  it('shows the stale-backup notice from one day on, and the partial-backup chip', async () => {
    const taken = new Date(Date.now() - 49 * 3_600_000).toISOString();
    await show({
      overrides: {
        check_backup_completeness: {
          value: { expectedFiles: 500, sampleSize: 400, samplePresent: 240, presentRatio: 0.6, complete: false, takenAt: taken },
        },
      },
    });
    expect(screen.getByText('Backup from Mar 13, 2024 (2 days old)')).toBeTruthy();
    expect(
      screen.getByText(
        'Your backup is 2 days old. Connect your iPhone to update your backup with the latest WhatsApp messages, iMessages, and Photos.',
      ),
    ).toBeTruthy();
    expect(screen.getByText('Things to know (1)')).toBeTruthy();
    expect(screen.getByText('Partial backup (~60%) — re-take for everything')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Connect iPhone to Update' }));
    expect(currentPath()).toBe('/discovery');
    expect(currentState()).toEqual({ freshBackup: true });
  });

  it('shows the guidance until dismissed, and remembers that', async () => {
    localStorage.removeItem('qm_selective_firstrun_dismissed');
    await show();
    fireEvent.click(screen.getByRole('button', { name: 'Dismiss guidance' }));
    expect(screen.queryByText(/Tick the chats and photos/)).toBeNull();
    expect(localStorage.getItem('qm_selective_firstrun_dismissed')).toBe('1');
  });
});

describe('selection rules', () => {
  const base = (fields: Partial<SyncRequestInput> = {}): SyncRequestInput => ({
    macMode: false,
    sources: ['imessage', 'whatsapp'],
    imessageChats: IM,
    whatsappChats: WA,
    keptImessage: IM.filter((c) => c.messageCount + c.mediaCount > 0),
    keptWhatsapp: WA,
    selectedImessage: new Set(),
    selectedWhatsapp: new Set(),
    selectedPhotos: new Set(),
    range: { preset: '', from: '', to: '' },
    bounds: { from: null, to: null },
    serverState: null,
    ...fields,
  });
  const request = (fields: Partial<SyncRequestInput>) => {
    const outcome = buildSyncRequest(base(fields));
    if (outcome.kind !== 'start') throw new Error('no start');
    return outcome.request;
  };

  it('sends null for every listed chat, the others sorted for all but one, and an explicit list past a hidden chat', () => {
    const every = new Set(IM.map((c) => c.chatId));
    expect(request({ selectedImessage: every, keptImessage: IM }).imessageChatIds).toBeNull();
    expect(request({ selectedImessage: new Set(['chat-sam', 'chat-dana', 'chat-old']), keptImessage: IM }).imessageChatIds).toEqual([
      'chat-dana',
      'chat-old',
      'chat-sam',
    ]);
    // "Old thread" has nothing in it and is hidden once the counts are in.
    expect(request({ selectedImessage: every }).imessageChatIds).toEqual(['chat-book', 'chat-dana', 'chat-sam']);
  });

  it('leaves out a message source with nothing selected, and WhatsApp in Mac mode', () => {
    const photosOnly = request({ sources: ['imessage', 'whatsapp', 'gallery'], selectedPhotos: new Set(['p2', 'p1']) });
    expect(photosOnly.sources).toEqual(['gallery']);
    expect(photosOnly.galleryAssetIds).toEqual(['p1', 'p2']);
    const mac = request({ macMode: true, selectedImessage: new Set(['chat-dana']), selectedWhatsapp: new Set([WA[0].chatId]) });
    expect(mac.sources).toEqual(['imessage']);
    expect(mac.whatsappChatIds).toBeNull();
  });

  it('windows a one-chat custom range only where the service lacks it', () => {
    const march = {
      range: { preset: 'custom', from: '2024-03-01', to: '2024-03-31' } as DateRangeSelection,
      bounds: { from: startOfDateKey('2024-03-01'), to: dayAfterKey('2024-03-31') },
      selectedImessage: new Set(['chat-dana']),
    };
    expect(request({ ...march, serverState: STATES.danaMidMarch }).windows).toEqual([
      { fromDate: startOfDateKey('2024-03-01').toISOString(), toDate: startOfDateKey('2024-03-05').toISOString() },
      { fromDate: startOfDateKey('2024-03-15').toISOString(), toDate: startOfDateKey('2024-04-01').toISOString() },
    ]);
    expect(buildSyncRequest(base({ ...march, serverState: STATES.danaWide }))).toEqual({ kind: 'already-synced' });
    expect(request({ ...march, serverState: STATES.empty }).windows).toBeNull();
    // Two chats, a photo, or no server state: one run over the whole range.
    expect(
      request({ ...march, serverState: STATES.danaMidMarch, selectedImessage: new Set(['chat-dana', 'chat-sam']) }).windows,
    ).toBeNull();
    expect(request({ ...march, serverState: STATES.danaMidMarch, selectedPhotos: new Set(['p']) }).windows).toBeNull();
    expect(request(march).windows).toBeNull();
    const open = {
      ...march,
      range: { preset: 'custom', from: '', to: '2024-03-31' } as DateRangeSelection,
      bounds: { from: null, to: dayAfterKey('2024-03-31') },
    };
    expect(request({ ...open, serverState: STATES.danaMidMarch }).windows).toEqual([
      { fromDate: null, toDate: startOfDateKey('2024-03-05').toISOString() },
      { fromDate: startOfDateKey('2024-03-15').toISOString(), toDate: startOfDateKey('2024-04-01').toISOString() },
    ]);
  });

  it('tells the mode choice a source is complete only when every selected chat of it is', () => {
    const state = STATES.danaMidMarch;
    expect(request({ serverState: state, selectedImessage: new Set(['chat-dana']) }).syncCompleteOverrides).toEqual({ imessages: true });
    expect(request({ serverState: state, selectedImessage: new Set(['chat-dana', 'chat-sam']) }).syncCompleteOverrides).toEqual({});
    expect(request({ serverState: state, selectedWhatsapp: new Set([WA[0].chatId]) }).syncCompleteOverrides).toEqual({ whatsapp: true });
    expect(request({ selectedImessage: new Set(['chat-dana']) })).not.toHaveProperty('syncCompleteOverrides');
  });

  it.each([
    [754, false, 'Your iPhone backup is ready (13 min). Pick what to quill next.'],
    [42.4, false, 'Your iPhone backup is ready (42 sec). Pick what to quill next.'],
    [3600, false, 'Your iPhone backup is ready (60 min). Pick what to quill next.'],
    [59.6, false, 'Your iPhone backup is ready (60 sec). Pick what to quill next.'],
    [90, false, 'Your iPhone backup is ready (2 min). Pick what to quill next.'],
    [0.2, false, 'Your iPhone backup is ready (1 sec). Pick what to quill next.'],
    [0, true, 'Your Mac messages are ready. Pick what to quill next.'],
  ])('arrival toast for %s s (Mac %s)', (seconds, mac, text) => {
    expect(arrivalToastText(mac, seconds)).toBe(text);
  });

  it.each([
    [0, '0 B'],
    [-5, '0 B'],
    [500, '500 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [10240, '10 KB'],
    [5452595, '5.2 MB'],
    [10737418240, '10 GB'],
  ])('formatBytes(%s) = %s', (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });

  it('writes the bar parts and the already-synced note', () => {
    expect(selectedParts(2, 1, 3)).toBe('2 iMessage · 1 WhatsApp · 3 photos');
    expect(selectedParts(0, 0, 1)).toBe('1 photo');
    expect(alreadySyncedNote(0, 3, 0)).toBeNull();
    expect(alreadySyncedNote(3, 3, 0)).toBe('All already synced. Only new messages will be added.');
    expect(alreadySyncedNote(3, 3, 2)).toBe('3 already synced. Only their new messages will be added.');
    expect(alreadySyncedNote(1, 3, 0)).toBe('1 already synced. Only their new messages will be added.');
  });

  it('counts a backup’s age in whole days', () => {
    const now = new Date(2024, 2, 15, 14);
    const hoursAgo = (h: number) => new Date(now.getTime() - h * 3_600_000).toISOString();
    expect(backupAgeDays(hoursAgo(23), now)).toBe(0);
    expect(backupAgeDays(hoursAgo(49), now)).toBe(2);
    expect(backupAgeDays(hoursAgo(-5), now)).toBe(0);
    expect(backupAgeDays('garbage', now)).toBeNull();
    expect(staleBackupTexts(hoursAgo(30), 1).title).toMatch(/\(1 day old\)$/);
    expect(partialBackupText(0.874)).toBe('Partial backup (~87%) — re-take for everything');
  });
});
