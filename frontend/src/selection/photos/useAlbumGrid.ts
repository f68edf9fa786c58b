// An opened album's photos and the grid's own state: the kind filter, the sort, the shift-click
// anchor and the photo in preview. Another album starts all of it afresh.

import { useEffect, useEffectEvent, useMemo, useState } from 'react';
import { isAppError } from '../../core/errors';
import { logger } from '../../core/logger';
import { clickToggles, kindsPresent, selectAllToggles, visiblePhotos, type PhotoKindFilter, type PhotoSort } from './photoRules';
import { listAlbumAssets } from '../blocks/commands';
import type { GalleryAlbumAsset } from '../../core/wire/selection';

export interface AlbumGridInput {
  backupPath: string;
  albumId: string;
  selected: ReadonlySet<string>;
  onToggle: (assetId: string) => void;
  onLoaded?: (photos: GalleryAlbumAsset[]) => void;
  // Keep it stable between renders: a new test forgets the shift anchor.
  inRange?: (photo: GalleryAlbumAsset) => boolean;
}

// The answer for one album, so an answer never shows under another album.
interface AlbumLoad {
  key: string;
  photos: GalleryAlbumAsset[];
  error: string | null;
}

interface GridView {
  key: string;
  inRange: AlbumGridInput['inRange'];
  sort: PhotoSort;
  filter: PhotoKindFilter;
  anchor: number | null;
  preview: number | null;
}

const NO_PHOTOS: GalleryAlbumAsset[] = [];
const albumKey = (backupPath: string, albumId: string) => `${backupPath}\n${albumId}`;
const freshView = (key: string, inRange: GridView['inRange']): GridView => ({
  key,
  inRange,
  sort: 'newest',
  filter: 'all',
  anchor: null,
  preview: null,
});

export function useAlbumGrid({ backupPath, albumId, selected, onToggle, onLoaded, inRange }: AlbumGridInput) {
  const key = albumKey(backupPath, albumId);
  const [load, setLoad] = useState<AlbumLoad | null>(null);
  const [view, setView] = useState(() => freshView(key, inRange));
  if (view.key !== key) setView(freshView(key, inRange));
  else if (view.inRange !== inRange) setView({ ...view, inRange, anchor: null, preview: null });

  const loaded = useEffectEvent((photos: GalleryAlbumAsset[]) => onLoaded?.(photos));
  useEffect(() => {
    let current = true;
    listAlbumAssets(backupPath, albumId).then(
      (list) => {
        if (!current) return;
        const photos = Array.isArray(list) ? list : [];
        setLoad({ key: albumKey(backupPath, albumId), photos, error: null });
        loaded(photos);
      },
      (e: unknown) => {
        if (!current) return;
        logger.warn('list_album_assets failed', { target: 'frontend::ui', component: 'AlbumPhotoGrid', albumId, error: e });
        setLoad({ key: albumKey(backupPath, albumId), photos: [], error: isAppError(e) ? e.message : String(e) });
      },
    );
    return () => {
      current = false;
    };
  }, [backupPath, albumId]);

  const answer = load?.key === key ? load : null;
  const loading = answer === null;
  const error = answer?.error ?? null;
  const photos = answer?.photos ?? NO_PHOTOS;
  const { sort, filter, anchor, preview } = view;

  const inRangePhotos = useMemo(() => (inRange ? photos.filter(inRange) : photos), [photos, inRange]);
  const kinds = useMemo(() => kindsPresent(inRangePhotos), [inRangePhotos]);
  const visible = useMemo(() => visiblePhotos(inRangePhotos, filter, sort), [inRangePhotos, filter, sort]);
  const selectable = visible.filter((p) => !p.alreadySynced);
  const selectedCount = selectable.filter((p) => selected.has(p.assetId)).length;

  // A new list under the same album forgets where a range would start and what was previewed.
  const setFilter = (next: PhotoKindFilter) =>
    setView((v) => (v.filter === next ? v : { ...v, filter: next, anchor: null, preview: null }));
  const toggleSort = () => setView((v) => ({ ...v, sort: v.sort === 'newest' ? 'oldest' : 'newest', anchor: null, preview: null }));
  const setPreview = (next: number | null) => setView((v) => ({ ...v, preview: next }));
  const toggleAll = () => selectAllToggles(visible, selected).forEach(onToggle);
  const clickTile = (index: number, shift: boolean) => {
    if (visible[index]?.alreadySynced) return;
    clickToggles(visible, index, anchor, shift, selected).forEach(onToggle);
    setView((v) => ({ ...v, anchor: index }));
  };

  return {
    loading,
    error,
    ready: !loading && error === null,
    photoCount: photos.length,
    inRangeCount: inRangePhotos.length,
    kinds,
    visible,
    selected,
    selectableCount: selectable.length,
    selectedCount,
    allSelected: selectable.length > 0 && selectedCount === selectable.length,
    sort,
    filter,
    preview: preview !== null && visible[preview] ? preview : null,
    setFilter,
    toggleSort,
    setPreview,
    toggleAll,
    clickTile,
  };
}

export type AlbumGrid = ReturnType<typeof useAlbumGrid>;
