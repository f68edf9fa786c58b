// What the sidebar derives from the route and the page's stores on every render.

import { ROUTES } from '../../state/routes';
import type { IconName } from '../../ui/Icon';

export type NavId = 'devices' | 'syncHistory' | 'settings' | 'help';

export interface NavEntry {
  id: NavId;
  label: string;
  icon: IconName;
  // null: opens the settings dialog
  target: string | null;
  routes: string[];
  // Reading it leaves a running sync alone, so a sync does not lock it (a backup still does).
  openDuringSync?: true;
}

export const NAV_ENTRIES: NavEntry[] = [
  {
    id: 'devices',
    label: 'Devices',
    icon: 'phone',
    target: ROUTES.DISCOVERY,
    routes: [ROUTES.DISCOVERY, ROUTES.DEVICE, ROUTES.CONNECTING, ROUTES.SELECTIVE, ROUTES.SYNC],
  },
  { id: 'syncHistory', label: 'Sync History', icon: 'clock', target: ROUTES.HISTORY, routes: [ROUTES.HISTORY], openDuringSync: true },
  { id: 'settings', label: 'Settings', icon: 'settings', target: null, routes: [] },
  { id: 'help', label: 'Help', icon: 'help', target: ROUTES.HELP, routes: [ROUTES.HELP], openDuringSync: true },
];

export const LOCKED_TOOLTIP = 'Available after backup and sync complete';

const onRoute = (route: string, base: string) => route === base || route.startsWith(`${base}/`);

// The entry whose routes hold the current one; Devices when none does (for example on "/stats").
export function highlightedEntry(route: string): NavId {
  return NAV_ENTRIES.find((e) => e.routes.some((r) => onRoute(route, r)))?.id ?? 'devices';
}

export function sourcePercent(done: number, total: number): number {
  if (!(total > 0)) return 0;
  return Math.min(100, Math.max(0, Math.floor((done / total) * 100)));
}

export function isNavigationLocked(route: string, backupRunning: boolean, anySourceActive: boolean): boolean {
  return backupRunning || anySourceActive || route.startsWith(ROUTES.CONNECTING) || onRoute(route, ROUTES.SYNC);
}

// One entry's lock: an entry open during a sync is locked only by a backup or its connecting screen.
export function isEntryLocked(entry: NavEntry, route: string, backupRunning: boolean, anySourceActive: boolean): boolean {
  if (!isNavigationLocked(route, backupRunning, anySourceActive)) return false;
  return !entry.openDuringSync || backupRunning || route.startsWith(ROUTES.CONNECTING);
}

export type SourceId = 'imessage' | 'whatsapp' | 'gallery';

// The sources a return card hands to "/sync": every active one, messages first; the card's own
// source is always among them.
export function returnSources(card: SourceId, active: Record<SourceId, boolean>): SourceId[] {
  return (['imessage', 'whatsapp', 'gallery'] as const).filter((id) => id === card || active[id]);
}

export const stripBackupDirPrefix = (text: string) => text.replace(/^backup_dir:\s*/, '');
