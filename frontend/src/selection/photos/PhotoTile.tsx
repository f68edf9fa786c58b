import { useState, type KeyboardEvent, type MouseEvent } from 'react';
import { assetUrl } from '../../core/bridge';
import { Icon } from '../../ui/Icon';
import { photoBadge } from './photoRules';
import type { GalleryAlbumAsset } from '../blocks/commands';

export interface PhotoTileProps {
  photo: GalleryAlbumAsset;
  selected: boolean;
  onToggle: (withShift: boolean) => void;
  onPreview: () => void;
}

const markBase = {
  position: 'absolute',
  top: 7,
  left: 7,
  width: 20,
  height: 20,
  borderRadius: 6,
  boxSizing: 'border-box',
  display: 'flex',
  alignItems: 'center',
  justifyContent: 'center',
  boxShadow: '0 1px 3px rgba(0,0,0,0.28)',
} as const;

export function PhotoTile({ photo, selected, onToggle, onPreview }: PhotoTileProps) {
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

  return (
    <div
      className={`qm-photo-cell${synced ? '' : ' qm-photo-cell--selectable'}`}
      role={synced ? undefined : 'checkbox'}
      aria-checked={synced ? undefined : selected}
      aria-label={photo.filename}
      tabIndex={synced ? undefined : 0}
      title={synced ? 'Already synced to your archive' : photo.filename}
      data-asset-id={photo.assetId}
      onClick={(e: MouseEvent) => onToggle(e.shiftKey)}
      onKeyDown={onKeyDown}
      style={{
        position: 'relative',
        aspectRatio: '1 / 1',
        borderRadius: 10,
        overflow: 'hidden',
        background: 'var(--cream)',
        cursor: synced ? 'default' : 'pointer',
        opacity: synced ? 0.42 : 1,
        outline: `2.5px solid ${!synced && selected ? 'var(--gold)' : 'transparent'}`,
        outlineOffset: 1,
        transition: 'outline-color 0.1s, opacity 0.15s',
        userSelect: 'none',
      }}
    >
      {src && !failed ? (
        <>
          {!loaded && <div className="qm-skeleton" style={{ position: 'absolute', inset: 0 }} />}
          <img
            src={src}
            alt=""
            loading="lazy"
            draggable={false}
            onLoad={() => setLoaded(true)}
            onError={() => setFailed(true)}
            style={{ position: 'absolute', inset: 0, width: '100%', height: '100%', objectFit: 'cover', opacity: loaded ? 1 : 0 }}
          />
        </>
      ) : (
        <div style={{ position: 'absolute', inset: 0, display: 'flex', alignItems: 'center', justifyContent: 'center' }}>
          <Icon name={failed ? 'x' : 'image'} size={20} color="var(--muted-2)" />
        </div>
      )}

      {synced ? (
        <span style={{ ...markBase, background: 'rgba(0,0,0,0.4)', color: 'rgba(255,255,255,0.8)' }}>
          <Icon name="check" size={12} stroke={2.4} />
        </span>
      ) : (
        <span
          style={{
            ...markBase,
            background: selected ? 'var(--gold)' : 'rgba(0,0,0,0.28)',
            border: selected ? 'none' : '1.5px solid rgba(255,255,255,0.85)',
            color: '#fff',
          }}
        >
          {selected && <Icon name="check" size={13} stroke={2.6} />}
        </span>
      )}

      {badge && (
        <span
          style={{
            position: 'absolute',
            top: 7,
            right: 7,
            padding: '2px 5px',
            borderRadius: 5,
            background: 'rgba(0,0,0,0.5)',
            color: '#fff',
            fontSize: 9,
            fontWeight: 700,
            letterSpacing: 0.4,
          }}
        >
          {badge}
        </span>
      )}

      <button
        type="button"
        className="qm-photo-preview-btn"
        title="Preview"
        aria-label={`Preview ${photo.filename}`}
        onClick={(e) => {
          e.stopPropagation();
          onPreview();
        }}
        onKeyDown={(e) => e.stopPropagation()}
        style={{
          position: 'absolute',
          right: 6,
          bottom: 6,
          width: 24,
          height: 24,
          borderRadius: 7,
          border: 'none',
          padding: 0,
          background: 'rgba(0,0,0,0.55)',
          color: '#fff',
          display: 'flex',
          alignItems: 'center',
          justifyContent: 'center',
          cursor: 'pointer',
        }}
      >
        <Icon name="eye" size={14} stroke={1.8} />
      </button>
    </div>
  );
}
