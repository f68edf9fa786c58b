import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { StrictMode, useEffect } from 'react';
import { installMockBridge, type MockBridge, type MockHandler } from './mockBridge';
import { currentPath, currentState, renderScreen } from './screenHarness';
import { quietConsole } from './quietConsole';
import { probeHandlers } from './selectionMocks';
import PROBES from './fixtures/selection-probes.json';
import { BACKUP_COMPLETE_KEY, MAC_MESSAGES_PATH, useBackup } from '../src/state/backup/BackupContext';
import {
  AccountInfoNotice,
  FullDiskAccessNotice,
  FULL_DISK_ACCESS_URL,
  NewContentSummaryCard,
  decideSyncMode,
  mergeSummaryCounts,
  useSelectionData,
  type NewContentSummaryCardProps,
  type SelectionDataValue,
} from '../src/selection/data';
import type { UserProfile } from '../src/core/wire/account';
import { useAccountProfile, type AccountProfile } from '../src/selection/data/useAccountProfile';

let bridge: MockBridge;
let model: SelectionDataValue;
let openBackup: (path: string) => void;

function Probe() {
  const data = useSelectionData();
  const { useExistingBackup } = useBackup();
  useEffect(() => {
    model = data;
    openBackup = useExistingBackup;
  });
  return null;
}

const BACKUP = '/home/ada/Quillmere/00008110-AAAA';

async function settle(ms = 0) {
  await act(() => vi.advanceTimersByTimeAsync(ms));
}

async function show(path = BACKUP) {
  sessionStorage.setItem(BACKUP_COMPLETE_KEY, JSON.stringify({ backupPath: path, udid: 'x', durationSec: 0 }));
  renderScreen('/selective-chats', <Probe />);
  await settle();
}

function probes(overrides: Record<string, MockHandler> = {}) {
  bridge = installMockBridge(probeHandlers(overrides));
}

const logged = (message: string) =>
  bridge
    .callsOf('log_from_frontend')
    .filter((c) => c.args.message === message)
    .map((c) => c.args);

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date(2024, 2, 15, 14, 0, 0));
  sessionStorage.clear();
  quietConsole();
});

