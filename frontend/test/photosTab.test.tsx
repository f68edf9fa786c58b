import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { installMockBridge, type MockBridge } from './mockBridge';
import { quietConsole } from './quietConsole';
import gallery from './fixtures/gallery.json';
import { PhotosTab, NO_PHOTOS_IN_RANGE_TEXT, NO_PHOTOS_TEXT } from '../src/selection/photos/PhotosTab';
import { usePhotoLibrary } from '../src/selection/photos/usePhotoLibrary';
import { isPhotoInRange, photoTotal, runPrefetch } from '../src/selection/photos/photoLibrary';
import type { GalleryAlbum, GalleryAlbumAsset } from '../src/core/wire/selection';

let bridge: MockBridge;
const assets = gallery.assets as Record<string, unknown[]>;
const albums = gallery.albums as GalleryAlbum[];

function Harness({ path = '/backups/dev1', from = null, to = null }: { path?: string | null; from?: Date | null; to?: Date | null }) {
  const library = usePhotoLibrary(path, from, to);
  return (
    <>
      <PhotosTab library={library} />
      <output data-testid="total">{library.photoTotal}</output>
      <output data-testid="size">{library.selectedSize}</output>
      <output data-testid="selected">{[...library.selection].sort().join(',')}</output>
    </>
  );
}

const settle = () => act(() => vi.advanceTimersByTimeAsync(0));
async function show(props: Parameters<typeof Harness>[0] = {}) {
  const view = render(<Harness {...props} />);
  await settle();
  return view;
}
const tile = (id: string) => document.querySelector(`[data-album-id="${id}"]`) as HTMLElement | null;
const box = (title: string) => screen.getByRole('checkbox', { name: `Select all photos in ${title}` });
const text = (id: string) => screen.getByTestId(id).textContent;

beforeEach(() => {
  vi.useFakeTimers();
  quietConsole();
  bridge = installMockBridge({
    log_from_frontend: { value: null },
    list_gallery_albums: { value: albums },
    count_gallery_breakdown: { value: gallery.breakdown },
    list_album_assets: (args) => ({ value: assets[String(args.albumId)] ?? [] }),
  });
});

