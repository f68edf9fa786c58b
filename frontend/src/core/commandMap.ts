// Every command the page may invoke and every event it may listen to, with their arguments, answers
// and payloads: the core's commands as `src/app/command_table.cpp` lists them (argument names as its
// handlers read them), the shell's built-ins the page calls, and the events the core emits. A renamed
// command, a changed argument or a changed answer fails `tsc` here and at its call sites;
// `test/commandMap.test.ts` checks these names against the C++ sources.

import type {
  InstallProgress,
  BackupComplete,
  BackupError,
  BackupProgress,
  BackupReconnecting,
  DeviceStatus,
  EnvCheck,
} from './wire/backup';
import type {
  AlreadySentEvent,
  GalleryItemBatchEvent,
  MessageBatchEvent,
  NetworkLost,
  OrchestratorProgressEvent,
  ProgressEvent,
  SourceResults,
  SyncMode,
  SyncRetryEvent,
  SyncSelection,
  ThroughputEvent,
  SyncRunRecord,
} from './wire/sync';
import type {
  BackupChatLists,
  BackupCompleteness,
  GalleryAlbum,
  GalleryAlbumAsset,
  GalleryBreakdown,
  PhotoTileEvent,
  ServerChatSyncState,
  AvailableSources,
  BackupMessageCounts,
  NewContentCounts,
  ChatSyncSummary,
} from './wire/selection';
import type { UserProfile } from './wire/account';

// ---- answers declared here (the payloads of the backup, sync and selection areas are in `wire/`)

// The stored session as `get_current_session` answers it.
export interface Session {
  user_id?: string | null;
  user_name?: string | null;
}

// `login`: `remembered` is false when no keyring could keep the session beyond this run; `keyring`
// says whether none could be reached or the one reached declined.
export interface LoginAnswer {
  remembered?: boolean;
  keyring?: 'unreachable' | 'declined';
  // A declined save that could not remove the session stored before it either.
  earlierSessionKept?: true;
}

// One backup folder found on this computer, newest first in the list.
export interface ExistingBackup {
  backupPath: string;
  udid: string;
  takenAt: string;
  deviceName?: string | null;
}

export interface UpdateOutcome {
  installed: boolean;
  fromVersion: string;
  toVersion: string;
}

export interface PairValidation {
  valid: boolean;
  reason?: string | null;
}

export interface DiskSpace {
  freeBytes: number;
  totalBytes: number;
}

export interface GalleryStats {
  syncedCount: number;
}

export type LogLevel = 'debug' | 'info' | 'warn' | 'error';

export interface WindowSize {
  width: number;
  height: number;
}

export interface FileFilter {
  name: string;
  extensions: string[];
}

// What the updater's check answers when the feed offers a newer release; `rid` names the shell's
// handle, which lives until it is closed.
export interface UpdateMetadata {
  rid: number;
  version: string;
  currentVersion: string;
  date?: string | null;
  body?: string | null;
}

// One event of a running download, on the channel of its handle.
export type DownloadEvent =
  { event: 'Started'; contentLength?: number | null } | { event: 'Progress'; chunkLength: number } | { event: 'Finished' };

// The run in flight as `get_running_sync` answers it.
export interface RunningSync {
  runId: string;
  startedAt: string;
  backupPath: string;
  mode: SyncMode;
  selection: SyncSelection;
}

// ---- commands

// A command that reads no argument.
type NoArgs = Record<string, never>;
type Command<A, R> = { args: A; result: R };
type BackupPathArgs = { backupPath: string };
type ListingArgs = { backupPath: string; fromDate?: string | null; toDate?: string | null };

