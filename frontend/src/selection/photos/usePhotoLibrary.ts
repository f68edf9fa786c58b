// The photos tab's state, kept by the selection screen so that it outlives tab switches: the
// albums of the opened backup, their cached contents, the photo selection and where the user is.

import { useCallback, useEffect, useEffectEvent, useMemo, useState } from 'react';
import { isDesktopWindow } from '../../core/bridge';
import { PHOTO_SELECTION_KEY } from '../../state/routes';
import { logger } from '../../core/logger';
import {
  assetIndex,
  inRangeCounts,
  isPhotoInRange,
  photoTotal,
  prefetchQueue,
  runPrefetch,
  selectedSize,
  selectionWithin,
  toggleAlbumSelection,
  type PhotoRange,
} from './photoLibrary';
import { countGalleryBreakdown, listAlbumAssets, listGalleryAlbums } from '../blocks/commands';
import type { GalleryAlbum, GalleryAlbumAsset, GalleryBreakdown } from '../../core/wire/selection';

export interface OpenAlbum {
  albumId: string;
  title: string;
}

export interface PhotoLibrary {
  backupPath: string | null;
  range: PhotoRange;
  albums: GalleryAlbum[];
  albumsLoading: boolean;
  breakdown: GalleryBreakdown | null;
  selection: ReadonlySet<string>;
  // The selected photos the run would take under the range: what the screen counts and sends.
  selectionInRange: ReadonlySet<string>;
  togglePhoto: (assetId: string) => void;
  toggleAlbum: (album: GalleryAlbum) => Promise<void>;
  // Also closes an open album, as the screen's "Clear selection" does.
  clearSelection: () => void;
  openAlbum: OpenAlbum | null;
  setOpenAlbum: (album: OpenAlbum | null) => void;
  currentFolder: string | null;
  setCurrentFolder: (albumId: string | null) => void;
  cache: ReadonlyMap<string, readonly GalleryAlbumAsset[]>;
  cacheVersion: number;
  storeAssets: (albumId: string, photos: readonly GalleryAlbumAsset[]) => void;
  inRange: (photo: GalleryAlbumAsset) => boolean;
  inRangeCounts: ReadonlyMap<string, number>;
  photoTotal: number;
  selectedSize: number;
  coversLoaded: ReadonlySet<string>;
  coversFailed: ReadonlySet<string>;
  markCover: (albumId: string, loaded: boolean) => void;
}

const log = (message: string, fields: Record<string, unknown>) =>
  logger.warn(message, { target: 'frontend::ui', component: 'PhotosTab', ...fields });

type AlbumCache = ReadonlyMap<string, readonly GalleryAlbumAsset[]>;

// Everything that belongs to one backup: another backup starts from an empty one.
interface BackupPhotos {
  path: string | null;
  albums: GalleryAlbum[];
  listed: boolean;
  breakdown: GalleryBreakdown | null;
  cache: AlbumCache;
  // Counts every change of the cache, across backups too.
  version: number;
  selection: ReadonlySet<string>;
  openAlbum: OpenAlbum | null;
  currentFolder: string | null;
  coversLoaded: ReadonlySet<string>;
  coversFailed: ReadonlySet<string>;
}

// The picked photos of each backup, kept in per-window storage so that a reload or a new start keeps them.
function savedPhotos(path: string | null): Set<string> {
  if (path === null) return new Set();
  try {
    const all: unknown = JSON.parse(sessionStorage.getItem(PHOTO_SELECTION_KEY) ?? 'null');
    const ids = all && typeof all === 'object' ? (all as Record<string, unknown>)[path] : null;
    return Array.isArray(ids) ? new Set(ids.filter((id): id is string => typeof id === 'string')) : new Set();
  } catch {
    return new Set();
  }
}

function savePhotos(path: string, selection: ReadonlySet<string>): void {
  try {
    const parsed: unknown = JSON.parse(sessionStorage.getItem(PHOTO_SELECTION_KEY) ?? 'null');
    const all = parsed && typeof parsed === 'object' && !Array.isArray(parsed) ? (parsed as Record<string, unknown>) : {};
    all[path] = [...selection];
    sessionStorage.setItem(PHOTO_SELECTION_KEY, JSON.stringify(all));
  } catch {
    // a full or blocked storage only costs the memory across a reload
  }
}

const emptyPhotos = (path: string | null, version: number): BackupPhotos => ({
  path,
  albums: [],
  listed: false,
  breakdown: null,
  cache: new Map(),
  version,
  selection: savedPhotos(path),
  openAlbum: null,
  currentFolder: null,
  coversLoaded: new Set(),
  coversFailed: new Set(),
});

const withAlbum = (s: BackupPhotos, albumId: string, photos: readonly GalleryAlbumAsset[]) => ({
  cache: new Map(s.cache).set(albumId, photos),
  version: s.version + 1,
});

