// Thin wrappers of the commands the selection screens call. Each returns the command's promise as
// it is, so the caller decides what a failure means.

import { invokeCommand } from '../../core/bridge';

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
