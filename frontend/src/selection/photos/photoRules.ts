// What the album grid derives from an album's photos: kinds, badges, the visible list and the
// photos a click, a shift-click or the select-all row toggles.

import type { GalleryAlbumAsset, GalleryMediaKind } from '../../core/wire/selection';

export type PhotoKind = GalleryMediaKind;

export const PHOTO_KIND_LABELS: ReadonlyArray<readonly [PhotoKind, string]> = [
  ['photo', 'Photos'],
  ['livePhoto', 'Live Photos'],
  ['screenshot', 'Screenshots'],
  ['panorama', 'Panoramas'],
];

export type PhotoSort = 'newest' | 'oldest';
export type PhotoKindFilter = 'all' | PhotoKind;

export function photoBadge(photo: Pick<GalleryAlbumAsset, 'mediaKind' | 'burstId'>): 'LIVE' | 'PANO' | 'BURST' | null {
  if (photo.mediaKind === 'livePhoto') return 'LIVE';
  if (photo.mediaKind === 'panorama') return 'PANO';
  if (photo.burstId) return 'BURST';
  return null;
}

// The web view cannot draw these, whatever the letter case of the name.
export function isHeifName(filename: string): boolean {
  const name = filename.toLowerCase();
  return name.endsWith('.heic') || name.endsWith('.heif');
}

export function kindsPresent(photos: readonly GalleryAlbumAsset[]): PhotoKind[] {
  const seen = new Set(photos.map((p) => p.mediaKind));
  return PHOTO_KIND_LABELS.map(([kind]) => kind).filter((kind) => seen.has(kind));
}

export function visiblePhotos(inRange: readonly GalleryAlbumAsset[], filter: PhotoKindFilter, sort: PhotoSort): GalleryAlbumAsset[] {
  const kept = filter === 'all' ? [...inRange] : inRange.filter((p) => p.mediaKind === filter);
  return sort === 'oldest' ? kept.reverse() : kept;
}

// Select all over the visible list only: off when every selectable photo is on, else on.
export function selectAllToggles(visible: readonly GalleryAlbumAsset[], selected: ReadonlySet<string>): string[] {
  const selectable = visible.filter((p) => !p.alreadySynced);
  const allOn = selectable.length > 0 && selectable.every((p) => selected.has(p.assetId));
  return selectable.filter((p) => selected.has(p.assetId) === allOn).map((p) => p.assetId);
}

// The photos one click at `index` toggles. A shift-click with an anchor drives the whole range to
// the opposite of the clicked photo's state, touching only photos that are not yet there.
export function clickToggles(
  visible: readonly GalleryAlbumAsset[],
  index: number,
  anchor: number | null,
  shift: boolean,
  selected: ReadonlySet<string>,
): string[] {
  const clicked = visible[index];
  if (!clicked || clicked.alreadySynced) return [];
  if (!shift || anchor === null || anchor >= visible.length) return [clicked.assetId];
  const target = !selected.has(clicked.assetId);
  const out: string[] = [];
  for (let i = Math.min(anchor, index); i <= Math.max(anchor, index); i++) {
    const photo = visible[i];
    if (photo.alreadySynced || selected.has(photo.assetId) === target) continue;
    out.push(photo.assetId);
  }
  return out;
}

// `takenAt` is UTC written without a zone; null when missing or unreadable.
export function photoTakenInstant(takenAt: string | null | undefined): Date | null {
  if (!takenAt) return null;
  const instant = new Date(`${takenAt}Z`);
  return Number.isNaN(instant.getTime()) ? null : instant;
}
