import { useLayoutEffect, useRef, type KeyboardEvent } from 'react';
import { Button } from '../../ui/Button';
import { Icon } from '../../ui/Icon';
import { PhotoLightbox } from './PhotoLightbox';
import { PhotosBackBar } from './PhotosBackBar';
import { PhotoTile } from './PhotoTile';
import { SelectBox } from './SelectBox';
import { PHOTO_KIND_LABELS, type PhotoKindFilter } from './photoRules';
import { useAlbumGrid, type AlbumGrid, type AlbumGridInput } from './useAlbumGrid';
import './AlbumPhotoGrid.css';

export interface AlbumPhotoGridProps extends AlbumGridInput {
  albumTitle: string;
  onBack: () => void;
  icloudOnlyCount?: number;
  backLabel?: string;
}

export const ALBUM_LOAD_FAILED_TEXT = 'Could not load photos for this album. Check the backup path and try again.';
export const PHOTO_GRID_LEGEND =
  'Click to select · Shift-click to select a range · Hover and click the eye to preview · Dimmed = already synced · LIVE / PANO / BURST = Live Photo, panorama, burst shot (the still image is synced)';

const kindLabel = (kind: PhotoKindFilter) => PHOTO_KIND_LABELS.find(([k]) => k === kind)?.[1];

export function AlbumPhotoGrid({ albumTitle, onBack, icloudOnlyCount = 0, backLabel = 'Albums', ...input }: AlbumPhotoGridProps) {
  const top = useRef<HTMLDivElement>(null);
  const grid = useAlbumGrid(input);

  useLayoutEffect(() => {
    top.current?.scrollIntoView?.({ block: 'start' });
  }, [input.albumId]);

  return (
    <div ref={top} className="album-grid">
      <PhotosBackBar backLabel={backLabel} onBack={onBack} title={albumTitle}>
        {grid.ready && <span className="album-grid__count">· {grid.visible.length.toLocaleString()} photos</span>}
      </PhotosBackBar>

      {grid.ready && icloudOnlyCount > 0 && (
        <div className="album-grid__icloud">
          <Icon name="cloud" size={14} />
          {icloudOnlyCount === 1
            ? '1 more photo is only in iCloud, not in this backup — it can’t be synced.'
            : `${icloudOnlyCount.toLocaleString()} more photos are only in iCloud, not in this backup — they can’t be synced.`}
        </div>
      )}

      {grid.ready && grid.inRangeCount > 0 && <KindBar grid={grid} />}

      <GridBody grid={grid} />

      {grid.preview !== null && (
        <PhotoLightbox photos={grid.visible} position={grid.preview} onPosition={grid.setPreview} onClose={() => grid.setPreview(null)} />
      )}
    </div>
  );
}

// The kind filters (when the album holds more than one kind) and the sort order.
function KindBar({ grid }: { grid: AlbumGrid }) {
  return (
    <div className="album-grid__kinds">
      {grid.kinds.length > 1 &&
        (['all', ...grid.kinds] as PhotoKindFilter[]).map((kind) => (
          <button
            key={kind}
            type="button"
            className="album-grid__kind"
            aria-pressed={grid.filter === kind}
            onClick={() => grid.setFilter(kind)}
          >
            {kind === 'all' ? 'All' : kindLabel(kind)}
          </button>
        ))}
      <Button className="album-grid__sort" title="Change sort order" onClick={grid.toggleSort}>
        {grid.sort === 'newest' ? 'Newest first' : 'Oldest first'}
      </Button>
    </div>
  );
}

function GridBody({ grid }: { grid: AlbumGrid }) {
  if (grid.loading) {
    return (
      <div className="album-grid__photos album-grid__photos--loading" aria-busy="true">
        {Array.from({ length: 18 }, (_, i) => (
          <div key={i} className="qm-skeleton album-grid__skeleton" />
        ))}
      </div>
    );
  }
  if (grid.error !== null) return <div className="album-grid__error">{ALBUM_LOAD_FAILED_TEXT}</div>;
  if (grid.visible.length === 0) {
    return (
      <div className="album-grid__empty">
        {grid.filter !== 'all' && grid.inRangeCount > 0 ? (
          <>
            No {kindLabel(grid.filter)?.toLowerCase()} in this album.{' '}
            <button type="button" className="album-grid__show-all" onClick={() => grid.setFilter('all')}>
              Show all
            </button>
          </>
        ) : grid.photoCount > 0 ? (
          'No photos in this album were taken in the selected date range.'
        ) : (
          'No photos found in this album.'
        )}
      </div>
    );
  }
  return (
    <>
      {grid.selectableCount > 0 && <SelectAllRow grid={grid} />}
      <div className="album-grid__photos">
        {grid.visible.map((photo, i) => (
          <PhotoTile
            key={photo.assetId}
            photo={photo}
            selected={grid.selected.has(photo.assetId)}
            onToggle={(shift) => grid.clickTile(i, shift)}
            onPreview={() => grid.setPreview(i)}
          />
        ))}
      </div>
      <div className="album-grid__legend">{PHOTO_GRID_LEGEND}</div>
    </>
  );
}

function SelectAllRow({ grid }: { grid: AlbumGrid }) {
  const synced = grid.visible.length - grid.selectableCount;
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      grid.toggleAll();
    }
  };
  return (
    <div role="button" tabIndex={0} className="album-grid__select-all" onClick={grid.toggleAll} onKeyDown={onKeyDown}>
      <SelectBox on={grid.allSelected} />
      <span className="album-grid__select-all-label">{grid.allSelected ? 'Deselect all' : 'Select all'}</span>
      {/* Counted out of every photo shown, as the Photos tab counts, with the synced ones named. */}
      <span className="album-grid__select-all-count">
        · {grid.selectedCount.toLocaleString()} of {grid.visible.length.toLocaleString()} selected
        {synced > 0 && ` · ${synced.toLocaleString()} already synced`}
      </span>
    </div>
  );
}
