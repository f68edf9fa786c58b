import { useState, type KeyboardEvent, type MouseEvent } from 'react';
import { assetUrl } from '../../core/bridge';
import { Icon } from '../../ui/Icon';
import { photoBadge } from './photoRules';
import type { GalleryAlbumAsset } from '../blocks/commands';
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
  const [failed, setFailed] = useState(false);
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
      {src && !failed ? (
        <>
          {!loaded && <div className="qm-skeleton photo-tile__fill" />}
          <img
            className={loaded ? 'photo-tile__img' : 'photo-tile__img photo-tile__img--loading'}
            src={src}
            alt=""
            loading="lazy"
            draggable={false}
            onLoad={() => setLoaded(true)}
            onError={() => setFailed(true)}
          />
        </>
      ) : (
        <div className="photo-tile__fill photo-tile__placeholder">
          <Icon name={failed ? 'x' : 'image'} size={20} color="var(--muted-2)" />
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
