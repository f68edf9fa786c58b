import type { KeyboardEvent } from 'react';
import { assetUrl } from '../../core/bridge';
import { Icon } from '../../ui/Icon';
import { AlbumCheckbox } from './AlbumCheckbox';
import type { AlbumBoxState } from './photoLibrary';
import type { GalleryAlbum } from '../blocks/commands';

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

const corner = { position: 'absolute', display: 'flex', alignItems: 'center' } as const;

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

export function AlbumTile({ album, synced, boxState, inRangeCount, childCount, coverLoaded, coverFailed, onCover, onOpen, onBox }: AlbumTileProps) {
  const cover = album.coverThumbnailPath ? assetUrl(album.coverThumbnailPath) : '';
  const showCover = cover !== '' && !coverFailed;
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === 'Enter' && e.target === e.currentTarget) {
      e.preventDefault();
      onOpen();
    }
  };
  return (
    <div
      className="qm-album-tile"
      role="button"
      tabIndex={0}
      title={synced ? `${album.title} — already synced` : `Open ${album.title}`}
      data-album-id={album.albumId}
      onClick={onOpen}
      onKeyDown={onKeyDown}
      style={{
        borderRadius: 14,
        background: synced ? 'var(--cream)' : 'var(--paper)',
        border: '1px solid var(--line)',
        boxShadow: 'var(--shadow-soft)',
        opacity: synced ? 0.55 : 1,
        overflow: 'hidden',
        cursor: 'pointer',
        display: 'flex',
        flexDirection: 'column',
      }}
    >
      <div style={{ position: 'relative', aspectRatio: '1 / 1', overflow: 'hidden', background: 'var(--cream)' }}>
        {showCover ? (
          <>
            {!coverLoaded && <div className="qm-skeleton" style={{ position: 'absolute', inset: 0 }} />}
            <img
              className="qm-album-cover-img"
              src={cover}
              alt=""
              loading="lazy"
              draggable={false}
              onLoad={() => onCover(true)}
              onError={() => onCover(false)}
              style={{ position: 'absolute', inset: 0, width: '100%', height: '100%', objectFit: 'cover', opacity: coverLoaded ? 1 : 0 }}
            />
          </>
        ) : (
          <div style={{ position: 'absolute', inset: 0, display: 'flex', alignItems: 'center', justifyContent: 'center' }}>
            <Icon name="image" size={22} color="var(--muted)" />
          </div>
        )}
        <div style={{ ...corner, top: 8, left: 8 }}>
          {synced ? (
            <span className="qm-chip" style={{ padding: '3px 8px', gap: 4, fontSize: 10.5 }}>
              <Icon name="check" size={11} stroke={2.4} />
              Synced
            </span>
          ) : (
            <button
              type="button"
              role="checkbox"
              aria-checked={boxState === 'checked' ? true : boxState === 'partial' ? 'mixed' : false}
              aria-label={`Select all photos in ${album.title}`}
              onClick={(e) => {
                e.stopPropagation();
                onBox();
              }}
              onKeyDown={(e) => e.stopPropagation()}
              style={{ background: 'none', border: 'none', padding: 0, cursor: 'pointer', display: 'flex' }}
            >
              <AlbumCheckbox state={boxState} />
            </button>
          )}
        </div>
        {album.isFolder && (
          <span style={{ ...corner, left: 8, bottom: 8, padding: '2px 7px', borderRadius: 6, background: 'rgba(0,0,0,0.55)', color: '#fff', fontSize: 10, fontWeight: 600 }}>
            Folder
          </span>
        )}
        <span style={{ ...corner, right: 8, bottom: 8, width: 20, height: 20, justifyContent: 'center', borderRadius: 999, background: 'rgba(0,0,0,0.45)', color: '#fff' }}>
          <Icon name="chevronRight" size={12} stroke={2.2} />
        </span>
      </div>
      <div style={{ padding: '9px 11px 11px', minWidth: 0 }}>
        <div style={{ fontSize: 13, fontWeight: 600, color: 'var(--ink)', whiteSpace: 'nowrap', overflow: 'hidden', textOverflow: 'ellipsis' }}>
          {album.title}
        </div>
        <div style={{ fontSize: 11.5, color: 'var(--muted)', marginTop: 2 }}>{albumTileLine(album, synced, inRangeCount, childCount)}</div>
      </div>
    </div>
  );
}