// The core's commands, in the order of the command table; `test/commandMap.test.ts` checks that they
// are the whole table.
export interface CoreCommands {
  login: Command<{ email: string; password: string }, LoginAnswer | null>;
  logout: Command<NoArgs, null>;
  check_env: Command<NoArgs, EnvCheck>;
  export_logs: Command<{ destinationPath?: string | null }, string>;
  pair_device: Command<{ udid: string }, boolean>;
  cancel_sync: Command<NoArgs, boolean>;
  start_backup: Command<{ udid: string; full?: boolean | null }, null>;
  validate_pair: Command<{ udid: string }, PairValidation>;
  cancel_backup: Command<NoArgs, null>;
  delete_backup: Command<{ backupPath: string }, null>;
  get_backup_dir: Command<NoArgs, string>;
  // An empty path goes back to the default folder.
  set_backup_dir: Command<{ path: string }, null>;
  list_sync_runs: Command<{ limit?: number | null }, SyncRunRecord[]>;
  get_user_profile: Command<NoArgs, UserProfile | null>;
  check_disk_space: Command<{ path: string }, DiskSpace>;
  get_running_sync: Command<NoArgs, RunningSync | null>;
  cancel_chat_list: Command<NoArgs, null>;
  sync_all_sources: Command<{ backupPath: string; selection: SyncSelection; mode: SyncMode }, SourceResults>;
  log_from_frontend: Command<{ level: LogLevel; target?: string | null; message: string; fields?: unknown }, null>;
  count_new_content: Command<BackupPathArgs, NewContentCounts>;
  list_backup_chats: Command<ListingArgs, BackupChatLists>;
  open_external_url: Command<{ url: string }, null>;
  get_gallery_stats: Command<NoArgs, GalleryStats>;
  list_album_assets: Command<{ backupPath: string; albumId: string }, GalleryAlbumAsset[]>;
  set_update_pending: Command<{ pending: boolean; targetVersion?: string | null }, null>;
  disable_encryption: Command<{ udid: string; password: string }, null>;
  get_current_session: Command<NoArgs, Session | null>;
  take_update_outcome: Command<NoArgs, UpdateOutcome | null>;
  start_apple_devices: Command<NoArgs, null>;
  stop_device_polling: Command<NoArgs, null>;
  list_gallery_albums: Command<BackupPathArgs, GalleryAlbum[]>;
  start_device_polling: Command<NoArgs, null>;
  install_apple_devices: Command<NoArgs, null>;
  count_backup_messages: Command<BackupPathArgs, BackupMessageCounts>;
  list_existing_backups: Command<NoArgs, ExistingBackup[]>;
  get_chat_sync_summary: Command<{ source: string; chatRef: string }, ChatSyncSummary>;
  clean_encrypted_backup: Command<{ udid: string }, null>;
  list_backup_chat_names: Command<ListingArgs, BackupChatLists>;
  count_gallery_breakdown: Command<BackupPathArgs, GalleryBreakdown>;
  // Null, or a refusal that says why the folder is not a usable backup.
  validate_existing_backup: Command<BackupPathArgs, null>;
  detect_available_sources: Command<BackupPathArgs, AvailableSources>;
  check_backup_completeness: Command<BackupPathArgs, BackupCompleteness>;
  get_server_chat_sync_state: Command<NoArgs, ServerChatSyncState>;
  count_gallery_pending_retry: Command<BackupPathArgs, number>;
  count_pending_failed_attachments: Command<NoArgs, number>;
}

// The shell's built-ins the page calls (`src/shell/builtin_commands.cpp`, the updater's in
// `src/shell/updater/updater.cpp`); each must also be granted by the shell's permission table.
export interface ShellCommands {
  'plugin:window|show': Command<NoArgs, null>;
  'plugin:window|set_focus': Command<NoArgs, null>;
  'plugin:window|minimize': Command<NoArgs, null>;
  'plugin:window|toggle_maximize': Command<NoArgs, null>;
  'plugin:window|close': Command<NoArgs, null>;
  'plugin:window|is_maximized': Command<NoArgs, boolean>;
  'plugin:event|listen': Command<{ event: string }, null>;
  'plugin:event|unlisten': Command<{ event: string }, null>;
  // Both dialogs answer the chosen path, or null when the user cancels.
  'plugin:dialog|open': Command<{ directory: boolean; title: string | null; defaultPath: string | null }, string | null>;
  'plugin:dialog|save': Command<{ title: string | null; defaultPath: string | null; filters: FileFilter[] | null }, string | null>;
  'plugin:opener|reveal_item_in_dir': Command<{ path: string }, null>;
  'plugin:opener|open_url': Command<{ url: string }, null>;
  'plugin:app|version': Command<NoArgs, string>;
  'plugin:process|restart': Command<NoArgs, null>;
  'plugin:updater|check': Command<NoArgs, UpdateMetadata | null>;
  'plugin:updater|download': Command<{ rid: number; timeout: number }, null>;
  'plugin:updater|install': Command<{ rid: number }, null>;
  'plugin:resources|close': Command<{ rid: number }, null>;
}

export interface Commands extends CoreCommands, ShellCommands {}

export type CommandName = keyof Commands;
export type CommandArgs<K extends CommandName> = Commands[K]['args'];
export type CommandResult<K extends CommandName> = Commands[K]['result'];

// ---- events

// The channel of one update download: `qm://updater/download/{rid}`.
export const DOWNLOAD_CHANNEL_PREFIX = 'qm://updater/download/';
export type DownloadChannel = `${typeof DOWNLOAD_CHANNEL_PREFIX}${number}`;

// Event name → payload, for the events the core emits (the `k…Event` constants of its sources).
export interface Events {
  'auth://session-expired': { reason?: string } | null;
  'qm://window-resized': WindowSize;
  'device-status': DeviceStatus;
  'backup-progress': BackupProgress;
  'backup-reconnecting': BackupReconnecting;
  'backup-complete': BackupComplete;
  'backup-error': BackupError;
  'apple-devices-install-progress': InstallProgress;
  'orchestrator-progress': OrchestratorProgressEvent;
  'network-lost': NetworkLost;
  'sync-retry': SyncRetryEvent;
  'sync-throughput': ThroughputEvent;
  'sync-progress': ProgressEvent;
  'sync-message-event': MessageBatchEvent;
  'wa-sync-progress': ProgressEvent;
  'wa-sync-message-event': MessageBatchEvent;
  'gallery-progress': ProgressEvent;
  'gallery-item-batch': GalleryItemBatchEvent;
  'photo-tile': PhotoTileEvent;
  'sync-already-sent': AlreadySentEvent;
  [channel: DownloadChannel]: DownloadEvent;
}

