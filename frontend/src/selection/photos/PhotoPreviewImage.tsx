import { useState } from 'react';
import { assetUrl } from '../../core/bridge';
import { Icon } from '../../ui/Icon';
import { formatDate } from '../blocks/dates';
import { isHeifName, photoTakenInstant } from './photoRules';
import type { GalleryAlbumAsset } from '../../core/wire/selection';
import './PhotoPreviewImage.css';

// The full photo where the web view can draw it, else the thumbnail, else a placeholder. The
// parent keys it by photo, so another photo starts afresh. A click on it leaves the preview open.
export function PhotoPreviewImage({ photo }: { photo: GalleryAlbumAsset }) {
  const [fullFailed, setFullFailed] = useState(false);
  const [thumbFailed, setThumbFailed] = useState(false);

  const fullSrc = photo.resolvedPath && !isHeifName(photo.filename) ? assetUrl(photo.resolvedPath) : '';
  const thumbSrc = photo.thumbnailPath ? assetUrl(photo.thumbnailPath) : '';
  const showFull = fullSrc !== '' && !fullFailed;
  const showThumb = !showFull && thumbSrc !== '' && !thumbFailed;
  const taken = photoTakenInstant(photo.takenAt);

  return (
    <div className="photo-preview" data-photo-preview="">
      {showFull ? (
        <img key="full" className="photo-preview__img" src={fullSrc} alt={photo.filename} onError={() => setFullFailed(true)} />
      ) : showThumb ? (
        <img
          key="thumb"
          className="photo-preview__img photo-preview__img--thumb"
          src={thumbSrc}
          alt={photo.filename}
          onError={() => setThumbFailed(true)}
        />
      ) : (
        <div className="photo-preview__none">
          <Icon name="image" size={36} color="rgba(255,255,255,0.6)" />
          No preview available for this photo.
        </div>
      )}
      <div className="photo-preview__caption">
        <b>{photo.filename}</b>
        {taken && ` · ${formatDate(taken, undefined, undefined, 'datetime')}`}
        {showThumb && <span className="photo-preview__quality"> · Preview quality</span>}
      </div>
    </div>
  );
}
