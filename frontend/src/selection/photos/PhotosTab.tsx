import { useMemo, useState } from 'react';
import { Icon } from '../../ui/Icon';
import { AlbumPhotoGrid } from './AlbumPhotoGrid';
import { AlbumTile } from './AlbumTile';
import { albumBoxState, isAlbumSynced, visibleAlbumIds } from './photoLibrary';
import type { PhotoLibrary } from './usePhotoLibrary';
import type { GalleryAlbum } from '../blocks/commands';

export const NO_PHOTOS_TEXT = 'No photos found in this backup';
export const NO_PHOTOS_IN_RANGE_TEXT = 'No photos were taken in this date range. Widen the range to see your albums.';

const SECTIONS: ReadonlyArray<{ group: string; label: string }> = [
  { group: 'library', label: 'Library' },
  { group: 'mediaTypes', label: 'Media Types' },
  { group: 'albums', label: 'Albums' },
  { group: 'memories', label: 'Memories' },
  { group: 'events', label: 'Events' },
];

const tileGrid = { display: 'grid', gridTemplateColumns: 'repeat(auto-fill, minmax(144px, 1fr))', gap: 12 } as const;

function ICloudHelp() {
  const [hovered, setHovered] = useState(false);
  const [clicked, setClicked] = useState(false);
  const open = hovered || clicked;
  return (
    <span style={{ position: 'relative', display: 'inline-flex' }} onMouseEnter={() => setHovered(true)} onMouseLeave={() => setHovered(false)}>
      <button
        type="button"
        aria-label="How to download your iCloud photos onto the iPhone"
        aria-expanded={open}
        onClick={() => setClicked((v) => !v)}
        style={{ background: 'none', border: 'none', padding: 0, marginLeft: 4, cursor: 'pointer', color: 'var(--muted)', display: 'inline-flex' }}
      >
        <Icon name="info" size={13} stroke={2} />
      </button>
      {open && (
        <span
          role="tooltip"
          className="qm-card"
          style={{ position: 'absolute', top: 'calc(100% + 8px)', left: -12, width: 320, padding: '12px 14px', zIndex: 40, fontSize: 12, lineHeight: 1.5, color: 'var(--muted)' }}
        >
          <b style={{ display: 'block', color: 'var(--ink)', marginBottom: 4 }}>These photos live only in iCloud</b>
          A backup can only include photos stored on the iPhone itself, so these are skipped. To quill them, download them to the device first:
          <ol style={{ margin: '6px 0 0', paddingLeft: 18 }}>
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
      <div style={tileGrid} aria-busy="true">
        {Array.from({ length: 8 }, (_, i) => (
          <div key={i} className="qm-skeleton" style={{ borderRadius: 14, aspectRatio: '1 / 1.18' }} />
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
    <div style={{ display: 'flex', flexDirection: 'column', alignItems: 'center', gap: 10, padding: '48px 12px', color: 'var(--muted)', fontSize: 13, textAlign: 'center' }}>
      <Icon name="image" size={36} color="var(--muted-2)" />
      {text}
    </div>
  );

  return (
    <div style={{ display: 'flex', flexDirection: 'column', gap: 14 }}>
      {breakdown && (
        <div style={{ fontSize: 12, color: 'var(--muted)', display: 'flex', alignItems: 'center', flexWrap: 'wrap' }}>
          {breakdown.device.toLocaleString()} on device
          {breakdown.icloud > 0 && (
            <>
              {` · ${breakdown.icloud.toLocaleString()} in iCloud (not in backup)`}
              <ICloudHelp />
            </>
          )}
        </div>
      )}

      <div style={{ display: 'flex', alignItems: 'baseline', justifyContent: 'space-between', gap: 12, flexWrap: 'wrap' }}>
        <span style={{ fontSize: 13.5, fontWeight: 600, color: 'var(--ink)' }}>
          {chosen > 0 ? `${chosen.toLocaleString()} photos selected` : 'Open an album to select photos'}
        </span>
        <span style={{ fontSize: 12, color: 'var(--muted)' }}>
          {`${chosen.toLocaleString()} of ${library.photoTotal.toLocaleString()} selected · ${tileCount} ${tileCount === 1 ? 'album' : 'albums'}`}
        </span>
      </div>

      {folder && (
        <div style={{ display: 'flex', alignItems: 'center', gap: 10 }}>
          <button
            type="button"
            className="qm-btn qm-btn-ghost"
            style={{ padding: '6px 12px', fontSize: 13 }}
            onClick={() => library.setCurrentFolder(folder.parentId ?? null)}
          >
            <Icon name="chevronLeft" size={14} stroke={2} />
            {parent?.title ?? 'Albums'}
          </button>
          <span style={{ fontSize: 15, fontWeight: 600, color: 'var(--ink)' }}>{folder.title}</span>
        </div>
      )}

      {albums.length === 0
        ? empty(NO_PHOTOS_TEXT)
        : tileCount === 0
          ? empty(NO_PHOTOS_IN_RANGE_TEXT)
          : sections.map((s) => (
              <section key={s.group} aria-label={s.label} style={{ marginTop: 6 }}>
                <span className="qm-label">{s.label}</span>
                <div style={tileGrid}>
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
