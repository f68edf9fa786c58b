// What the photos tab derives from the album list, the album cache and the date range.

import { photoTakenInstant } from './photoRules';
import type { GalleryAlbum, GalleryAlbumAsset } from '../../core/wire/selection';

// The album that stands for the whole library.
export const ALL_PHOTOS_ALBUM_ID = '__all__';

export interface PhotoRange {
  from: Date | null;
  to: Date | null;
}

export const PREFETCH_WORKERS = 5;

export function isRangeActive(range: PhotoRange): boolean {
  return range.from !== null || range.to !== null;
}

// Missing or unreadable dates stay in every range: better offered than silently lost.
export function isPhotoInRange(photo: Pick<GalleryAlbumAsset, 'takenAt'>, range: PhotoRange): boolean {
  if (!isRangeActive(range)) return true;
  const taken = photoTakenInstant(photo.takenAt);
  if (!taken) return true;
  const t = taken.getTime();
  if (range.from && t < range.from.getTime()) return false;
  if (range.to && t >= range.to.getTime()) return false;
  return true;
}

export function eligiblePhotos(photos: readonly GalleryAlbumAsset[], range: PhotoRange): GalleryAlbumAsset[] {
  return photos.filter((p) => !p.alreadySynced && isPhotoInRange(p, range));
}

export type AlbumBoxState = 'unchecked' | 'checked' | 'partial';

export function albumBoxState(
  cached: readonly GalleryAlbumAsset[] | undefined,
  range: PhotoRange,
  selected: ReadonlySet<string>,
): AlbumBoxState {
  if (!cached) return 'unchecked';
  const eligible = eligiblePhotos(cached, range);
  const on = eligible.filter((p) => selected.has(p.assetId)).length;
  if (on === 0) return 'unchecked';
  return on === eligible.length ? 'checked' : 'partial';
}

// The selection after a click on an album's box: all its eligible photos on, or all off when
// they already are.
export function toggleAlbumSelection(cached: readonly GalleryAlbumAsset[], range: PhotoRange, selected: ReadonlySet<string>): Set<string> {
  const eligible = eligiblePhotos(cached, range);
  const next = new Set(selected);
  if (eligible.length === 0) return next;
  const allOn = eligible.every((p) => selected.has(p.assetId));
  for (const p of eligible) {
    if (allOn) next.delete(p.assetId);
    else next.add(p.assetId);
  }
  return next;
}

export function isAlbumSynced(cached: readonly GalleryAlbumAsset[] | undefined): boolean {
  return cached !== undefined && cached.length > 0 && cached.every((p) => p.alreadySynced);
}

export function inRangeCounts(cache: ReadonlyMap<string, readonly GalleryAlbumAsset[]>, range: PhotoRange): Map<string, number> {
  const counts = new Map<string, number>();
  if (!isRangeActive(range)) return counts;
  for (const [albumId, photos] of cache) counts.set(albumId, photos.filter((p) => isPhotoInRange(p, range)).length);
  return counts;
}

// A folder stays while any album inside it does, whatever its own (often empty) listing says.
export function visibleAlbumIds(albums: readonly GalleryAlbum[], counts: ReadonlyMap<string, number>): Set<string> {
  const own = (a: GalleryAlbum) => counts.get(a.albumId) !== 0;
  const children = new Map<string, GalleryAlbum[]>();
  for (const a of albums) {
    if (a.parentId) children.set(a.parentId, [...(children.get(a.parentId) ?? []), a]);
  }
  const memo = new Map<string, boolean>();
  const visible = (a: GalleryAlbum, depth = 0): boolean => {
    const known = memo.get(a.albumId);
    if (known !== undefined) return known;
    let v = own(a);
    if (!v && a.isFolder && depth < 32) v = (children.get(a.albumId) ?? []).some((c) => visible(c, depth + 1));
    memo.set(a.albumId, v);
    return v;
  };
  return new Set(albums.filter((a) => visible(a)).map((a) => a.albumId));
}

export function photoTotal(
  albums: readonly GalleryAlbum[],
  cache: ReadonlyMap<string, readonly GalleryAlbumAsset[]>,
  range: PhotoRange,
): number {
  const all = cache.get(ALL_PHOTOS_ALBUM_ID);
  if (isRangeActive(range) && all) return all.filter((p) => isPhotoInRange(p, range)).length;
  const whole = albums.find((a) => a.albumId === ALL_PHOTOS_ALBUM_ID);
  if (whole) return whole.assetCount;
  return albums.reduce((max, a) => Math.max(max, a.assetCount), 0);
}

// The selected photos that fall in the range; a photo whose date is not known stays, as it does
// in every range.
export function selectionWithin(
  selected: ReadonlySet<string>,
  takenAt: ReadonlyMap<string, string | null>,
  range: PhotoRange,
): ReadonlySet<string> {
  if (!isRangeActive(range)) return selected;
  const kept = new Set<string>();
  for (const id of selected) if (isPhotoInRange({ takenAt: takenAt.get(id) ?? null }, range)) kept.add(id);
  return kept.size === selected.size ? selected : kept;
}

// Every cached photo's file size and taken date, over all albums.
export function assetIndex(cache: ReadonlyMap<string, readonly GalleryAlbumAsset[]>) {
  const sizes = new Map<string, number>();
  const taken = new Map<string, string | null>();
  for (const photos of cache.values()) {
    for (const p of photos) {
      if (typeof p.fileSize === 'number') sizes.set(p.assetId, p.fileSize);
      taken.set(p.assetId, p.takenAt ?? null);
    }
  }
  return { sizes, taken };
}

export function selectedSize(selected: ReadonlySet<string>, sizes: ReadonlyMap<string, number>): number {
  let total = 0;
  for (const id of selected) total += sizes.get(id) ?? 0;
  return total;
}

// The albums still to fetch, the library's last (it is the largest and its tile box the least used).
export function prefetchQueue(albums: readonly GalleryAlbum[], isCached: (albumId: string) => boolean): GalleryAlbum[] {
  const missing = albums.filter((a) => !isCached(a.albumId));
  return [...missing.filter((a) => a.group !== 'library'), ...missing.filter((a) => a.group === 'library')];
}

// At most `limit` loads in flight; each worker takes the next album until the queue is empty or
// the caller has stopped caring.
export async function runPrefetch<T>(
  queue: readonly T[],
  load: (item: T) => Promise<void>,
  stopped: () => boolean,
  limit = PREFETCH_WORKERS,
): Promise<void> {
  let next = 0;
  const worker = async () => {
    while (!stopped() && next < queue.length) {
      const item = queue[next++];
      try {
        await load(item);
      } catch {
        // A failing album stays uncached; the others go on.
      }
    }
  };
  await Promise.all(Array.from({ length: Math.min(limit, queue.length) }, worker));
}
