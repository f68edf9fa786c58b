import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { act, cleanup, fireEvent, render } from '@testing-library/react';
import { installMockBridge, type MockBridge } from './mockBridge';
import { PhotoTile } from '../src/selection/photos/PhotoTile';
import { forgetPhotoTilesForTest } from '../src/selection/photos/photoTiles';
import type { GalleryAlbumAsset } from '../src/core/wire/selection';

const TILE = '/home/u/.local/share/com.vellomar.quillmere/photo_tiles/ab12/9f.jpg';
let bridge: MockBridge;

const photo = (over: Partial<GalleryAlbumAsset> = {}): GalleryAlbumAsset => ({
  assetId: 'P1',
  filename: 'IMG_0001.HEIC',
  takenAt: '2024-05-01T10:00:00Z',
  alreadySynced: false,
  resolved: true,
  resolvedPath: '/backups/dev1/ab/ab12',
  thumbnailPath: TILE,
  fileSize: 1000,
  mediaKind: 'photo',
  burstId: null,
  ...over,
});

async function show(p = photo()) {
  const view = render(<PhotoTile photo={p} selected={false} onToggle={() => {}} onPreview={() => {}} />);
  await act(async () => {}); // the listener is attached
  return view;
}
const img = (c: HTMLElement) => c.querySelector('img');
const tileEvent = (payload: object) => act(() => bridge.emit('photo-tile', { assetId: 'P1', thumbnailPath: TILE, ...payload }));

beforeEach(() => {
  forgetPhotoTilesForTest();
  bridge = installMockBridge();
});
afterEach(() => {
  cleanup();
  bridge.uninstall();
});

describe('a photo tile the core makes after the listing', () => {
  it('loads its tile once the core says it is ready, after a first load that found none', async () => {
    const { container } = await show();
    const first = img(container)!;
    expect(first.getAttribute('src')).toBe(`asset://localhost/${encodeURIComponent(TILE)}`);
    fireEvent.error(first);
    expect(img(container)).toBeNull();
    expect(container.querySelector('.photo-tile__placeholder')).not.toBeNull();

    await tileEvent({ ready: true });
    const again = img(container)!;
    expect(again).not.toBe(first);
    expect(again.getAttribute('src')).toBe(`asset://localhost/${encodeURIComponent(TILE)}`);
    fireEvent.load(again);
    expect(again.className).toBe('photo-tile__img');
  });

  it('shows a tile that was ready before it was on screen without waiting', async () => {
    const { unmount } = await show();
    await tileEvent({ ready: true });
    unmount();
    const shown = await show();
    fireEvent.load(img(shown.container)!);
    expect(img(shown.container)!.className).toBe('photo-tile__img');
  });

  it('ignores the news of another tile', async () => {
    const { container } = await show();
    fireEvent.error(img(container)!);
    await act(() => bridge.emit('photo-tile', { assetId: 'P2', thumbnailPath: '/other.jpg', ready: true }));
    expect(img(container)).toBeNull();
  });

  it.each([
    ['unsupported', 'IMG_0001.HEIC', 'HEIC'],
    ['unsupported', 'clip.MOV', 'MOV'],
    ['unsupported', 'noextension', 'No preview'],
    ['unreadable', 'IMG_0002.JPG', 'No preview'],
  ])('labels the placeholder of a tile the core could not make (%s %s)', async (reason, filename, label) => {
    const { container } = await show(photo({ filename }));
    await tileEvent({ ready: false, reason });
    expect(img(container)).toBeNull();
    expect(container.querySelector('.photo-tile__label')?.textContent).toBe(label);
  });

  it('listens once for all its tiles and stops when none is shown', async () => {
    const a = await show();
    const b = await show(photo({ assetId: 'P2', thumbnailPath: '/t/2.jpg' }));
    expect(bridge.callsOf('plugin:event|listen').map((c) => c.args.event)).toEqual(['photo-tile']);
    a.unmount();
    b.unmount();
    await act(async () => {});
    expect(bridge.callsOf('plugin:event|unlisten').map((c) => c.args.event)).toEqual(['photo-tile']);
  });
});