export type EventName = keyof Events;

// ---- the names at run time, for the check against the C++ sources

// Fails to compile, naming the missing keys, when a list below misses a key of its map (a name
// outside the map fails the list's `satisfies`).
type NoneMissing<Missing extends never> = Missing;

// The argument names of a core command (none for `NoArgs`).
type ArgName<K extends keyof CoreCommands> = string extends keyof CoreCommands[K]['args'] ? never : keyof CoreCommands[K]['args'];

// Each core command with the arguments its handler reads, in the table's order.
export const CORE_COMMAND_ARGS = {
  login: ['email', 'password'],
  logout: [],
  check_env: [],
  export_logs: ['destinationPath'],
  pair_device: ['udid'],
  cancel_sync: [],
  start_backup: ['udid', 'full'],
  validate_pair: ['udid'],
  cancel_backup: [],
  delete_backup: ['backupPath'],
  get_backup_dir: [],
  set_backup_dir: ['path'],
  list_sync_runs: ['limit'],
  get_user_profile: [],
  check_disk_space: ['path'],
  get_running_sync: [],
  cancel_chat_list: [],
  sync_all_sources: ['backupPath', 'selection', 'mode'],
  log_from_frontend: ['level', 'target', 'message', 'fields'],
  count_new_content: ['backupPath'],
  list_backup_chats: ['backupPath', 'fromDate', 'toDate'],
  open_external_url: ['url'],
  get_gallery_stats: [],
  list_album_assets: ['backupPath', 'albumId'],
  set_update_pending: ['pending', 'targetVersion'],
  disable_encryption: ['udid', 'password'],
  get_current_session: [],
  take_update_outcome: [],
  start_apple_devices: [],
  stop_device_polling: [],
  list_gallery_albums: ['backupPath'],
  start_device_polling: [],
  install_apple_devices: [],
  count_backup_messages: ['backupPath'],
  list_existing_backups: [],
  get_chat_sync_summary: ['source', 'chatRef'],
  clean_encrypted_backup: ['udid'],
  list_backup_chat_names: ['backupPath', 'fromDate', 'toDate'],
  count_gallery_breakdown: ['backupPath'],
  validate_existing_backup: ['backupPath'],
  detect_available_sources: ['backupPath'],
  check_backup_completeness: ['backupPath'],
  get_server_chat_sync_state: [],
  count_gallery_pending_retry: ['backupPath'],
  count_pending_failed_attachments: [],
} as const satisfies { [K in keyof CoreCommands]: readonly ArgName<K>[] };

export const CORE_COMMAND_NAMES = Object.keys(CORE_COMMAND_ARGS) as (keyof CoreCommands)[];

export const SHELL_COMMAND_NAMES = [
  'plugin:window|show',
  'plugin:window|set_focus',
  'plugin:window|minimize',
  'plugin:window|toggle_maximize',
  'plugin:window|close',
  'plugin:window|is_maximized',
  'plugin:event|listen',
  'plugin:event|unlisten',
  'plugin:dialog|open',
  'plugin:dialog|save',
  'plugin:opener|reveal_item_in_dir',
  'plugin:opener|open_url',
  'plugin:app|version',
  'plugin:process|restart',
  'plugin:updater|check',
  'plugin:updater|download',
  'plugin:updater|install',
  'plugin:resources|close',
] as const satisfies readonly (keyof ShellCommands)[];

// The events of fixed name; the download channels are the one family of patterned names.
export const EVENT_NAMES = [
  'auth://session-expired',
  'qm://window-resized',
  'device-status',
  'backup-progress',
  'backup-reconnecting',
  'backup-complete',
  'backup-error',
  'apple-devices-install-progress',
  'orchestrator-progress',
  'network-lost',
  'sync-retry',
  'sync-throughput',
  'sync-progress',
  'sync-message-event',
  'wa-sync-progress',
  'wa-sync-message-event',
  'gallery-progress',
  'gallery-item-batch',
  'photo-tile',
  'sync-already-sent',
] as const satisfies readonly Exclude<EventName, DownloadChannel>[];

export type NameListsCoverTheMaps = [
  NoneMissing<{ [K in keyof CoreCommands]: Exclude<ArgName<K>, (typeof CORE_COMMAND_ARGS)[K][number]> }[keyof CoreCommands]>,
  NoneMissing<Exclude<keyof ShellCommands, (typeof SHELL_COMMAND_NAMES)[number]>>,
  NoneMissing<Exclude<EventName, DownloadChannel | (typeof EVENT_NAMES)[number]>>,
];