afterEach(() => {
  cleanup();
  bridge?.uninstall();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('selection data', () => {
  it('sends the five probes at once and keeps their answers', async () => {
    probes();
    await show();
    for (const cmd of [
      'detect_available_sources',
      'count_backup_messages',
      'count_gallery_breakdown',
      'count_gallery_pending_retry',
      'count_new_content',
    ]) {
      expect(bridge.callsOf(cmd).map((c) => c.args)).toEqual([{ backupPath: BACKUP }]);
    }
    expect(model.available).toEqual(PROBES.available.all);
    expect(model.counts).toEqual(PROBES.counts.both);
    expect(model.newContentCounts).toEqual(PROBES.newContent.tenItems);
    expect(model.galleryBreakdown).toEqual(PROBES.breakdown.someNew);
    expect(model.galleryPendingRetry).toBe(0);
    expect(model.countsLoading).toBe(false);
    expect(model.selected).toEqual(['imessage', 'whatsapp']);
    expect(model.profileStatus).toBe('loaded');
    expect(model.continueDisabled).toBe(false);
  });

  it('keeps only WhatsApp for a backup that holds only WhatsApp', async () => {
    probes({ detect_available_sources: { value: PROBES.available.whatsappOnly } });
    await show();
    expect(model.selected).toEqual(['whatsapp']);
    act(() => model.setSourceEnabled('imessage', true));
    expect(model.selected).toEqual(['whatsapp']);
    act(() => model.setSourceEnabled('whatsapp', false));
    expect(model.selected).toEqual([]);
    expect(model.continueDisabled).toBe(true);
  });

  it('drops the gallery when every device photo is uploaded or waiting for a retry', async () => {
    probes({
      detect_available_sources: { delayMs: 10, then: { value: PROBES.available.all } },
      count_gallery_breakdown: { value: PROBES.breakdown.allQueued },
      count_gallery_pending_retry: { value: 3 },
    });
    await show();
    act(() => model.setSourceEnabled('gallery', true));
    expect(model.selected).toEqual(['imessage', 'whatsapp', 'gallery']);
    expect(model.countsLoading).toBe(true);
    await settle(10);
    expect(model.selected).toEqual(['imessage', 'whatsapp']);
    // Chosen again by the user, it stays.
    act(() => model.setSourceEnabled('gallery', true));
    expect(model.selected).toEqual(['imessage', 'whatsapp', 'gallery']);
  });

  it('in Mac mode sends no message count, and a reload of the same backup only adds iMessage back', async () => {
    probes({ detect_available_sources: { value: PROBES.available.macGalleryOnly } });
    await show(MAC_MESSAGES_PATH);
    expect(bridge.callsOf('count_backup_messages')).toEqual([]);
    expect(model.counts).toBeNull();
    expect(model.selected).toEqual([]);
    expect(model.macAccessMissing).toBe(true);
    act(() => model.setSourceEnabled('gallery', true));

    // Access granted while away; focusing the window probes again.
    bridge.reply('detect_available_sources', { value: PROBES.available.macWithAccess });
    act(() => void window.dispatchEvent(new Event('focus')));
    await settle();
    expect(bridge.callsOf('detect_available_sources')).toHaveLength(2);
    expect(model.macAccessMissing).toBe(false);
    expect(model.selected).toEqual(['gallery', 'imessage']);
    expect(bridge.callsOf('count_backup_messages')).toEqual([]);

    act(() => void window.dispatchEvent(new Event('focus')));
    await settle();
    expect(bridge.callsOf('detect_available_sources')).toHaveLength(2);
  });

  it('selects iMessage for Mac Messages it may read', async () => {
    probes({ detect_available_sources: { value: PROBES.available.macWithAccess } });
    await show(MAC_MESSAGES_PATH);
    expect(model.selected).toEqual(['imessage']);
    expect(model.macAccessMissing).toBe(false);
  });

  it('stores nothing and warns when detection or the message count fails', async () => {
    probes({ count_backup_messages: { appError: { kind: 'Database', message: 'locked' } } });
    await show();
    expect(model.available).toBeNull();
    expect(model.counts).toBeNull();
    expect(model.newContentCounts).toBeNull();
    expect(model.countsLoading).toBe(false);
    expect(model.selected).toEqual(['imessage', 'whatsapp']);
    expect(logged('SourcePicker probe (detect + count) failed')).toEqual([
      expect.objectContaining({ level: 'warn', target: 'frontend::sync', fields: { page: 'SourcePicker', error: 'Database: locked' } }),
    ]);
  });

  it('lets the lesser probes fail alone', async () => {
    probes({
      count_gallery_breakdown: { appError: { kind: 'Io', message: 'x' } },
      count_gallery_pending_retry: { appError: { kind: 'Io', message: 'x' } },
      count_new_content: { text: 'nope' },
    });
    await show();
    expect(model.available).toEqual(PROBES.available.all);
    expect([model.galleryBreakdown, model.galleryPendingRetry, model.newContentCounts]).toEqual([null, 0, null]);
  });

  it('ignores the answers of a backup that was replaced while they were asked', async () => {
    probes({
      detect_available_sources: (args) =>
        args.backupPath === BACKUP ? { delayMs: 50, then: { value: PROBES.available.none } } : { value: PROBES.available.whatsappOnly },
    });
    await show();
    act(() => openBackup('/other'));
    await settle(100);
    expect(model.available).toEqual(PROBES.available.whatsappOnly);
    expect(model.selected).toEqual(['whatsapp']);
  });

  it('retries a failed profile every 15 s and when back online, and a loaded one on focus at most every 10 s', async () => {
    probes({ get_user_profile: { appError: { kind: 'Network', code: 'net.timeout', message: 'request timed out' } } });
    await show();
    const asked = () => bridge.callsOf('get_user_profile').length;
    expect(model.profileStatus).toBe('failed');
    expect(model.continueDisabled).toBe(true);
    expect(logged('SourcePicker profile fetch failed')).toHaveLength(1);
    expect(asked()).toBe(1);
    await settle(14_999);
    expect(asked()).toBe(1);
    await settle(1);
    expect(asked()).toBe(2);
    act(() => void window.dispatchEvent(new Event('online')));
    await settle();
    expect(asked()).toBe(3);
    // Focus does nothing while it has failed.
    act(() => void window.dispatchEvent(new Event('focus')));
    await settle();
    expect(asked()).toBe(3);

    bridge.reply('get_user_profile', { value: PROBES.profiles.noSources });
    act(() => void window.dispatchEvent(new Event('online')));
    await settle();
    expect(model.profileStatus).toBe('loaded');
    expect(asked()).toBe(4);
    await settle(30_000);
    expect(asked()).toBe(4);

    act(() => void window.dispatchEvent(new Event('focus')));
    await settle();
    expect(asked()).toBe(5);
    await settle(9_000);
    act(() => void window.dispatchEvent(new Event('focus')));
    await settle();
    expect(asked()).toBe(5);
    await settle(1_000);
    act(() => void window.dispatchEvent(new Event('focus')));
    await settle();
    expect(asked()).toBe(6);
  });

  it('treats an empty profile as failed and never asks twice at once', async () => {
    probes({ get_user_profile: { value: null } });
    await show();
    expect(model.profileStatus).toBe('failed');
    bridge.reply('get_user_profile', { delayMs: 100, then: { value: PROBES.profiles.noSources } });
    let first: Promise<UserProfile | null> | undefined;
    let second: Promise<UserProfile | null> | undefined;
    act(() => {
      first = model.refetchProfile();
      second = model.refetchProfile();
    });
    expect(model.retryingProfile).toBe(true);
    await settle(100);
    await expect(second).resolves.toBeNull();
    await expect(first).resolves.toEqual(PROBES.profiles.noSources);
    expect(bridge.callsOf('get_user_profile')).toHaveLength(2);
    expect(model.retryingProfile).toBe(false);
    expect(model.profileStatus).toBe('loaded');
  });

  describe('decideSyncMode', () => {
    const { imessageComplete, noSources, bothComplete } = PROBES.profiles;
    it.each<[string, UserProfile | null, string[], object | undefined, boolean, string]>([
      ['both sources, WhatsApp unknown', imessageComplete, ['imessage', 'whatsapp'], undefined, false, 'backfill'],
      ['the same with a range', imessageComplete, ['imessage', 'whatsapp'], undefined, true, 'forward'],
      ['complete iMessage alone', imessageComplete, ['imessage'], undefined, false, 'forward'],
      ['no iMessage entry', noSources, ['imessage'], undefined, false, 'backfill'],
      ['no iMessage entry, overridden', noSources, ['imessage'], { imessages: true }, false, 'forward'],
      ['WhatsApp overridden', imessageComplete, ['imessage', 'whatsapp'], { whatsapp: true }, false, 'forward'],
      ['both complete by either flag', bothComplete, ['imessage', 'whatsapp', 'gallery'], undefined, false, 'forward'],
      ['photos only', noSources, ['gallery'], undefined, false, 'forward'],
      ['no profile', null, ['imessage', 'whatsapp'], undefined, false, 'forward'],
    ])('%s → %s', (_, profile, sources, overrides, ranged, mode) => {
      expect(decideSyncMode(profile, sources, overrides, ranged)).toBe(mode);
    });
  });

  describe('startSync', () => {
    const request = {
      imessageChatIds: ['a', 'b'],
      whatsappChatIds: null,
      galleryAssetIds: ['p1'],
      fromDate: '2024-02-14T00:00:00.000Z',
      toDate: null,
      windows: null,
    };

    it('refreshes the profile, decides the mode and hands the request to the sync screen', async () => {
      probes({ get_user_profile: { value: PROBES.profiles.noSources } });
      await show();
      await act(() => model.startSync({ ...request, fromDate: null, sources: ['imessage', 'gallery'] }));
      expect(bridge.callsOf('get_user_profile')).toHaveLength(2);
      expect(currentPath()).toBe('/sync');
      expect(currentState()).toEqual({
        ...request,
        fromDate: null,
        sources: ['imessage', 'gallery'],
        forceFull: true,
        mode: 'backfill',
        kickId: Date.now(),
      });
      expect(logged('sync initiated from SourcePicker')).toEqual([
        expect.objectContaining({
          level: 'info',
          target: 'frontend::sync',
          fields: { page: 'SourcePicker', sources: ['imessage', 'gallery'], forceFull: true, mode: 'backfill', overrides: null },
        }),
      ]);
    });

    it('keeps a ranged sync forward when the refresh fails, whatever the profile held before', async () => {
      probes({ get_user_profile: { value: PROBES.profiles.noSources } });
      await show();
      bridge.reply('get_user_profile', { appError: { kind: 'Network', message: 'offline' } });
      await act(() => model.startSync(request));
      expect(logged('SourcePicker pre-sync profile refresh failed')).toHaveLength(1);
      expect(currentState()).toMatchObject({ sources: ['imessage', 'whatsapp'], mode: 'forward', fromDate: request.fromDate });
    });

    it('falls back to the profile held before, with its overrides, when the refresh fails', async () => {
      probes({ get_user_profile: { value: PROBES.profiles.noSources } });
      await show();
      bridge.reply('get_user_profile', { appError: { kind: 'Network', message: 'offline' } });
      await act(() => model.startSync({ sources: ['imessage'] }));
      expect(currentState()).toMatchObject({ mode: 'backfill', fromDate: null, windows: null });
      cleanup();
      await show();
      bridge.reply('get_user_profile', { appError: { kind: 'Network', message: 'offline' } });
      await act(() => model.startSync({ sources: ['imessage'], syncCompleteOverrides: { imessages: true } }));
      expect(currentState()).toMatchObject({ mode: 'forward' });
    });

    it('does nothing without an opened backup', async () => {
      probes();
      renderScreen('/selective-chats', <Probe />);
      await settle();
      expect(bridge.callsOf('detect_available_sources')).toEqual([]);
      await act(() => model.startSync());
      expect(currentPath()).toBe('/selective-chats');
    });
  });
});

describe('useAccountProfile', () => {
  // Renders the hook under StrictMode, whose second effect run is a new visit, and keeps its latest result.
  function probeProfile() {
    const seen = {} as { current: AccountProfile };
    function ProfileProbe() {
      const account = useAccountProfile();
      useEffect(() => {
        seen.current = account;
      });
      return null;
    }
    render(
      <StrictMode>
        <ProfileProbe />
      </StrictMode>,
    );
    return seen;
  }

  it('is retrying from the first render, and an answer of an earlier visit neither lands nor clears the flag', async () => {
    let calls = 0;
    probes({
      get_user_profile: () =>
        ++calls === 1 ? { delayMs: 50, then: { value: null } } : { delayMs: 100, then: { value: PROBES.profiles.noSources } },
    });
    const seen = probeProfile();
    expect(seen.current.retryingProfile).toBe(true);
    await settle(60);
    expect(calls).toBe(2);
    expect([seen.current.profileStatus, seen.current.retryingProfile]).toEqual(['loading', true]);
    await settle(50);
    expect([seen.current.profileStatus, seen.current.retryingProfile]).toEqual(['loaded', false]);
    expect(seen.current.profile).toEqual(PROBES.profiles.noSources);
    expect(seen.current.heldProfile()).toEqual(PROBES.profiles.noSources);
  });
});

function card(overrides: Partial<NewContentSummaryCardProps> = {}) {
  const props: NewContentSummaryCardProps = {
    counts: mergeSummaryCounts(PROBES.counts.both, PROBES.newContent.tenItems),
    galleryBreakdown: PROBES.breakdown.someNew,
    galleryPendingRetry: 0,
    newPhotos: PROBES.newContent.tenItems.photos,
    available: PROBES.available.all,
    profileStatus: 'loaded',
    countsLoading: false,
    onContinue: vi.fn(),
    onBackToDiscovery: vi.fn(),
    onRetry: vi.fn(),
    retrying: false,
    ...overrides,
  };
  render(<NewContentSummaryCard {...props} />);
  return props;
}
const buttons = () => screen.getAllByRole('button').map((b) => b.textContent?.trim());

describe('summary card', () => {
  it('counts the new items with the new-content figures', () => {
    const props = card();
    expect(screen.getByRole('heading').textContent).toBe('10 new items found');
    const entries = [...document.querySelectorAll('li')].map((li) => li.textContent);
    expect(entries).toEqual(['7 iMessage messages', '3 photos and files']);
    expect(screen.getByRole('button', { name: 'What photos and files include' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: /Choose What to Quill/ }));
    expect(props.onContinue).toHaveBeenCalledOnce();
    expect(document.querySelector('[data-tour="selective-continue"]')).not.toBeNull();
  });

  it('says which stores of the backup could not be read', () => {
    const unreadable = {
      imessage: null,
      whatsapp: "WhatsApp's chat store in this backup could not be read (the file is damaged: make a new backup of the phone).",
    };
    card({ unreadable });
    expect(screen.getAllByRole('alert').map((p) => p.textContent)).toEqual([unreadable.whatsapp]);
    cleanup();
    card();
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('says "item" for one', () => {
    card({ counts: mergeSummaryCounts(PROBES.counts.whatsappOnly, PROBES.newContent.oneWhatsApp), newPhotos: 0 });
    expect(screen.getByRole('heading').textContent).toBe('1 new item found');
    expect([...document.querySelectorAll('li')].map((li) => li.textContent)).toEqual(['1 WhatsApp message']);
  });

  it('groups large figures in the user’s locale', () => {
    card({ counts: mergeSummaryCounts(PROBES.counts.both, { ...PROBES.newContent.nothing, imessageMessages: 12345 }), newPhotos: 0 });
    expect(screen.getByRole('heading').textContent).toBe(`${(12345).toLocaleString()} new items found`);
  });

  it('computes new photos from the breakdown without a new-content count', () => {
    const base = { counts: PROBES.counts.oneUploaded, newPhotos: undefined, galleryPendingRetry: 3 };
    card({ ...base, galleryBreakdown: PROBES.breakdown.allQueued });
    expect(screen.getByRole('heading').textContent).toBe('Nothing new since your last quill');
    cleanup();
    card({ ...base, galleryBreakdown: PROBES.breakdown.someNew });
    expect(screen.getByRole('heading').textContent).toBe('12 new items found');
  });

  it('tells what was already quilled when nothing is new', () => {
    card({ counts: PROBES.counts.oneUploaded, galleryBreakdown: null, newPhotos: 0 });
    expect(screen.getByRole('heading').textContent).toBe('Nothing new since your last quill');
    expect(screen.getByText('1 item already quilled from this backup.')).toBeTruthy();
    expect(buttons()).toEqual(['Review Available Threads']);
  });

  it('offers only the way back when the backup holds nothing', () => {
    const props = card({ counts: PROBES.counts.empty, galleryBreakdown: null, newPhotos: 0, available: PROBES.available.none });
    expect(screen.getByRole('heading').textContent).toBe('No messages or photos found in this backup');
    expect(buttons()).toEqual(['Back to Discovery']);
    fireEvent.click(screen.getByRole('button'));
    expect(props.onBackToDiscovery).toHaveBeenCalledOnce();
  });

  it('offers a retry when the profile failed, reading "Checking…" while it runs', () => {
    const props = card({ profileStatus: 'failed' });
    expect(screen.getByRole('heading').textContent).toBe('Couldn’t check what’s new right now');
    expect(buttons()).toEqual(['Review Available Threads', 'Retry']);
    fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    expect(props.onRetry).toHaveBeenCalledOnce();
    cleanup();
    card({ profileStatus: 'failed', retrying: true });
    const checking = screen.getByRole('button', { name: 'Checking…' }) as HTMLButtonElement;
    expect(checking.disabled).toBe(true);
  });

  it('shows the loader while the counts are on their way', () => {
    card({ countsLoading: true });
    expect(screen.getByRole('status').getAttribute('aria-label')).toBe('READING YOUR BACKUP…');
    expect(buttons()).toEqual(['Choose What to Quill']);
    cleanup();
    card({ counts: null, countsLoading: false });
    expect(screen.getByRole('status')).toBeTruthy();
  });
});

describe('selection notices', () => {
  it('account notice retries and dims while checking', () => {
    const onRetry = vi.fn();
    const { rerender } = render(<AccountInfoNotice onRetry={onRetry} retrying={false} />);
    expect(screen.getByRole('alert').textContent).toContain("We couldn't load your account info");
    fireEvent.click(screen.getByRole('button', { name: 'Try again' }));
    expect(onRetry).toHaveBeenCalledOnce();
    rerender(<AccountInfoNotice onRetry={onRetry} retrying />);
    expect((screen.getByRole('button', { name: 'Checking…' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('Full Disk Access notice opens the settings pane and ignores a refusal', async () => {
    probes({ open_external_url: { text: 'URL scheme not allowed' } });
    render(<FullDiskAccessNotice />);
    fireEvent.click(screen.getByRole('button', { name: 'Open System Settings' }));
    await settle();
    expect(bridge.callsOf('open_external_url').map((c) => c.args)).toEqual([{ url: FULL_DISK_ACCESS_URL }]);
    expect(FULL_DISK_ACCESS_URL.startsWith('x-apple.systempreferences:')).toBe(true);
  });
});
