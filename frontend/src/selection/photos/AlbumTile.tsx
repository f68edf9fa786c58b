import { assetUrl } from '../../core/bridge';
import { Icon } from '../../ui/Icon';
import { AlbumCheckbox } from './AlbumCheckbox';
import type { AlbumBoxState } from './photoLibrary';
import type { GalleryAlbum } from '../../core/wire/selection';
import './AlbumTile.css';

export interface AlbumTileProps {
  album: GalleryAlbum;
  synced: boolean;
  boxState: AlbumBoxState;
  inRangeCount: number | undefined;
  childCount: number;
  coverLoaded: boolean;
  coverFailed: boolean;
  onCover: (loaded: boolean) => void;
  onOpen: () => void;
  onBox: () => void;
}

export function albumTileLine(album: GalleryAlbum, synced: boolean, inRangeCount: number | undefined, childCount: number): string {
  const n = album.assetCount.toLocaleString();
  let line = synced
    ? `All ${n} photos already saved`
    : inRangeCount === undefined
      ? `${n} photos`
      : `${inRangeCount.toLocaleString()} of ${n} photos are in this range`;
  if (album.isFolder) line += ` · ${childCount} ${childCount === 1 ? 'album' : 'albums'}`;
  return line;
}

export function AlbumTile({
  album,
  synced,
  boxState,
  inRangeCount,
  childCount,
  coverLoaded,
  coverFailed,
  onCover,
  onOpen,
  onBox,
}: AlbumTileProps) {
  const cover = album.coverThumbnailPath ? assetUrl(album.coverThumbnailPath) : '';
  const showCover = cover !== '' && !coverFailed;
  // The whole tile opens the album under the pointer; the keyboard opens it with the corner's button,
  // which sits beside the album's box rather than around it.
  return (
    // eslint-disable-next-line jsx-a11y/click-events-have-key-events, jsx-a11y/no-static-element-interactions -- a pointer shortcut for the open button inside
    <div
      className={synced ? 'qm-album-tile album-tile album-tile--synced' : 'qm-album-tile album-tile'}
      title={synced ? `${album.title} — already synced` : `Open ${album.title}`}
      data-album-id={album.albumId}
      onClick={onOpen}
    >
      <div className="album-tile__cover">
        {showCover ? (
          <>
            {!coverLoaded && <div className="qm-skeleton album-tile__fill" />}
            <img
              className={coverLoaded ? 'qm-album-cover-img album-tile__img' : 'qm-album-cover-img album-tile__img album-tile__img--loading'}
              src={cover}
              alt=""
              loading="lazy"
              draggable={false}
              onLoad={() => onCover(true)}
              onError={() => onCover(false)}
            />
          </>
        ) : (
          <div className="album-tile__fill album-tile__placeholder">
            <Icon name="image" size={22} color="var(--muted)" />
          </div>
        )}
        <div className="album-tile__corner album-tile__corner--box">
          {synced ? (
            <span className="qm-chip album-tile__synced">
              <Icon name="check" size={11} stroke={2.4} />
              Synced
            </span>
          ) : (
            <button
              type="button"
              role="checkbox"
              className="album-tile__box"
              aria-checked={boxState === 'checked' ? true : boxState === 'partial' ? 'mixed' : false}
              aria-label={`Select all photos in ${album.title}`}
              onClick={(e) => {
                e.stopPropagation();
                onBox();
              }}
              onKeyDown={(e) => e.stopPropagation()}
            >
              <AlbumCheckbox state={boxState} />
            </button>
          )}
        </div>
        {album.isFolder && <span className="album-tile__corner album-tile__folder">Folder</span>}
        <button type="button" aria-label={`Open ${album.title}`} className="album-tile__corner album-tile__open">
          <Icon name="chevronRight" size={12} stroke={2.2} />
        </button>
      </div>
      <div className="album-tile__caption">
        <div className="album-tile__title">{album.title}</div>
        <div className="album-tile__line">{albumTileLine(album, synced, inRangeCount, childCount)}</div>
      </div>
    </div>
  );
}
