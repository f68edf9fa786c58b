import { useState, type KeyboardEvent, type MouseEvent } from 'react';
import { assetUrl } from '../../core/bridge';
import { Icon } from '../../ui/Icon';
import { photoBadge } from './photoRules';
import { tileLabel, usePhotoTileState } from './photoTiles';
import type { GalleryAlbumAsset } from '../../core/wire/selection';
import './PhotoTile.css';

export interface PhotoTileProps {
  photo: GalleryAlbumAsset;
  selected: boolean;
  onToggle: (withShift: boolean) => void;
  onPreview: () => void;
}

// A photo's box and, beside it rather than inside it, its preview button.
export function PhotoTile(props: PhotoTileProps) {
  return (
    <div className="photo-tile-slot">
      <PhotoBox {...props} />
      <button
        type="button"
        className="qm-photo-preview-btn photo-tile__preview"
        title="Preview"
        aria-label={`Preview ${props.photo.filename}`}
        onClick={props.onPreview}
      >
        <Icon name="eye" size={14} stroke={1.8} />
      </button>
    </div>
  );
}

function PhotoBox({ photo, selected, onToggle }: PhotoTileProps) {
  const [loaded, setLoaded] = useState(false);
  // A tile the core makes after the listing is not there yet when the image first loads: it tries
  // again each time the core says the tile is ready.
  const [failedAt, setFailedAt] = useState<number | null>(null);
  const tile = usePhotoTileState(photo.thumbnailPath);
  const readyCount = tile && 'ready' in tile ? tile.ready : 0;
  const failed = failedAt !== null && readyCount <= failedAt;
  const label = tile && 'reason' in tile ? tileLabel(photo.filename, tile.reason) : null;
  const synced = photo.alreadySynced;
  const src = photo.thumbnailPath ? assetUrl(photo.thumbnailPath) : '';
  const badge = photoBadge(photo);

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (synced || e.target !== e.currentTarget) return;
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      onToggle(false);
    }
  };

  const classes = [
    'qm-photo-cell',
    'photo-tile',
    synced ? 'photo-tile--synced' : 'qm-photo-cell--selectable',
    !synced && selected && 'photo-tile--selected',
  ];
  return (
    <div
      className={classes.filter(Boolean).join(' ')}
      role={synced ? undefined : 'checkbox'}
      aria-checked={synced ? undefined : selected}
      aria-label={synced ? undefined : photo.filename}
      tabIndex={synced ? undefined : 0}
      title={synced ? 'Already synced to your archive' : photo.filename}
      data-asset-id={photo.assetId}
      onClick={(e: MouseEvent) => onToggle(e.shiftKey)}
      onKeyDown={onKeyDown}
    >
      {src && !failed && !label ? (
        <>
          {!loaded && <div className="qm-skeleton photo-tile__fill" />}
          <img
            key={failedAt === null ? 'first' : `ready-${readyCount}`}
            className={loaded ? 'photo-tile__img' : 'photo-tile__img photo-tile__img--loading'}
            src={src}
            alt=""
            loading="lazy"
            draggable={false}
            onLoad={() => setLoaded(true)}
            onError={() => setFailedAt(readyCount)}
          />
        </>
      ) : (
        <div className="photo-tile__fill photo-tile__placeholder">
          {label ? <span className="photo-tile__label">{label}</span> : <Icon name="image" size={20} color="var(--muted-2)" />}
        </div>
      )}

      {synced ? (
        <span className="photo-tile__mark photo-tile__mark--synced">
          <Icon name="check" size={12} stroke={2.4} />
        </span>
      ) : (
        <span className={selected ? 'photo-tile__mark photo-tile__mark--on' : 'photo-tile__mark photo-tile__mark--off'}>
          {selected && <Icon name="check" size={13} stroke={2.6} />}
        </span>
      )}

      {badge && <span className="photo-tile__badge">{badge}</span>}
    </div>
  );
}