// `backupPath` null (no device backup, or this Mac's Messages) loads nothing.
export function usePhotoLibrary(backupPath: string | null, from: Date | null, to: Date | null): PhotoLibrary {
  const fromMs = from?.getTime() ?? null;
  const toMs = to?.getTime() ?? null;
  const range = useMemo<PhotoRange>(
    () => ({ from: fromMs === null ? null : new Date(fromMs), to: toMs === null ? null : new Date(toMs) }),
    [fromMs, toMs],
  );

  const [state, setState] = useState(() => emptyPhotos(backupPath, 0));
  if (state.path !== backupPath) setState(emptyPhotos(backupPath, state.version + 1));
  // An answer for another backup than the one shown changes nothing.
  const updateFor = useCallback(
    (path: string | null, change: (s: BackupPhotos) => Partial<BackupPhotos>) =>
      setState((s) => (s.path === path ? { ...s, ...change(s) } : s)),
    [],
  );
  const update = useCallback((change: (s: BackupPhotos) => Partial<BackupPhotos>) => setState((s) => ({ ...s, ...change(s) })), []);

  const { path: shownPath, selection: picked } = state;
  useEffect(() => {
    if (shownPath !== null) savePhotos(shownPath, picked);
  }, [shownPath, picked]);

  const storeAssets = useCallback(
    (albumId: string, photos: readonly GalleryAlbumAsset[]) => update((s) => withAlbum(s, albumId, photos)),
    [update],
  );

  useEffect(() => {
    if (!backupPath || !isDesktopWindow()) return;
    let current = true;
    const answer = (change: (s: BackupPhotos) => Partial<BackupPhotos>) => {
      if (current) updateFor(backupPath, change);
    };
    listGalleryAlbums(backupPath).then(
      (list) => answer(() => ({ albums: Array.isArray(list) ? list : [], listed: true })),
      (error: unknown) => {
        log('list_gallery_albums failed', { error });
        answer(() => ({ listed: true }));
      },
    );
    countGalleryBreakdown(backupPath).then(
      (b) => answer(() => ({ breakdown: b ?? null })),
      (error: unknown) => log('count_gallery_breakdown failed', { error }),
    );
    return () => {
      current = false;
    };
  }, [backupPath, updateFor]);

  const isCached = useEffectEvent((albumId: string) => state.cache.has(albumId));
  const { albums } = state;
  useEffect(() => {
    if (!backupPath || albums.length === 0) return;
    let stopped = false;
    void runPrefetch(
      prefetchQueue(albums, (albumId) => isCached(albumId)),
      async (album) => {
        const list = await listAlbumAssets(backupPath, album.albumId);
        if (!stopped && Array.isArray(list)) updateFor(backupPath, (s) => withAlbum(s, album.albumId, list));
      },
      () => stopped,
    );
    return () => {
      stopped = true;
    };
  }, [albums, backupPath, updateFor]);

  const togglePhoto = useCallback(
    (assetId: string) =>
      update((s) => {
        const next = new Set(s.selection);
        if (next.has(assetId)) next.delete(assetId);
        else next.add(assetId);
        return { selection: next };
      }),
    [update],
  );

  const { cache } = state;
  const toggleAlbum = useCallback(
    async (album: GalleryAlbum) => {
      const cached = cache.get(album.albumId);
      if (cached) {
        update((s) => ({ selection: toggleAlbumSelection(cached, range, s.selection) }));
        return;
      }
      const path = backupPath;
      if (!path) return;
      let photos: GalleryAlbumAsset[];
      try {
        const list = await listAlbumAssets(path, album.albumId);
        photos = Array.isArray(list) ? list : [];
      } catch (error) {
        log('list_album_assets failed', { albumId: album.albumId, error });
        return;
      }
      updateFor(path, (s) => ({ ...withAlbum(s, album.albumId, photos), selection: toggleAlbumSelection(photos, range, s.selection) }));
    },
    [backupPath, cache, range, update, updateFor],
  );

  const clearSelection = useCallback(() => update(() => ({ selection: new Set(), openAlbum: null })), [update]);
  const setOpenAlbum = useCallback((openAlbum: OpenAlbum | null) => update(() => ({ openAlbum })), [update]);
  const setCurrentFolder = useCallback((currentFolder: string | null) => update(() => ({ currentFolder })), [update]);

  const markCover = useCallback(
    (albumId: string, loaded: boolean) => {
      const add = (prev: ReadonlySet<string>) => (prev.has(albumId) ? prev : new Set(prev).add(albumId));
      update((s) => (loaded ? { coversLoaded: add(s.coversLoaded) } : { coversFailed: add(s.coversFailed) }));
    },
    [update],
  );

  const inRange = useCallback((photo: GalleryAlbumAsset) => isPhotoInRange(photo, range), [range]);

  const index = useMemo(() => assetIndex(cache), [cache]);
  const counts = useMemo(() => inRangeCounts(cache, range), [cache, range]);
  const total = useMemo(() => photoTotal(albums, cache, range), [albums, cache, range]);
  const selectionInRange = useMemo(() => selectionWithin(state.selection, index.taken, range), [state.selection, index, range]);
  const size = useMemo(() => selectedSize(selectionInRange, index.sizes), [selectionInRange, index]);

  return {
    backupPath,
    range,
    albums,
    albumsLoading: !!backupPath && isDesktopWindow() && !state.listed,
    breakdown: state.breakdown,
    selection: state.selection,
    selectionInRange,
    togglePhoto,
    toggleAlbum,
    clearSelection,
    openAlbum: state.openAlbum,
    setOpenAlbum,
    currentFolder: state.currentFolder,
    setCurrentFolder,
    cache,
    cacheVersion: state.version,
    storeAssets,
    inRange,
    inRangeCounts: counts,
    photoTotal: total,
    selectedSize: size,
    coversLoaded: state.coversLoaded,
    coversFailed: state.coversFailed,
    markCover,
  };
}
