import { useEffect, useRef } from 'react';
import { createPortal } from 'react-dom';
import { Icon } from '../../ui/Icon';
import { PhotoPreviewImage } from './PhotoPreviewImage';
import type { GalleryAlbumAsset } from '../blocks/commands';

export interface PhotoLightboxProps {
  photos: readonly GalleryAlbumAsset[];
  position: number;
  onPosition: (position: number) => void;
  onClose: () => void;
}

const roundButton = {
  border: 'none',
  borderRadius: 999,
  padding: 0,
  display: 'flex',
  alignItems: 'center',
  justifyContent: 'center',
  color: '#fff',
  cursor: 'pointer',
  position: 'absolute',
} as const;

export function PhotoLightbox({ photos, position, onPosition, onClose }: PhotoLightboxProps) {
  const closeButton = useRef<HTMLButtonElement>(null);
  const photo = photos[position];
  const hasPrev = position > 0;
  const hasNext = position < photos.length - 1;

  // Latest values for the key handler, which stays attached for the whole preview.
  const state = useRef({ position, hasPrev, hasNext, onPosition, onClose });
  state.current = { position, hasPrev, hasNext, onPosition, onClose };

  useEffect(() => {
    closeButton.current?.focus();
  }, []);

  useEffect(() => {
    // Capture on the window runs before any other handler of the page; the screen never sees these.
    const onKey = (e: KeyboardEvent) => {
      const s = state.current;
      if (e.key === 'Escape') s.onClose();
      else if (e.key === 'ArrowLeft') {
        if (s.hasPrev) s.onPosition(s.position - 1);
      } else if (e.key === 'ArrowRight') {
        if (s.hasNext) s.onPosition(s.position + 1);
      } else return;
      e.preventDefault();
      e.stopPropagation();
      e.stopImmediatePropagation();
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, []);

  if (!photo) return null;

  return createPortal(
    <div
      role="dialog"
      aria-modal="true"
      aria-label={`Preview of ${photo.filename}`}
      onClick={onClose}
      style={{
        position: 'fixed',
        inset: 0,
        zIndex: 100,
        background: 'rgba(12, 13, 20, 0.88)',
        display: 'flex',
        alignItems: 'center',
        justifyContent: 'center',
        padding: '48px 76px',
        boxSizing: 'border-box',
      }}
    >
      <div style={{ position: "absolute", top: 18, left: 22, color: "rgba(255,255,255,0.6)", fontSize: 12.5 }}>
        {position + 1} of {photos.length}
      </div>
      <button
        ref={closeButton}
        type="button"
        aria-label="Close preview"
        onClick={(e) => {
          e.stopPropagation();
          onClose();
        }}
        style={{ ...roundButton, top: 14, right: 18, width: 36, height: 36, background: 'rgba(255,255,255,0.14)' }}
      >
        <Icon name="x" size={18} stroke={2} />
      </button>
      {hasPrev && (
        <button
          type="button"
          aria-label="Previous photo"
          onClick={(e) => {
            e.stopPropagation();
            onPosition(position - 1);
          }}
          style={{ ...roundButton, left: 16, top: '50%', transform: 'translateY(-50%)', width: 44, height: 44, background: 'rgba(255,255,255,0.14)' }}
        >
          <Icon name="chevronLeft" size={22} stroke={2} />
        </button>
      )}
      {hasNext && (
        <button
          type="button"
          aria-label="Next photo"
          onClick={(e) => {
            e.stopPropagation();
            onPosition(position + 1);
          }}
          style={{ ...roundButton, right: 16, top: '50%', transform: 'translateY(-50%)', width: 44, height: 44, background: 'rgba(255,255,255,0.14)' }}
        >
          <Icon name="chevronRight" size={22} stroke={2} />
        </button>
      )}
      <PhotoPreviewImage key={photo.assetId} photo={photo} />
    </div>,
    document.body,
  );
}
