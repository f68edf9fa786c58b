import { useEffect, useEffectEvent, useRef, type MouseEvent } from 'react';
import { createPortal } from 'react-dom';
import { Icon } from '../../ui/Icon';
import { useModalLayer } from '../../ui/modalLayer';
import { PhotoPreviewImage } from './PhotoPreviewImage';
import type { GalleryAlbumAsset } from '../../core/wire/selection';
import './PhotoLightbox.css';

export interface PhotoLightboxProps {
  photos: readonly GalleryAlbumAsset[];
  position: number;
  onPosition: (position: number) => void;
  onClose: () => void;
}

export function PhotoLightbox({ photos, position, onPosition, onClose }: PhotoLightboxProps) {
  const layer = useRef<HTMLDivElement>(null);
  const photo = photos[position];
  const hasPrev = position > 0;
  const hasNext = position < photos.length - 1;

  const onKey = useEffectEvent((e: KeyboardEvent) => {
    if (e.key === 'ArrowLeft') {
      if (hasPrev) onPosition(position - 1);
    } else if (e.key === 'ArrowRight') {
      if (hasNext) onPosition(position + 1);
    } else return;
    e.preventDefault();
    e.stopPropagation();
    e.stopImmediatePropagation();
  });

  useModalLayer(layer, onClose);

  useEffect(() => {
    // Capture on the window runs before any other handler of the page; the screen never sees these.
    const listener = (e: KeyboardEvent) => onKey(e);
    window.addEventListener('keydown', listener, true);
    return () => window.removeEventListener('keydown', listener, true);
  }, []);

  // The backdrop closes; the photo and its caption do not.
  const onBackdrop = (e: MouseEvent) => {
    if (!(e.target instanceof Element && e.target.closest('[data-photo-preview]'))) onClose();
  };
  const step = (to: number) => (e: MouseEvent) => {
    e.stopPropagation();
    onPosition(to);
  };

  if (!photo) return null;

  return createPortal(
    // eslint-disable-next-line jsx-a11y/click-events-have-key-events, jsx-a11y/no-noninteractive-element-interactions -- a pointer shortcut: Escape on the window and the close button serve the keyboard
    <div
      role="dialog"
      aria-modal="true"
      aria-label={`Preview of ${photo.filename}`}
      ref={layer}
      className="photo-lightbox"
      onClick={onBackdrop}
    >
      <div className="photo-lightbox__position">
        {(position + 1).toLocaleString()} of {photos.length.toLocaleString()}
      </div>
      <button
        data-autofocus=""
        type="button"
        aria-label="Close preview"
        className="photo-lightbox__button photo-lightbox__close"
        onClick={(e) => {
          e.stopPropagation();
          onClose();
        }}
      >
        <Icon name="x" size={18} stroke={2} />
      </button>
      {hasPrev && (
        <button
          type="button"
          aria-label="Previous photo"
          className="photo-lightbox__button photo-lightbox__step photo-lightbox__step--prev"
          onClick={step(position - 1)}
        >
          <Icon name="chevronLeft" size={22} stroke={2} />
        </button>
      )}
      {hasNext && (
        <button
          type="button"
          aria-label="Next photo"
          className="photo-lightbox__button photo-lightbox__step photo-lightbox__step--next"
          onClick={step(position + 1)}
        >
          <Icon name="chevronRight" size={22} stroke={2} />
        </button>
      )}
      <PhotoPreviewImage key={photo.assetId} photo={photo} />
    </div>,
    document.body,
  );
}
