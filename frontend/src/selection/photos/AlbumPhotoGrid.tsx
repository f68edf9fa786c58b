import { useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import { isAppError } from '../../core/errors';
import { logger } from '../../core/logger';
import { Icon } from '../../ui/Icon';
import { PhotoLightbox } from './PhotoLightbox';
import { PhotoTile } from './PhotoTile';
import { SelectBox } from './SelectBox';
import {
  PHOTO_KIND_LABELS,
  clickToggles,
  kindsPresent,
  selectAllToggles,
  visiblePhotos,
  type PhotoKindFilter,
  type PhotoSort,
} from './photoRules';
import { listAlbumAssets, type GalleryAlbumAsset } from '../blocks/commands';

export interface AlbumPhotoGridProps {
  backupPath: string;
  albumId: string;
  albumTitle: string;
  selected: ReadonlySet<string>;
  // Called once per photo to flip; a range calls it several times in one go.
  onToggle: (assetId: string) => void;
  onBack: () => void;
  onLoaded?: (photos: GalleryAlbumAsset[]) => void;
  // Keep it stable between renders: a new test forgets the shift anchor.
  inRange?: (photo: GalleryAlbumAsset) => boolean;
  icloudOnlyCount?: number;
  backLabel?: string;
}

export const ALBUM_LOAD_FAILED_TEXT = 'Could not load photos for this album. Check the backup path and try again.';
export const PHOTO_GRID_LEGEND =
  'Click to select · Shift-click to select a range · Hover and click the eye to preview · Dimmed = already synced · LIVE / PANO / BURST = Live Photo, panorama, burst shot (the still image is synced)';

const ghost = { padding: '6px 12px', fontSize: 13 } as const;
const gridLayout = { display: 'grid', gridTemplateColumns: 'repeat(auto-fill, minmax(90px, 1fr))', gap: 7 } as const;

export function AlbumPhotoGrid({
  backupPath,
  albumId,
  albumTitle,
  selected,
  onToggle,
  onBack,
  onLoaded,
  inRange,
  icloudOnlyCount = 0,
  backLabel = 'Albums',
}: AlbumPhotoGridProps) {
  const top = useRef<HTMLDivElement>(null);
  const [photos, setPhotos] = useState<GalleryAlbumAsset[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [anchor, setAnchor] = useState<number | null>(null);
  const [preview, setPreview] = useState<number | null>(null);
  const [sort, setSort] = useState<PhotoSort>('newest');
  const [filter, setFilter] = useState<PhotoKindFilter>('all');
  const loadedNotice = useRef(onLoaded);
  loadedNotice.current = onLoaded;

  useLayoutEffect(() => {
    top.current?.scrollIntoView?.({ block: 'start' });
  }, [albumId]);

  useEffect(() => {
    let current = true;
    setLoading(true);
    setError(null);
    setPhotos([]);
    setAnchor(null);
    setPreview(null);
    setSort('newest');
    setFilter('all');
    listAlbumAssets(backupPath, albumId).then(
      (list) => {
        if (!current) return;
        const loaded = Array.isArray(list) ? list : [];
        setPhotos(loaded);
        setLoading(false);
        loadedNotice.current?.(loaded);
      },
      (e: unknown) => {
        if (!current) return;
        logger.warn('list_album_assets failed', { target: 'frontend::ui', component: 'AlbumPhotoGrid', albumId, error: e });
        setError(isAppError(e) ? e.message : String(e));
        setLoading(false);
      },
    );
    return () => {
      current = false;
    };
  }, [backupPath, albumId]);

  useEffect(() => {
    setAnchor(null);
    setPreview(null);
  }, [inRange, sort, filter]);

  const inRangePhotos = useMemo(() => (inRange ? photos.filter(inRange) : photos), [photos, inRange]);
  const kinds = useMemo(() => kindsPresent(inRangePhotos), [inRangePhotos]);
  const visible = useMemo(() => visiblePhotos(inRangePhotos, filter, sort), [inRangePhotos, filter, sort]);
  const selectable = visible.filter((p) => !p.alreadySynced);
  const selectedCount = selectable.filter((p) => selected.has(p.assetId)).length;
  const allSelected = selectable.length > 0 && selectedCount === selectable.length;

  const toggleAll = () => selectAllToggles(visible, selected).forEach(onToggle);
  const onSelectAllKey = (e: KeyboardEvent) => {
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      toggleAll();
    }
  };
  const clickTile = (index: number, shift: boolean) => {
    if (visible[index]?.alreadySynced) return;
    clickToggles(visible, index, anchor, shift, selected).forEach(onToggle);
    setAnchor(index);
  };

  const ready = !loading && error === null;
  const kindLabel = PHOTO_KIND_LABELS.find(([k]) => k === filter)?.[1];

  return (
    <div ref={top} style={{ display: 'flex', flexDirection: 'column', gap: 12 }}>
      <div style={{ display: 'flex', alignItems: 'center', gap: 10, flexWrap: 'wrap' }}>
        <button type="button" className="qm-btn qm-btn-ghost" style={ghost} onClick={onBack}>
          <Icon name="chevronLeft" size={14} stroke={2} />
          {backLabel}
        </button>
        <span style={{ fontSize: 15, fontWeight: 600, color: 'var(--ink)' }}>{albumTitle}</span>
        {ready && <span style={{ fontSize: 13, color: 'var(--muted)' }}>· {visible.length.toLocaleString()} photos</span>}
      </div>

      {ready && icloudOnlyCount > 0 && (
        <div style={{ display: 'flex', alignItems: 'center', gap: 6, fontSize: 12, color: 'var(--muted)' }}>
          <Icon name="cloud" size={14} />
          {icloudOnlyCount === 1
            ? '1 more photo is only in iCloud, not in this backup — it can’t be synced.'
            : `${icloudOnlyCount.toLocaleString()} more photos are only in iCloud, not in this backup — they can’t be synced.`}
        </div>
      )}

      {ready && inRangePhotos.length > 0 && (
        <div style={{ display: 'flex', alignItems: 'center', gap: 6, flexWrap: 'wrap' }}>
          {kinds.length > 1 &&
            (['all', ...kinds] as PhotoKindFilter[]).map((kind) => {
              const chosen = filter === kind;
              return (
                <button
                  key={kind}
                  type="button"
                  aria-pressed={chosen}
                  onClick={() => setFilter(kind)}
                  style={{
                    padding: '4px 11px',
                    fontSize: 12,
                    borderRadius: 999,
                    cursor: 'pointer',
                    border: `1px solid ${chosen ? 'var(--ink)' : 'var(--line)'}`,
                    background: chosen ? 'var(--ink)' : 'var(--paper)',
                    color: chosen ? 'var(--paper)' : 'var(--muted)',
                    fontWeight: chosen ? 600 : 400,
                  }}
                >
                  {kind === 'all' ? 'All' : PHOTO_KIND_LABELS.find(([k]) => k === kind)?.[1]}
                </button>
              );
            })}
          <button
            type="button"
            className="qm-btn qm-btn-ghost"
            title="Change sort order"
            onClick={() => setSort((s) => (s === 'newest' ? 'oldest' : 'newest'))}
            style={{ ...ghost, fontSize: 12, marginLeft: 'auto' }}
          >
            {sort === 'newest' ? 'Newest first' : 'Oldest first'}
          </button>
        </div>
      )}

      {loading ? (
        <div style={{ ...gridLayout, minHeight: '60vh', alignContent: 'start' }} aria-busy="true">
          {Array.from({ length: 18 }, (_, i) => (
            <div key={i} className="qm-skeleton" style={{ aspectRatio: '1 / 1', borderRadius: 10 }} />
          ))}
        </div>
      ) : error !== null ? (
        <div style={{ background: 'var(--paper)', border: '1px solid var(--line)', borderRadius: 18, padding: '18px 20px', color: 'var(--mauve)', fontSize: 13 }}>
          {ALBUM_LOAD_FAILED_TEXT}
        </div>
      ) : visible.length === 0 ? (
        <div style={{ textAlign: 'center', color: 'var(--muted)', fontSize: 13, padding: '40px 0' }}>
          {filter !== 'all' && inRangePhotos.length > 0 ? (
            <>
              No {kindLabel?.toLowerCase()} in this album.{' '}
              <button
                type="button"
                onClick={() => setFilter('all')}
                style={{ background: 'none', border: 'none', padding: 0, color: 'var(--gold-ink)', textDecoration: 'underline', cursor: 'pointer', fontSize: 13 }}
              >
                Show all
              </button>
            </>
          ) : photos.length > 0 ? (
            'No photos in this album were taken in the selected date range.'
          ) : (
            'No photos found in this album.'
          )}
        </div>
      ) : (
        <>
          {selectable.length > 0 && (
            <div
              role="button"
              tabIndex={0}
              onClick={toggleAll}
              onKeyDown={onSelectAllKey}
              style={{ display: 'flex', alignItems: 'center', gap: 9, fontSize: 13, color: 'var(--ink)', cursor: 'pointer', alignSelf: 'flex-start', padding: '4px 2px', borderRadius: 8 }}
            >
              <SelectBox on={allSelected} />
              <span style={{ fontWeight: 600 }}>{allSelected ? 'Deselect all' : 'Select all'}</span>
              <span style={{ color: 'var(--muted)' }}>
                · {selectedCount.toLocaleString()} of {selectable.length.toLocaleString()} selectable
              </span>
            </div>
          )}
          <div style={gridLayout}>
            {visible.map((photo, i) => (
              <PhotoTile
                key={photo.assetId}
                photo={photo}
                selected={selected.has(photo.assetId)}
                onToggle={(shift) => clickTile(i, shift)}
                onPreview={() => setPreview(i)}
              />
            ))}
          </div>
          <div style={{ fontSize: 11.5, color: 'var(--muted-2)', lineHeight: 1.5 }}>{PHOTO_GRID_LEGEND}</div>
        </>
      )}

      {preview !== null && visible[preview] && (
        <PhotoLightbox photos={visible} position={preview} onPosition={setPreview} onClose={() => setPreview(null)} />
      )}
    </div>
  );
}
