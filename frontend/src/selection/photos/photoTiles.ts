// What the core said of the tiles it makes for photos without a thumbnail in the backup: one
// "photo-tile" listener while any tile is on screen, and per tile file whether it became ready (and
// how often, so a tile that failed to load before tries again) or could not be made.

import { useSyncExternalStore } from 'react';
import { listen, type Unlisten } from '../../core/bridge';
import type { PhotoTileEvent } from '../../core/wire/selection';

export type PhotoTileState = { ready: number } | { reason: NonNullable<PhotoTileEvent['reason']> };

const states = new Map<string, PhotoTileState>();
const watchers = new Set<() => void>();
let detach: Promise<Unlisten> | null = null;

function record(event: PhotoTileEvent) {
  const before = states.get(event.thumbnailPath);
  const readyCount = before && 'ready' in before ? before.ready : 0;
  states.set(event.thumbnailPath, event.ready ? { ready: readyCount + 1 } : { reason: event.reason ?? 'unreadable' });
  watchers.forEach((w) => w());
}

function subscribe(watcher: () => void) {
  watchers.add(watcher);
  detach ??= listen('photo-tile', record);
  return () => {
    watchers.delete(watcher);
    if (watchers.size > 0 || !detach) return;
    const gone = detach;
    detach = null;
    void gone.then((off) => off());
  };
}

// The state of the tile at `path`, or undefined while the core said nothing of it.
export function usePhotoTileState(path: string | null): PhotoTileState | undefined {
  return useSyncExternalStore(subscribe, () => (path ? states.get(path) : undefined));
}

// The placeholder's words for a tile the core could not make: the kind it has no decoder for, or that
// the file does not show.
export function tileLabel(filename: string, reason: NonNullable<PhotoTileEvent['reason']>): string {
  const dot = filename.lastIndexOf('.');
  const kind = dot > 0 ? filename.slice(dot + 1).toUpperCase() : '';
  return reason === 'unsupported' && kind ? kind : 'No preview';
}

export function forgetPhotoTilesForTest() {
  states.clear();
}