afterEach(() => {
  cleanup();
  bridge.uninstall();
  sessionStorage.clear();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('photo range and totals', () => {
  const range = { from: new Date('2024-06-01T00:00:00Z'), to: new Date('2024-06-08T00:00:00Z') };
  it.each([
    ['2024-06-01T00:00:00.000', true],
    ['2024-05-31T23:59:59.999', false],
    ['2024-06-08T00:00:00.000', false],
    [null, true],
    ['', true],
    ['yesterday-ish', true],
  ])('takenAt %s in range: %s', (takenAt, inside) => {
    expect(isPhotoInRange({ takenAt }, range)).toBe(inside);
  });

  it('the total is the whole library, else the largest album, narrowed by the range once cached', () => {
    expect(photoTotal(albums, new Map(), { from: null, to: null })).toBe(9);
    expect(photoTotal(albums.slice(1), new Map(), { from: null, to: null })).toBe(8);
    expect(photoTotal([], new Map(), { from: null, to: null })).toBe(0);
    const cache = new Map([['__all__', gallery.assets.__all__ as GalleryAlbumAsset[]]]);
    // Six dated in range, plus the undated one.
    expect(photoTotal(albums, cache, range)).toBe(6);
  });

  it('the prefetch runs at most five loads at once and skips a failing one', async () => {
    let inFlight = 0;
    let most = 0;
    const done: number[] = [];
    await runPrefetch(
      Array.from({ length: 12 }, (_, i) => i),
      async (i) => {
        inFlight++;
        most = Math.max(most, inFlight);
        await Promise.resolve();
        inFlight--;
        if (i === 3) throw new Error('boom');
        done.push(i);
      },
      () => false,
    );
    expect(most).toBe(5);
    expect(done).toHaveLength(11);
  });
});

describe('photos tab', () => {
  it('prefetches every album, never more than five at once, the library last', async () => {
    let inFlight = 0;
    let most = 0;
    bridge.reply('list_album_assets', (args) => {
      inFlight++;
      most = Math.max(most, inFlight);
      setTimeout(() => inFlight--, 10);
      return { delayMs: 10, then: { value: assets[String(args.albumId)] ?? [] } };
    });
    await show();
    await act(() => vi.advanceTimersByTimeAsync(100));
    const asked = bridge.callsOf('list_album_assets').map((c) => c.args.albumId);
    expect(most).toBe(5);
    expect(asked).toHaveLength(albums.length);
    expect(asked.slice(-2)).toEqual(['__all__', 'favorites']);
    expect(bridge.callsOf('list_album_assets')[0].args.backupPath).toBe('/backups/dev1');
  });

  it('shows the five sections, the breakdown and the totals', async () => {
    await show();
    expect(screen.getAllByRole('region').map((r) => r.getAttribute('aria-label'))).toEqual([
      'Library',
      'Media Types',
      'Albums',
      'Memories',
      'Events',
    ]);
    expect(screen.getByText(/9 on device · 2 in iCloud \(not in backup\)/)).toBeTruthy();
    expect(screen.getByText('Open an album to select photos')).toBeTruthy();
    expect(screen.getByText('0 of 9 selected · 9 albums')).toBeTruthy();
    fireEvent.click(screen.getByLabelText('How to download your iCloud photos onto the iPhone'));
    expect(screen.getByRole('tooltip').textContent).toContain('These photos live only in iCloud');
  });

  it('a tile box selects the eligible photos, a second click clears them, the grid makes it partial', async () => {
    await show({ from: new Date('2024-01-01T00:00:00Z') });
    fireEvent.click(box('Family'));
    await settle();
    expect(text('selected')).toBe('FAM-1,FAM-3,FAM-4,FAM-6,FAM-7');
    expect(box('Family').getAttribute('aria-checked')).toBe('true');
    expect(text('size')).toBe(String(5 * 1048576));
    fireEvent.click(box('Family'));
    expect(text('selected')).toBe('');

    fireEvent.click(tile('family')!);
    await settle();
    fireEvent.click(document.querySelector('[data-asset-id="FAM-1"]')!);
    fireEvent.click(document.querySelector('[data-asset-id="FAM-3"]')!);
    fireEvent.click(screen.getByRole('button', { name: /Albums/ }));
    expect(box('Family').getAttribute('aria-checked')).toBe('mixed');
    expect(screen.getByText('2 photos selected')).toBeTruthy();
  });

  it('the picked photos of a backup survive a reload of the page, and stay with their backup', async () => {
    const first = await show({ from: new Date('2024-01-01T00:00:00Z') });
    fireEvent.click(box('Family'));
    await settle();
    expect(text('selected')).toBe('FAM-1,FAM-3,FAM-4,FAM-6,FAM-7');
    first.unmount();
    const again = await show({ from: new Date('2024-01-01T00:00:00Z') });
    expect(text('selected')).toBe('FAM-1,FAM-3,FAM-4,FAM-6,FAM-7');
    again.unmount();
    await show({ path: '/backups/dev2' });
    expect(text('selected')).toBe('');
  });

  it('an album whose photos are all synced shows Synced instead of a box, and still opens', async () => {
    await show();
    const archive = tile('archive')!;
    expect(within(archive).getByText('Synced')).toBeTruthy();
    expect(within(archive).getByText('All 4 photos already saved')).toBeTruthy();
    expect(within(archive).queryByRole('checkbox')).toBeNull();
    expect(archive.title).toBe('Archive — already synced');
    fireEvent.click(archive);
    await settle();
    expect(screen.getByText('· 4 photos')).toBeTruthy();
  });

  it('walks into a folder and back; a range that empties it says so', async () => {
    const view = await show();
    expect(within(tile('trips')!).getByText('Folder')).toBeTruthy();
    expect(within(tile('trips')!).getByText('0 photos · 2 albums')).toBeTruthy();
    fireEvent.click(tile('trips')!);
    expect(screen.getAllByRole('region').map((r) => r.getAttribute('aria-label'))).toEqual(['In this folder']);
    expect(tile('lisbon')).toBeTruthy();
    expect(tile('family')).toBeNull();
    view.rerender(<Harness from={new Date('2024-01-01T00:00:00Z')} />);
    expect(screen.getByText(NO_PHOTOS_IN_RANGE_TEXT)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: /Albums/ }));
    expect(tile('family')).toBeTruthy();
    expect(tile('trips')).toBeNull();
  });

  it('a range hides the albums with nothing in it and counts the rest', async () => {
    await show({ from: new Date('2024-06-01T00:00:00Z') });
    expect(tile('lisbon')).toBeNull();
    expect(tile('family')).toBeNull();
    expect(within(tile('__all__')!).getByText('8 of 9 photos are in this range')).toBeTruthy();
    expect(text('total')).toBe('8');
  });

  it('with no albums, or a failing listing, says there are no photos', async () => {
    bridge.reply('list_gallery_albums', { appError: { kind: 'Io', message: 'no library' } });
    bridge.reply('count_gallery_breakdown', { appError: { kind: 'Io', message: 'no library' } });
    await show();
    expect(screen.getByText(NO_PHOTOS_TEXT)).toBeTruthy();
    expect(screen.queryByText(/on device/)).toBeNull();
  });

  it('a tile box whose listing fails changes nothing', async () => {
    bridge.reply('list_album_assets', (args) => (args.albumId === 'family' ? { never: true } : { value: [] }));
    await show();
    bridge.reply('list_album_assets', { appError: { kind: 'Io', message: 'gone' } });
    fireEvent.click(box('Family'));
    await settle();
    expect(text('selected')).toBe('');
  });

  it('another backup starts with an empty selection and only its own albums', async () => {
    const view = await show();
    fireEvent.click(box('Family'));
    await settle();
    expect(text('selected')).not.toBe('');
    bridge.reply('list_gallery_albums', { value: [albums[0]] });
    view.rerender(<Harness path="/backups/dev2" />);
    await settle();
    expect(text('selected')).toBe('');
    expect(tile('family')).toBeNull();
    expect(tile('__all__')).toBeTruthy();
  });

  it('loads nothing without a device backup', async () => {
    await show({ path: null });
    expect(bridge.callsOf('list_gallery_albums')).toHaveLength(0);
    expect(screen.getByText(NO_PHOTOS_TEXT)).toBeTruthy();
  });
});
