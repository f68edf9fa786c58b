// The photos tab's state, kept by the selection screen so that it outlives tab switches: the
// albums of the opened backup, their cached contents, the photo selection and where the user is.

import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { isDesktopWindow } from '../../core/bridge';
import { logger } from '../../core/logger';
import {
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
import {
  countGalleryBreakdown,
  listAlbumAssets,
  listGalleryAlbums,
  type GalleryAlbum,
  type GalleryAlbumAsset,
  type GalleryBreakdown,
} from '../blocks/commands';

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

// `backupPath` null (no device backup, or this Mac's Messages) loads nothing.
export function usePhotoLibrary(backupPath: string | null, from: Date | null, to: Date | null): PhotoLibrary {
  const fromMs = from?.getTime() ?? null;
  const toMs = to?.getTime() ?? null;
  const range = useMemo<PhotoRange>(
    () => ({ from: fromMs === null ? null : new Date(fromMs), to: toMs === null ? null : new Date(toMs) }),
    [fromMs, toMs],
  );

  const [albums, setAlbums] = useState<GalleryAlbum[]>([]);
  const [albumsLoading, setAlbumsLoading] = useState(false);
  const [breakdown, setBreakdown] = useState<GalleryBreakdown | null>(null);
  const [selection, setSelection] = useState<ReadonlySet<string>>(() => new Set());
  const [openAlbum, setOpenAlbum] = useState<OpenAlbum | null>(null);
  const [currentFolder, setCurrentFolder] = useState<string | null>(null);
  const [cacheVersion, setCacheVersion] = useState(0);
  const [coversLoaded, setCoversLoaded] = useState<ReadonlySet<string>>(() => new Set());
  const [coversFailed, setCoversFailed] = useState<ReadonlySet<string>>(() => new Set());
  const cache = useRef(new Map<string, readonly GalleryAlbumAsset[]>());
  const sizes = useRef(new Map<string, number>());
  const taken = useRef(new Map<string, string | null>());
  const pathRef = useRef(backupPath);
  pathRef.current = backupPath;

  const storeAssets = useCallback((albumId: string, photos: readonly GalleryAlbumAsset[]) => {
    cache.current.set(albumId, photos);
    for (const p of photos) {
      if (typeof p.fileSize === 'number') sizes.current.set(p.assetId, p.fileSize);
      taken.current.set(p.assetId, p.takenAt ?? null);
    }
    setCacheVersion((v) => v + 1);
  }, []);

  useEffect(() => {
    cache.current = new Map();
    sizes.current = new Map();
    taken.current = new Map();
    setAlbums([]);
    setSelection(new Set());
    setOpenAlbum(null);
    setCurrentFolder(null);
    setBreakdown(null);
    setCoversLoaded(new Set());
    setCoversFailed(new Set());
    setCacheVersion((v) => v + 1);
    if (!backupPath || !isDesktopWindow()) {
      setAlbumsLoading(false);
      return;
    }
    let current = true;
    setAlbumsLoading(true);
    listGalleryAlbums(backupPath)
      .then(
        (list) => {
          if (current) setAlbums(Array.isArray(list) ? list : []);
        },
        (error: unknown) => log('list_gallery_albums failed', { error }),
      )
      .finally(() => {
        if (current) setAlbumsLoading(false);
      });
    countGalleryBreakdown(backupPath).then(
      (b) => {
        if (current) setBreakdown(b ?? null);
      },
      (error: unknown) => log('count_gallery_breakdown failed', { error }),
    );
    return () => {
      current = false;
    };
  }, [backupPath]);

  useEffect(() => {
    if (!backupPath || albums.length === 0) return;
    let stopped = false;
    const queue = prefetchQueue(albums, (id) => cache.current.has(id));
    void runPrefetch(
      queue,
      async (album) => {
        const list = await listAlbumAssets(backupPath, album.albumId);
        if (!stopped && Array.isArray(list)) storeAssets(album.albumId, list);
      },
      () => stopped,
    );
    return () => {
      stopped = true;
    };
  }, [albums, backupPath, storeAssets]);

  const togglePhoto = useCallback((assetId: string) => {
    setSelection((prev) => {
      const next = new Set(prev);
      if (next.has(assetId)) next.delete(assetId);
      else next.add(assetId);
      return next;
    });
  }, []);

  const toggleAlbum = useCallback(
    async (album: GalleryAlbum) => {
      let photos = cache.current.get(album.albumId);
      if (!photos) {
        const path = pathRef.current;
        if (!path) return;
        try {
          const list = await listAlbumAssets(path, album.albumId);
          if (pathRef.current !== path) return;
          photos = Array.isArray(list) ? list : [];
          storeAssets(album.albumId, photos);
        } catch (error) {
          log('list_album_assets failed', { albumId: album.albumId, error });
          return;
        }
      }
      const loaded = photos;
      setSelection((prev) => toggleAlbumSelection(loaded, range, prev));
    },
    [range, storeAssets],
  );

  const clearSelection = useCallback(() => {
    setSelection(new Set());
    setOpenAlbum(null);
  }, []);

  const markCover = useCallback((albumId: string, loaded: boolean) => {
    const add = (prev: ReadonlySet<string>) => (prev.has(albumId) ? prev : new Set(prev).add(albumId));
    if (loaded) setCoversLoaded(add);
    else setCoversFailed(add);
  }, []);

  const inRange = useCallback((photo: GalleryAlbumAsset) => isPhotoInRange(photo, range), [range]);

  // The cache is a ref; the version says when its contents changed.
  const counts = useMemo(() => inRangeCounts(cache.current, range), [range, cacheVersion]);
  const total = useMemo(() => photoTotal(albums, cache.current, range), [albums, range, cacheVersion]);
  const selectionInRange = useMemo(
    () => selectionWithin(selection, taken.current, range),
    [selection, range, cacheVersion],
  );
  const size = useMemo(() => selectedSize(selectionInRange, sizes.current), [selectionInRange, cacheVersion]);

  return {
    backupPath,
    range,
    albums,
    albumsLoading,
    breakdown,
    selection,
    selectionInRange,
    togglePhoto,
    toggleAlbum,
    clearSelection,
    openAlbum,
    setOpenAlbum,
    currentFolder,
    setCurrentFolder,
    cache: cache.current,
    cacheVersion,
    storeAssets,
    inRange,
    inRangeCounts: counts,
    photoTotal: total,
    selectedSize: size,
    coversLoaded,
    coversFailed,
    markCover,
  };
}
