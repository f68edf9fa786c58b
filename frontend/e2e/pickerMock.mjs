// The mock bridge's script for an account without runs whose phone's backup offers two iMessage chats,
// WhatsApp chats and a photo library: the selection screen's scripts start from it.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { E2E_PHONE as PHONE } from './harness.mjs';

const fixtures = join(dirname(fileURLToPath(import.meta.url)), '..', 'test', 'fixtures');
export const CHATS = JSON.parse(readFileSync(join(fixtures, 'selection-chats.json'), 'utf8'));
export const PROBES = JSON.parse(readFileSync(join(fixtures, 'selection-probes.json'), 'utf8'));
export const EVENTS = JSON.parse(readFileSync(join(fixtures, 'sync-events.json'), 'utf8'));
export const RESULTS = JSON.parse(readFileSync(join(fixtures, 'sync-results.json'), 'utf8'));
export const GALLERY = JSON.parse(readFileSync(join(fixtures, 'gallery.json'), 'utf8'));
export const HISTORY = JSON.parse(readFileSync(join(fixtures, 'chat-sync-summaries.json'), 'utf8'));

// The gallery's photos moved into the last few weeks, so the 30-day range keeps every one of them
// but the old Family photo. Files on disk are no use to a page without the shell, so no paths.
export const ALBUMS = GALLERY.albums.map((a) => ({ ...a, coverThumbnailPath: null }));
export const ASSETS = (() => {
  const daysAgo = new Map();
  const when = ({ assetId, takenAt }) => {
    if (!takenAt || assetId === 'FAM-8') return takenAt;
    if (!daysAgo.has(assetId)) daysAgo.set(assetId, daysAgo.size + 1);
    return new Date(Date.now() - daysAgo.get(assetId) * 86_400_000).toISOString().slice(0, 23);
  };
  return Object.fromEntries(
    Object.entries(GALLERY.assets).map(([album, list]) => [
      album,
      list.map((a) => ({ ...a, takenAt: when(a), thumbnailPath: null, resolvedPath: null })),
    ]),
  );
})();

export const BACKUP = `/home/ada/Quillmere/${PHONE.udid}`;
export const ADA = { id: 'u-ada', first_name: 'Ada', last_name: 'Byron', email: 'e2e@example.com', external_sources: [] };
export const HANDLERS = {
  log_from_frontend: { value: null },
  'plugin:window|show': { value: null },
  'plugin:window|set_focus': { value: null },
  'plugin:window|is_maximized': { value: false },
  get_current_session: { value: { user_id: 'u-ada', user_name: 'Ada Byron' } },
  get_user_profile: { value: ADA },
  list_sync_runs: { value: [] },
  check_env: { value: { platform: 'linux', appleDriverInstalled: true, usbmuxdReachable: true, sidecarVersion: '1.0.0' } },
  count_pending_failed_attachments: { value: 0 },
  list_existing_backups: { value: [] },
  start_device_polling: { value: null },
  stop_device_polling: { value: null },
  validate_pair: { value: { valid: true } },
  get_backup_dir: { value: '/home/ada/Quillmere' },
  validate_existing_backup: { appError: { kind: 'Parse', code: 'parse.unspecified', message: 'no Manifest.db' } },
  check_disk_space: { value: { freeBytes: 400 * 1024 ** 3, totalBytes: 900 * 1024 ** 3 } },
  start_backup: { value: null },
  cancel_backup: { value: null },
  detect_available_sources: { value: PROBES.available.all },
  count_backup_messages: { value: PROBES.counts.both },
  count_gallery_breakdown: { value: PROBES.breakdown.someNew },
  count_gallery_pending_retry: { value: 0 },
  count_new_content: { value: PROBES.newContent.tenItems },
  check_backup_completeness: {
    value: { expectedFiles: 10, sampleSize: 10, samplePresent: 10, presentRatio: 1, complete: true, takenAt: null },
  },
  list_backup_chat_names: { value: CHATS.names },
  list_backup_chats: { delayMs: 900, then: { value: CHATS.listing } },
  cancel_chat_list: { value: null },
  get_server_chat_sync_state: { value: CHATS.serverState.empty },
  list_gallery_albums: { value: ALBUMS },
  list_album_assets: { value: [] },
  get_chat_sync_summary: { value: HISTORY.aprilThenMay },
  // Each run waits until a step answers it as the core would.
  sync_all_sources: { hold: true },
  cancel_sync: { value: true },
};
export const CACHE = {
  qm_user_cache: JSON.stringify({ id: 'u-ada', name: 'Ada Byron', email: 'e2e@example.com' }),
  qm_selective_firstrun_dismissed: '1',
};
// A backup already on the computer: discovery opens it and lands on the picker.
export const EXISTING_BACKUP = {
  list_existing_backups: { value: [{ backupPath: BACKUP, udid: PHONE.udid, takenAt: '2024-03-15T10:00:00Z', deviceName: 'Test Phone' }] },
  validate_existing_backup: { value: null },
  list_backup_chats: { value: CHATS.listing },
};
