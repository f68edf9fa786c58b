import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useCallback, useEffect, useState } from 'react';
import { installMockBridge, type MockBridge } from './mockBridge';
import { quietConsole } from './quietConsole';
import gallery from './fixtures/gallery.json';
import { AlbumPhotoGrid, ALBUM_LOAD_FAILED_TEXT } from '../src/selection/photos/AlbumPhotoGrid';
import { photoBadge } from '../src/selection/photos/photoRules';
import { useAlbumGrid, type AlbumGrid, type AlbumGridInput } from '../src/selection/photos/useAlbumGrid';
import type { GalleryAlbumAsset } from '../src/core/wire/selection';
import { PhotoLightbox } from '../src/selection/photos/PhotoLightbox';

let bridge: MockBridge;
const toggles: string[] = [];

function Harness({
  albumId = 'family',
  initial = [] as string[],
  inRange,
}: {
  albumId?: string;
  initial?: string[];
  inRange?: (p: GalleryAlbumAsset) => boolean;
}) {
  const [selected, setSelected] = useState(() => new Set(initial));
  const toggle = useCallback((id: string) => {
    toggles.push(id);
    setSelected((prev) => {
      const next = new Set(prev);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });
  }, []);
  return (
    <div data-testid="screen">
      <AlbumPhotoGrid
        backupPath="/backups/dev1"
        albumId={albumId}
        albumTitle="Family"
        selected={selected}
        onToggle={toggle}
        onBack={() => {}}
        inRange={inRange}
      />
      <output data-testid="selected">{[...selected].sort().join(',')}</output>
    </div>
  );
}

async function show(props: Parameters<typeof Harness>[0] = {}) {
  render(<Harness {...props} />);
  await act(() => vi.advanceTimersByTimeAsync(0));
}

const tile = (id: string) => document.querySelector(`[data-asset-id="${id}"]`) as HTMLElement;
const selectedText = () => screen.getByTestId('selected').textContent;

beforeEach(() => {
  vi.useFakeTimers();
  quietConsole();
  toggles.length = 0;
  bridge = installMockBridge({
    log_from_frontend: { value: null },
    list_album_assets: (args) => ({ value: (gallery.assets as Record<string, unknown[]>)[String(args.albumId)] ?? [] }),
  });
});

