// The route table, the home screen's choice and the screen a launch may come back to.

export const ROUTES = {
  SIGN_IN: '/sign-in',
  DASHBOARD: '/dashboard',
  DISCOVERY: '/discovery',
  DEVICE: '/device',
  CONNECTING: '/connecting',
  SELECTIVE: '/selective-chats',
  SYNC: '/sync',
  STATS: '/stats',
  HELP: '/help',
  HISTORY: '/sync-history',
} as const;

export type RoutePath = (typeof ROUTES)[keyof typeof ROUTES];

export const USER_CACHE_KEY = 'qm_user_cache';
export const HAS_SYNC_DATA_KEY = 'qm_has_sync_data';
export const SELECTION_KEY = 'qm_selection_v1';
export const PHOTO_SELECTION_KEY = 'quillmere:photoSelection:v1';
export const LAST_ROUTE_KEY = 'quillmere:lastRoute:v1';
export const BACKUP_COMPLETE_KEY = 'quillmere:backupComplete:v1';
export const SESSION_END_KEY = 'quillmere:sessionEnded:v1';

// Navigation state of the frame's own moves to the home screen.
export interface HomeEntryState {
  homeEntry: true;
}
export const HOME_ENTRY: HomeEntryState = { homeEntry: true };

export function homeRoute(): RoutePath {
  try {
    if (localStorage.getItem(HAS_SYNC_DATA_KEY) === '0') return ROUTES.DISCOVERY;
  } catch {
    // Unreadable counts as unknown.
  }
  return ROUTES.HISTORY;
}

export function setHasSyncData(hasRuns: boolean): void {
  try {
    localStorage.setItem(HAS_SYNC_DATA_KEY, hasRuns ? '1' : '0');
  } catch {
    // Not remembered.
  }
}

const RESTORABLE = new Set<string>([ROUTES.DISCOVERY, ROUTES.DEVICE, ROUTES.STATS, ROUTES.HELP, ROUTES.HISTORY]);

export function restorableLastRoute(): string | null {
  try {
    const last = sessionStorage.getItem(LAST_ROUTE_KEY);
    if (last === null) return null;
    if (RESTORABLE.has(last)) return last;
    if (last === ROUTES.SELECTIVE) {
      const record: unknown = JSON.parse(sessionStorage.getItem(BACKUP_COMPLETE_KEY) ?? 'null');
      const path = (record as { backupPath?: unknown } | null)?.backupPath;
      if (typeof record === 'object' && record !== null && typeof path === 'string' && path !== '') return last;
    }
  } catch {
    // A broken record restores nothing.
  }
  return null;
}

export function launchRoute(): string {
  try {
    if (localStorage.getItem(USER_CACHE_KEY) === null) return ROUTES.SIGN_IN;
  } catch {
    return ROUTES.SIGN_IN;
  }
  return restorableLastRoute() ?? homeRoute();
}

export function rememberRoute(path: string): void {
  try {
    sessionStorage.setItem(LAST_ROUTE_KEY, path);
  } catch {
    // Not remembered.
  }
}
