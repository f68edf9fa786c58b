import { useMemo, useState } from 'react';
import { Icon } from '../../ui/Icon';
import { AlbumPhotoGrid } from './AlbumPhotoGrid';
import { AlbumTile } from './AlbumTile';
import { PhotosBackBar } from './PhotosBackBar';
import { albumBoxState, isAlbumSynced, visibleAlbumIds } from './photoLibrary';
import type { PhotoLibrary } from './usePhotoLibrary';
import type { GalleryAlbum } from '../../core/wire/selection';
import './PhotosTab.css';

export const NO_PHOTOS_TEXT = 'No photos found in this backup';
export const NO_PHOTOS_IN_RANGE_TEXT = 'No photos were taken in this date range. Widen the range to see your albums.';

const SECTIONS: ReadonlyArray<{ group: string; label: string }> = [
  { group: 'library', label: 'Library' },
  { group: 'mediaTypes', label: 'Media Types' },
  { group: 'albums', label: 'Albums' },
  { group: 'memories', label: 'Memories' },
  { group: 'events', label: 'Events' },
];

function ICloudHelp() {
  const [hovered, setHovered] = useState(false);
  const [clicked, setClicked] = useState(false);
  const open = hovered || clicked;
  return (
    <span className="icloud-help" onMouseEnter={() => setHovered(true)} onMouseLeave={() => setHovered(false)}>
      <button
        type="button"
        aria-label="How to download your iCloud photos onto the iPhone"
        aria-expanded={open}
        className="icloud-help__button"
        onClick={() => setClicked((v) => !v)}
      >
        <Icon name="info" size={13} stroke={2} />
      </button>
      {open && (
        <span role="tooltip" className="qm-card icloud-help__tip">
          <b className="icloud-help__tip-title">These photos live only in iCloud</b>A backup can only include photos stored on the iPhone
          itself, so these are skipped. To quill them, download them to the device first:
          <ol className="icloud-help__steps">
            <li>
              On the iPhone, open <b>Settings → Photos</b>.
            </li>
            <li>
              Choose <b>Download and Keep Originals</b> (not “Optimize iPhone Storage”).
            </li>
            <li>Leave it on Wi‑Fi and charging until the download finishes — it needs enough free space for every photo.</li>
            <li>Come back here and take a new backup.</li>
          </ol>
        </span>
      )}
    </span>
  );
}

// The Photos tab: albums by section, folders to walk into, tile boxes, and the album grid.
export function PhotosTab({ library }: { library: PhotoLibrary }) {
  const { albums, albumsLoading, breakdown, selection, openAlbum, currentFolder, cache, inRangeCounts, range } = library;

  const visible = useMemo(() => visibleAlbumIds(albums, inRangeCounts), [albums, inRangeCounts]);
  const byId = useMemo(() => new Map(albums.map((a) => [a.albumId, a])), [albums]);
  const folder = currentFolder ? byId.get(currentFolder) : undefined;
  const chosen = library.selectionInRange.size;

  if (openAlbum) {
    const album = byId.get(openAlbum.albumId);
    return (
      <AlbumPhotoGrid
        backupPath={library.backupPath ?? ''}
        albumId={openAlbum.albumId}
        albumTitle={openAlbum.title}
        selected={selection}
        onToggle={library.togglePhoto}
        onBack={() => library.setOpenAlbum(null)}
        onLoaded={(photos) => library.storeAssets(openAlbum.albumId, photos)}
        inRange={library.inRange}
        icloudOnlyCount={album?.unavailableCount ?? 0}
        backLabel={folder?.title ?? 'Albums'}
      />
    );
  }

  if (albumsLoading) {
    return (
      <div className="photos-tab__tiles" aria-busy="true">
        {Array.from({ length: 8 }, (_, i) => (
          <div key={i} className="qm-skeleton photos-tab__skeleton" />
        ))}
      </div>
    );
  }

  const inView = (a: GalleryAlbum) => visible.has(a.albumId);
  const sections = SECTIONS.map(({ group, label }) => {
    if (group === 'albums') {
      const tiles = albums.filter((a) => a.group === 'albums' && (a.parentId ?? null) === (currentFolder ?? null) && inView(a));
      return { group, label: currentFolder ? 'In this folder' : label, tiles };
    }
    return { group, label, tiles: currentFolder ? [] : albums.filter((a) => a.group === group && inView(a)) };
  }).filter((s) => s.tiles.length > 0);
  const tileCount = sections.reduce((n, s) => n + s.tiles.length, 0);
  const childCount = (albumId: string) => albums.filter((a) => a.parentId === albumId && inView(a)).length;

  const open = (album: GalleryAlbum) => {
    if (album.isFolder) library.setCurrentFolder(album.albumId);
    else library.setOpenAlbum({ albumId: album.albumId, title: album.title });
  };

  const parent = folder?.parentId ? byId.get(folder.parentId) : undefined;
  const empty = (text: string) => (
    <div className="photos-tab__empty">
      <Icon name="image" size={36} color="var(--muted-2)" />
      {text}
    </div>
  );

  return (
    <div className="photos-tab">
      {breakdown && (
        <div className="photos-tab__breakdown">
          {breakdown.device.toLocaleString()} on device
          {breakdown.icloud > 0 && (
            <>
              {` · ${breakdown.icloud.toLocaleString()} in iCloud (not in backup)`}
              <ICloudHelp />
            </>
          )}
        </div>
      )}

      <div className="photos-tab__totals">
        <span className="photos-tab__chosen">
          {chosen > 0 ? `${chosen.toLocaleString()} photos selected` : 'Open an album to select photos'}
        </span>
        <span className="photos-tab__count">
          {`${chosen.toLocaleString()} of ${library.photoTotal.toLocaleString()} selected · ${tileCount} ${tileCount === 1 ? 'album' : 'albums'}`}
        </span>
      </div>

      {folder && (
        <PhotosBackBar
          backLabel={parent?.title ?? 'Albums'}
          onBack={() => library.setCurrentFolder(folder.parentId ?? null)}
          title={folder.title}
        />
      )}

      {albums.length === 0
        ? empty(NO_PHOTOS_TEXT)
        : tileCount === 0
          ? empty(NO_PHOTOS_IN_RANGE_TEXT)
          : sections.map((s) => (
              <section key={s.group} aria-label={s.label} className="photos-tab__section">
                <span className="qm-label">{s.label}</span>
                <div className="photos-tab__tiles">
                  {s.tiles.map((album) => {
                    const cached = cache.get(album.albumId);
                    return (
                      <AlbumTile
                        key={album.albumId}
                        album={album}
                        synced={isAlbumSynced(cached)}
                        boxState={albumBoxState(cached, range, selection)}
                        inRangeCount={inRangeCounts.get(album.albumId)}
                        childCount={childCount(album.albumId)}
                        coverLoaded={library.coversLoaded.has(album.albumId)}
                        coverFailed={library.coversFailed.has(album.albumId)}
                        onCover={(ok) => library.markCover(album.albumId, ok)}
                        onOpen={() => open(album)}
                        onBox={() => void library.toggleAlbum(album)}
                      />
                    );
                  })}
                </div>
              </section>
            ))}
    </div>
  );
}