afterEach(() => {
  cleanup();
  bridge.uninstall();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('photo badges', () => {
  it.each([
    [{ mediaKind: 'livePhoto', burstId: 'B' }, 'LIVE'],
    [{ mediaKind: 'panorama', burstId: null }, 'PANO'],
    [{ mediaKind: 'photo', burstId: 'B-1' }, 'BURST'],
    [{ mediaKind: 'photo', burstId: null }, null],
    [{ mediaKind: 'screenshot' }, null],
  ])('%o → %s', (photo, badge) => {
    expect(photoBadge(photo as Pick<GalleryAlbumAsset, 'mediaKind' | 'burstId'>)).toBe(badge);
  });
});

describe('album photo grid', () => {
  it('asks for the album and shows its photos, synced ones dimmed and not checkable', async () => {
    await show();
    expect(bridge.callsOf('list_album_assets')[0].args).toEqual({ backupPath: '/backups/dev1', albumId: 'family' });
    expect(screen.getByText('· 8 photos')).toBeTruthy();
    expect(tile('FAM-2').getAttribute('role')).toBeNull();
    expect(tile('FAM-2').title).toBe('Already synced to your archive');
    expect(tile('FAM-1').getAttribute('role')).toBe('checkbox');
    // Out of every photo shown, as the Photos tab counts them.
    expect(document.querySelector('.album-grid__select-all-count')!.textContent).toBe('· 0 of 8 selected · 2 already synced');
  });

  it('a shift-click with no anchor toggles the one photo', async () => {
    await show();
    fireEvent.click(tile('FAM-3'), { shiftKey: true });
    expect(selectedText()).toBe('FAM-3');
  });

  it('a shift-click range skips synced photos', async () => {
    await show();
    fireEvent.click(tile('FAM-1'));
    fireEvent.click(tile('FAM-4'), { shiftKey: true });
    expect(selectedText()).toBe('FAM-1,FAM-3,FAM-4');
  });

  it('a range already in the target state changes nothing', async () => {
    await show({ initial: ['FAM-1', 'FAM-3'] });
    fireEvent.click(tile('FAM-1'));
    fireEvent.click(tile('FAM-1'));
    expect(selectedText()).toBe('FAM-1,FAM-3');
    toggles.length = 0;
    // Target is "on" (FAM-4 is off); FAM-1 and FAM-3 already are, so only FAM-4 moves.
    fireEvent.click(tile('FAM-4'), { shiftKey: true });
    expect(toggles).toEqual(['FAM-4']);
  });

  it('a sort change forgets the anchor', async () => {
    await show();
    fireEvent.click(tile('FAM-1'));
    fireEvent.click(screen.getByTitle('Change sort order'));
    expect(screen.getByText('Oldest first')).toBeTruthy();
    fireEvent.click(tile('FAM-4'), { shiftKey: true });
    expect(selectedText()).toBe('FAM-1,FAM-4');
  });

  it('select all touches the visible list only, then clears it', async () => {
    await show({ albumId: '__all__', initial: ['FAM-1'] });
    fireEvent.click(screen.getByRole('button', { name: /Live Photos/ }));
    fireEvent.click(screen.getByText('Select all'));
    expect(selectedText()).toBe('FAM-1,IMG-8');
    fireEvent.keyDown(screen.getByText('Deselect all').parentElement!, { key: 'Enter' });
    expect(selectedText()).toBe('FAM-1');
  });

  it('Enter on a tile toggles it; clicks on synced photos do nothing', async () => {
    await show();
    fireEvent.keyDown(tile('FAM-1'), { key: 'Enter' });
    fireEvent.click(tile('FAM-2'));
    expect(selectedText()).toBe('FAM-1');
  });

  it('the in-range test narrows the grid and says when nothing is left', async () => {
    const none = () => false;
    await show({ inRange: none });
    expect(screen.getByText('No photos in this album were taken in the selected date range.')).toBeTruthy();
    cleanup();
    await show({ albumId: 'nothing' });
    expect(screen.getByText('No photos found in this album.')).toBeTruthy();
  });

  it('a kind with nothing in it offers Show all; one kind shows no pills', async () => {
    await show({ albumId: '__all__' });
    expect(screen.getByRole('button', { name: 'Panoramas' })).toBeTruthy();
    cleanup();
    await show();
    expect(screen.queryByRole('button', { name: 'All' })).toBeNull();
    expect(screen.getByTitle('Change sort order')).toBeTruthy();
  });

  it('a failing listing shows the error card and keeps the back button', async () => {
    bridge.reply('list_album_assets', { appError: { kind: 'Database', message: 'database disk image is malformed' } });
    await show();
    expect(screen.getByText(ALBUM_LOAD_FAILED_TEXT)).toBeTruthy();
    expect(screen.getByRole('button', { name: /Albums/ })).toBeTruthy();
  });

  it('an answer for an album no longer shown is dropped', async () => {
    bridge.reply('list_album_assets', (args) =>
      args.albumId === 'family' ? { delayMs: 50, then: { value: gallery.assets.family } } : { value: gallery.assets.archive },
    );
    const { rerender } = render(<Harness albumId="family" />);
    rerender(<Harness albumId="archive" />);
    await act(() => vi.advanceTimersByTimeAsync(100));
    expect(screen.getByText('· 4 photos')).toBeTruthy();
    expect(tile('FAM-1')).toBeNull();
  });
});

describe('photo preview', () => {
  const openPreview = async (id: string) => {
    await show({ albumId: '__all__' });
    fireEvent.click(
      screen.getByLabelText(`Preview ${(gallery.assets.__all__.find((p) => p.assetId === id) as { filename: string }).filename}`),
    );
  };

  it('counts a large library with its thousands marked', () => {
    const [first] = gallery.assets.__all__ as GalleryAlbumAsset[];
    const photos = Array.from({ length: 2000 }, (_, i) => ({ ...first, assetId: `P-${i}`, filename: `IMG_${i}.JPG` }));
    render(<PhotoLightbox photos={photos} position={8} onPosition={() => {}} onClose={() => {}} />);
    expect(screen.getByText('9 of 2,000')).toBeTruthy();
  });

  it('opens without toggling, focuses its close button and counts the position', async () => {
    await openPreview('IMG-9');
    expect(selectedText()).toBe('');
    expect(screen.getByRole('dialog', { name: 'Preview of IMG_0009.JPG' })).toBeTruthy();
    expect(document.activeElement).toBe(screen.getByLabelText('Close preview'));
    expect(screen.getByText('1 of 9')).toBeTruthy();
    expect(screen.queryByLabelText('Previous photo')).toBeNull();
    const img = screen.getByRole('dialog').querySelector('img')!;
    expect(img.getAttribute('src')).toBe(`asset://localhost/${encodeURIComponent('/backups/dev1/DCIM/IMG_0009.JPG')}`);
  });

  it('a HEIF file shows its thumbnail at preview quality', async () => {
    await openPreview('IMG-7');
    const img = screen.getByRole('dialog').querySelector('img')!;
    expect(img.getAttribute('src')).toBe(`asset://localhost/${encodeURIComponent('/backups/dev1/thumbs/IMG-7.jpg')}`);
    expect(screen.getByText('· Preview quality', { exact: false })).toBeTruthy();
  });

  it('a HEIC file without a thumbnail shows the placeholder', async () => {
    await openPreview('IMG-6');
    expect(screen.getByRole('dialog').querySelector('img')).toBeNull();
    expect(screen.getByText('No preview available for this photo.')).toBeTruthy();
  });

  it('a full photo that fails falls back to the thumbnail, then to the placeholder', async () => {
    await openPreview('IMG-9');
    fireEvent.error(screen.getByRole('dialog').querySelector('img')!);
    const thumb = screen.getByRole('dialog').querySelector('img')!;
    expect(thumb.getAttribute('src')).toContain(encodeURIComponent('thumbs/IMG-9.jpg'));
    fireEvent.error(thumb);
    expect(screen.getByText('No preview available for this photo.')).toBeTruthy();
  });

  it('arrow keys move within the list, stop at its end, and Escape never reaches the screen', async () => {
    const screenKeys = vi.fn();
    window.addEventListener('keydown', screenKeys);
    document.addEventListener('keydown', screenKeys);
    await openPreview('IMG-2');
    expect(screen.getByText('8 of 9')).toBeTruthy();
    fireEvent.keyDown(document.body, { key: 'ArrowRight' });
    expect(screen.getByText('9 of 9')).toBeTruthy();
    expect(screen.queryByLabelText('Next photo')).toBeNull();
    fireEvent.keyDown(document.body, { key: 'ArrowRight' });
    expect(screen.getByText('9 of 9')).toBeTruthy();
    fireEvent.keyDown(document.body, { key: 'ArrowLeft' });
    expect(screen.getByText('8 of 9')).toBeTruthy();
    fireEvent.keyDown(document.body, { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(screenKeys).not.toHaveBeenCalled();
    window.removeEventListener('keydown', screenKeys);
    document.removeEventListener('keydown', screenKeys);
  });

  it('a click on the backdrop closes it, a click on the image does not', async () => {
    await openPreview('IMG-9');
    fireEvent.click(screen.getByRole('dialog').querySelector('img')!);
    expect(screen.getByRole('dialog')).toBeTruthy();
    fireEvent.click(screen.getByRole('dialog'));
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});

describe('useAlbumGrid', () => {
  const NONE = new Set<string>();
  const ids = (grid: AlbumGrid) => grid.visible.map((p) => p.assetId).join(',');
  // Renders the hook with the given album and range test, and keeps its latest result.
  function probe(input: Partial<AlbumGridInput> = {}) {
    const seen = {} as { current: AlbumGrid };
    const onToggle = (id: string) => toggles.push(id);
    function Probe(props: Partial<AlbumGridInput>) {
      const grid = useAlbumGrid({ backupPath: '/backups/dev1', albumId: '__all__', selected: NONE, onToggle, ...props });
      useEffect(() => {
        seen.current = grid;
      });
      return null;
    }
    const view = render(<Probe {...input} />);
    return { seen, rerender: (next: Partial<AlbumGridInput>) => view.rerender(<Probe {...next} />) };
  }
  const settle = () => act(() => vi.advanceTimersByTimeAsync(0));

  it('another album starts afresh: its own photos, every kind, newest first and no range anchor', async () => {
    const onLoaded = vi.fn();
    const { seen, rerender } = probe({ onLoaded });
    await settle();
    act(() => seen.current.setFilter('photo'));
    act(() => seen.current.toggleSort());
    act(() => seen.current.clickTile(0, false));
    expect(ids(seen.current)).toBe('IMG-1,IMG-2,IMG-4,IMG-6,IMG-7,IMG-9');

    rerender({ albumId: 'family', onLoaded });
    expect(seen.current.loading).toBe(true);
    expect(seen.current.visible).toEqual([]);
    await settle();
    expect([seen.current.filter, seen.current.sort]).toEqual(['all', 'newest']);
    expect(ids(seen.current)).toBe('FAM-1,FAM-2,FAM-3,FAM-4,FAM-5,FAM-6,FAM-7,FAM-8');
    expect(onLoaded.mock.calls.map(([photos]) => photos.length)).toEqual([9, 8]);
    toggles.length = 0;
    // No anchor was carried over, so a shift-click toggles the one photo.
    act(() => seen.current.clickTile(3, true));
    expect(toggles).toEqual(['FAM-4']);
  });

  it('a new range test forgets the anchor and the preview, and keeps the filter and sort', async () => {
    const all = () => true;
    const { seen, rerender } = probe({ inRange: all });
    await settle();
    act(() => seen.current.setFilter('photo'));
    act(() => seen.current.clickTile(0, false));
    act(() => seen.current.setPreview(2));
    expect(seen.current.preview).toBe(2);

    const notFirst = (p: GalleryAlbumAsset) => p.assetId !== 'IMG-9';
    rerender({ inRange: notFirst });
    expect(seen.current.preview).toBeNull();
    expect(seen.current.filter).toBe('photo');
    expect(ids(seen.current)).toBe('IMG-7,IMG-6,IMG-4,IMG-2,IMG-1');
    toggles.length = 0;
    act(() => seen.current.clickTile(2, true));
    expect(toggles).toEqual(['IMG-4']);
  });

  it('a failing listing is an error, not an empty album', async () => {
    bridge.reply('list_album_assets', { appError: { kind: 'Io', message: 'gone' } });
    const { seen } = probe();
    await settle();
    expect([seen.current.loading, seen.current.ready, seen.current.error]).toEqual([false, false, 'gone']);
  });
});
