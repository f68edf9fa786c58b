// The sync stores' copy of their visible state in session storage, so a reload during a run shows the
// same progress. One object; each store owns one member and never touches the others.

export const SYNC_STATE_KEY = 'quillmere:syncState:v1';

export type SavedMember = 'orch' | 'im' | 'wa' | 'gallery';

function readAll(): Record<string, unknown> {
  try {
    const raw = sessionStorage.getItem(SYNC_STATE_KEY);
    if (raw === null) return {};
    const parsed: unknown = JSON.parse(raw);
    return typeof parsed === 'object' && parsed !== null && !Array.isArray(parsed) ? (parsed as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

export function readSavedMember(member: SavedMember): Record<string, unknown> {
  const value = readAll()[member];
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
}

export function writeSavedMember(member: SavedMember, value: Record<string, unknown>): void {
  try {
    const all = readAll();
    all[member] = value;
    sessionStorage.setItem(SYNC_STATE_KEY, JSON.stringify(all));
  } catch {
    // A full or blocked storage only costs the reload memory.
  }
}

export const savedText = (value: unknown, fallback: string): string => (typeof value === 'string' ? value : fallback);
export const savedCount = (value: unknown): number => (typeof value === 'number' && Number.isFinite(value) ? value : 0);
export const savedTextOrNull = (value: unknown): string | null => (typeof value === 'string' ? value : null);
