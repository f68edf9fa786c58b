// What the opened backup holds and what is new in it, the sources to sync, the account profile
// behind the sync-mode choice, and the start of a sync.

import { useCallback, useEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router';
import { invokeCommand, isDesktopWindow } from '../../core/bridge';
import { logger } from '../../core/logger';
import type { UserProfile } from '../../core/wire/account';
import type { AvailableSources, BackupMessageCounts, NewContentCounts, GalleryBreakdown } from '../../core/wire/selection';
import type { SourceKey, SyncMode } from '../../core/wire/sync';
import { MAC_MESSAGES_PATH, useBackup } from '../../state/backup/BackupContext';
import { ROUTES } from '../../state/routes';
import type { SyncStartState, SyncWindow } from '../../state/sync/types';
import { countGalleryBreakdown } from '../blocks/commands';
import { decideSyncMode, type SyncCompleteOverrides } from './syncMode';
import { useAccountProfile, type ProfileStatus } from './useAccountProfile';

export { PROFILE_RETRY_MS, type ProfileStatus } from './useAccountProfile';

const LOG = { target: 'frontend::sync', page: 'SourcePicker' } as const;

export const FOCUS_REFETCH_GAP_MS = 10_000;

export interface StartSyncOptions {
  sources?: SourceKey[];
  imessageChatIds?: string[] | null;
  whatsappChatIds?: string[] | null;
  galleryAssetIds?: string[] | null;
  fromDate?: string | null;
  toDate?: string | null;
  windows?: SyncWindow[] | null;
  syncCompleteOverrides?: SyncCompleteOverrides;
}

export interface SelectionDataValue {
  backupPath: string;
  selected: SourceKey[];
  available: AvailableSources | null;
  counts: BackupMessageCounts | null;
  newContentCounts: NewContentCounts | null;
  galleryBreakdown: GalleryBreakdown | null;
  galleryPendingRetry: number | null;
  countsLoading: boolean;
  profile: UserProfile | null;
  profileStatus: ProfileStatus;
  retryingProfile: boolean;
  refreshingProfile: boolean;
  macAccessMissing: boolean;
  continueDisabled: boolean;
  setSourceEnabled: (source: SourceKey, on: boolean) => void;
  refetchProfile: () => Promise<UserProfile | null>;
  startSync: (options?: StartSyncOptions) => Promise<void>;
}

const INITIAL_SOURCES: SourceKey[] = ['imessage', 'whatsapp'];

// Every device photo already uploaded or queued for a retry leaves nothing for the gallery to do.
function galleryAllDone(breakdown: GalleryBreakdown | null, pendingRetry: number | null): boolean {
  return !!breakdown && breakdown.device > 0 && breakdown.alreadySynced + (pendingRetry ?? 0) >= breakdown.device;
}

const probeKey = (reload: number, backupPath: string) => `${reload}:${backupPath}`;

export function useSelectionData(): SelectionDataValue {
  const navigate = useNavigate();
  const { complete } = useBackup();
  const backupPath = complete?.backupPath ?? '';
  const isMac = backupPath === MAC_MESSAGES_PATH;
  const { profile, profileStatus, retryingProfile, refetchProfile, setProfile, heldProfile } = useAccountProfile();

  const [selected, setSelected] = useState<SourceKey[]>(INITIAL_SOURCES);
  const [available, setAvailable] = useState<AvailableSources | null>(null);
  const [counts, setCounts] = useState<BackupMessageCounts | null>(null);
  const [newContentCounts, setNewContentCounts] = useState<NewContentCounts | null>(null);
  const [galleryBreakdown, setGalleryBreakdown] = useState<GalleryBreakdown | null>(null);
  const [galleryPendingRetry, setGalleryPendingRetry] = useState<number | null>(null);
  // The probes in flight are those of another backup or reload than the last that answered.
  const [answeredProbe, setAnsweredProbe] = useState<string | null>(null);
  const [refreshingProfile, setRefreshingProfile] = useState(false);
  const [reloadCounter, setReloadCounter] = useState(0);

  const adjustedPath = useRef<string | null>(null);
  const lastFocusFetch = useRef<number | null>(null);

  const countsLoading = !!backupPath && isDesktopWindow() && answeredProbe !== probeKey(reloadCounter, backupPath);

  useEffect(() => {
    if (!backupPath || !isDesktopWindow()) return;
    let superseded = false;
    const args = { backupPath };
    Promise.allSettled([
      invokeCommand('detect_available_sources', args),
      isMac ? Promise.resolve(null) : invokeCommand('count_backup_messages', args),
      countGalleryBreakdown(backupPath).catch(() => null),
      invokeCommand('count_gallery_pending_retry', args).catch(() => 0),
      invokeCommand('count_new_content', args).catch(() => null),
    ]).then(([detected, counted, breakdown, pending, fresh]) => {
      if (superseded) return;
      setAnsweredProbe(probeKey(reloadCounter, backupPath));
      if (detected.status === 'rejected' || counted.status === 'rejected') {
        const error = detected.status === 'rejected' ? detected.reason : (counted as PromiseRejectedResult).reason;
        logger.warn('SourcePicker probe (detect + count) failed', { ...LOG, error });
        return;
      }
      const sources = detected.value;
      const breakdownValue = breakdown.status === 'fulfilled' ? breakdown.value : null;
      const pendingValue = pending.status === 'fulfilled' && typeof pending.value === 'number' ? pending.value : null;
      setAvailable(sources);
      setCounts(counted.value);
      setGalleryBreakdown(breakdownValue);
      setGalleryPendingRetry(pendingValue);
      setNewContentCounts(fresh.status === 'fulfilled' ? fresh.value : null);

      const firstForPath = adjustedPath.current !== backupPath;
      adjustedPath.current = backupPath;
      setSelected((current) => {
        let next = current;
        if (isMac && sources?.imessage && !next.includes('imessage')) next = [...next, 'imessage'];
        if (firstForPath) {
          next = next.filter((key) => sources?.[key] !== false);
          if (galleryAllDone(breakdownValue, pendingValue)) next = next.filter((key) => key !== 'gallery');
        }
        return next;
      });
    });
    return () => {
      superseded = true;
    };
  }, [backupPath, isMac, reloadCounter]);

  const macAccessMissing = isMac && available !== null && !available.imessage;

  useEffect(() => {
    const onFocus = () => {
      if (macAccessMissing) setReloadCounter((n) => n + 1);
      if (profileStatus === 'failed') return;
      const now = Date.now();
      if (lastFocusFetch.current !== null && now - lastFocusFetch.current < FOCUS_REFETCH_GAP_MS) return;
      lastFocusFetch.current = now;
      void refetchProfile();
    };
    window.addEventListener('focus', onFocus);
    return () => window.removeEventListener('focus', onFocus);
  }, [macAccessMissing, profileStatus, refetchProfile]);

  const setSourceEnabled = useCallback(
    (source: SourceKey, on: boolean) => {
      setSelected((current) => {
        if (!on) return current.includes(source) ? current.filter((key) => key !== source) : current;
        if (current.includes(source) || (available !== null && !available[source])) return current;
        return [...current, source];
      });
    },
    [available],
  );

  const startSync = useCallback(
    async (options: StartSyncOptions = {}) => {
      if (!backupPath) return;
      const sources = options.sources ?? selected;
      const overrides = options.syncCompleteOverrides;
      const hasDateRange = !!options.fromDate || !!options.toDate;
      const heldBefore = heldProfile();
      setRefreshingProfile(true);
      let mode: SyncMode;
      try {
        const answer = await invokeCommand('get_user_profile');
        setProfile(answer ?? null);
        mode = decideSyncMode(answer ?? null, sources, overrides, hasDateRange);
      } catch (error) {
        logger.warn('SourcePicker pre-sync profile refresh failed', { ...LOG, error });
        // The profile held before still decides, with the range and the overrides: a failed refresh
        // must not turn a ranged sync into a backfill.
        mode = decideSyncMode(heldBefore, sources, overrides, hasDateRange);
      } finally {
        setRefreshingProfile(false);
      }
      logger.info('sync initiated from SourcePicker', {
        ...LOG,
        sources,
        forceFull: true,
        mode,
        overrides: overrides ?? null,
      });
      const state: SyncStartState = {
        sources: [...sources],
        forceFull: true,
        mode,
        kickId: Date.now(),
        imessageChatIds: options.imessageChatIds ?? null,
        whatsappChatIds: options.whatsappChatIds ?? null,
        galleryAssetIds: options.galleryAssetIds ?? null,
        fromDate: options.fromDate ?? null,
        toDate: options.toDate ?? null,
        windows: options.windows ?? null,
      };
      navigate(ROUTES.SYNC, { state });
    },
    [backupPath, selected, navigate, setProfile, heldProfile],
  );

  return {
    backupPath,
    selected,
    available,
    counts,
    newContentCounts,
    galleryBreakdown,
    galleryPendingRetry,
    countsLoading,
    profile,
    profileStatus,
    retryingProfile,
    refreshingProfile,
    macAccessMissing,
    continueDisabled: selected.length === 0 || refreshingProfile || profileStatus === 'failed',
    setSourceEnabled,
    refetchProfile,
    startSync,
  };
}
