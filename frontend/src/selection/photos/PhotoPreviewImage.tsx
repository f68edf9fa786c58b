import { useState } from 'react';
import { assetUrl } from '../../core/bridge';
import { Icon } from '../../ui/Icon';
import { formatDate } from '../blocks/dates';
import { isHeifName, photoTakenInstant } from './photoRules';
import type { GalleryAlbumAsset } from '../blocks/commands';

// The full photo where the web view can draw it, else the thumbnail, else a placeholder. The
// parent keys it by photo, so another photo starts afresh.
export function PhotoPreviewImage({ photo }: { photo: GalleryAlbumAsset }) {
  const [fullFailed, setFullFailed] = useState(false);
  const [thumbFailed, setThumbFailed] = useState(false);

  const fullSrc = photo.resolvedPath && !isHeifName(photo.filename) ? assetUrl(photo.resolvedPath) : '';
  const thumbSrc = photo.thumbnailPath ? assetUrl(photo.thumbnailPath) : '';
  const showFull = fullSrc !== '' && !fullFailed;
  const showThumb = !showFull && thumbSrc !== '' && !thumbFailed;
  const taken = photoTakenInstant(photo.takenAt);

  const image = {
    maxWidth: '100%',
    maxHeight: 'calc(100vh - 140px)',
    objectFit: 'contain',
    borderRadius: 10,
    boxShadow: '0 24px 60px rgba(0,0,0,0.55)',
    display: 'block',
  } as const;

  return (
    <div onClick={(e) => e.stopPropagation()} style={{ display: 'flex', flexDirection: 'column', alignItems: 'center', gap: 12, maxWidth: '100%' }}>
      {showFull ? (
        <img key="full" src={fullSrc} alt={photo.filename} onError={() => setFullFailed(true)} style={image} />
      ) : showThumb ? (
        <img
          key="thumb"
          src={thumbSrc}
          alt={photo.filename}
          onError={() => setThumbFailed(true)}
          style={{ ...image, minHeight: 'min(60vh, calc(100vh - 140px))' }}
        />
      ) : (
        <div
          style={{
            display: 'flex',
            flexDirection: 'column',
            alignItems: 'center',
            gap: 10,
            padding: '48px 56px',
            borderRadius: 10,
            background: 'rgba(255,255,255,0.06)',
            color: 'rgba(255,255,255,0.7)',
            fontSize: 13,
          }}
        >
          <Icon name="image" size={36} color="rgba(255,255,255,0.6)" />
          No preview available for this photo.
        </div>
      )}
      <div style={{ color: '#fff', fontSize: 13, textAlign: 'center', overflowWrap: 'anywhere' }}>
        <b>{photo.filename}</b>
        {taken && ` · ${formatDate(taken, undefined, undefined, 'datetime')}`}
        {showThumb && <span style={{ color: 'rgba(255,255,255,0.55)' }}> · Preview quality</span>}
      </div>
    </div>
  );
}
