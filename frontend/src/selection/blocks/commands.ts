// Thin wrappers of the commands the selection screens call. Each returns the command's promise as
// it is, so the caller decides what a failure means.

import { invokeCommand } from '../../core/bridge';
import type { SyncRangeEntry } from './coverage';

export interface ChatMember {
  name: string | null;
  identifier: string;
}

export interface ChatSummary {
  chatId: string;
  displayName: string;
  identifier: string;
  messageCount: number;
  mediaCount: number;
  isGroup: boolean;
  firstActivity: string | null;
  lastActivity: string | null;
  lastMessageId: number | null;
  windowFirstActivity: string | null;
  members: ChatMember[];
  mediaMissing: number;
  mediaNotInBackup: number;
  mediaPendingRetry: number;
}

// Per source, why a store the backup holds could not be read ("WhatsApp's chat store in this backup
// could not be read (…)."), or null.
export interface UnreadableStores {
  imessage: string | null;
  whatsapp: string | null;
}

export interface BackupChatLists {
  imessage: ChatSummary[];
  whatsapp: ChatSummary[];
  unreadable?: UnreadableStores;
}

export interface ChatSyncStatus {
  chatId: string;
  syncComplete: boolean;
  syncedThrough: string | null;
  lastId: number | null;
}

export interface ServerChatSyncState {
  imessage: ChatSyncStatus[];
  whatsapp: ChatSyncStatus[];
  imessageRanges: SyncRangeEntry[];
  whatsappRanges: SyncRangeEntry[];
  fetchFailed: boolean;
}

export type GalleryAlbumGroup = 'library' | 'mediaTypes' | 'albums' | 'memories' | 'events';

export interface GalleryAlbum {
  albumId: string;
  title: string;
  assetCount: number;
  unavailableCount: number;
  coverAssetId: string | null;
  coverThumbnailPath: string | null;
  group: GalleryAlbumGroup;
  parentId: string | null;
  isFolder: boolean;
}

export type GalleryMediaKind = 'photo' | 'livePhoto' | 'screenshot' | 'panorama';

export interface GalleryAlbumAsset {
  assetId: string;
  filename: string;
  takenAt: string | null;
  alreadySynced: boolean;
  resolved: boolean;
  resolvedPath: string | null;
  thumbnailPath: string | null;
  fileSize: number | null;
  mediaKind: GalleryMediaKind;
  burstId: string | null;
}

// A tile the core made from a photo that has no thumbnail in the backup, or could not make and why.
export interface PhotoTileEvent {
  assetId: string;
  thumbnailPath: string;
  ready: boolean;
  reason?: 'unsupported' | 'unreadable';
}

export interface BackupCompleteness {
  expectedFiles: number;
  sampleSize: number;
  samplePresent: number;
  presentRatio: number;
  complete: boolean;
  takenAt: string | null;
}

export interface GalleryBreakdown {
  total: number;
  device: number;
  icloud: number;
  alreadySynced: number;
}

const listingArgs = (backupPath: string, fromDate?: string | null, toDate?: string | null) => ({
  backupPath,
  fromDate: fromDate ?? null,
  toDate: toDate ?? null,
});

export const listBackupChats = (backupPath: string, fromDate?: string | null, toDate?: string | null) =>
  invokeCommand('list_backup_chats', listingArgs(backupPath, fromDate, toDate));

export const listBackupChatNames = (backupPath: string, fromDate?: string | null, toDate?: string | null) =>
  invokeCommand('list_backup_chat_names', listingArgs(backupPath, fromDate, toDate));

export const cancelChatList = () => invokeCommand('cancel_chat_list');

export const getServerChatSyncState = () => invokeCommand('get_server_chat_sync_state', {});

export const listGalleryAlbums = (backupPath: string) => invokeCommand('list_gallery_albums', { backupPath });

export const listAlbumAssets = (backupPath: string, albumId: string) => invokeCommand('list_album_assets', { backupPath, albumId });

export const checkBackupCompleteness = (backupPath: string) => invokeCommand('check_backup_completeness', { backupPath });

export const countGalleryBreakdown = (backupPath: string) => invokeCommand('count_gallery_breakdown', { backupPath });
