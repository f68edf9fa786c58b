// The answers of the commands that read an opened backup and the service's record of its chats: the
// chat lists, per-chat sync state and upload history, the photo albums and their tiles, and the counts.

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

// A range entry of the service's per-chat sync state; the timestamps may be null or absent.
export interface SyncRangeEntry {
  source?: string;
  chatRef: string;
  status?: string | null;
  targetFrom?: string | null;
  targetTo?: string | null;
  coveredFrom?: string | null;
  coveredThrough?: string | null;
  firstMsgId?: number | null;
  lastMsgId?: number | null;
  messageCount?: number;
  mediaCount?: number;
}

export interface AvailableSources {
  imessage: boolean;
  whatsapp: boolean;
  gallery: boolean;
  macMessages: boolean;
}

export interface MessageCount {
  total: number;
  new: number;
  totalMedia: number;
  newMedia: number;
}

export interface BackupMessageCounts {
  imessage: MessageCount | null;
  whatsapp: MessageCount | null;
  unreadable?: UnreadableStores;
}

export interface NewContentCounts {
  imessageMessages: number;
  imessageMedia: number;
  whatsappMessages: number;
  whatsappMedia: number;
  photos: number;
}

export type ChatSource = 'imessage' | 'whatsapp';

export interface ChatSyncRange extends SyncRangeEntry {
  messageCount: number;
  mediaCount: number;
}

export interface ChatSyncSummary {
  ranges: ChatSyncRange[];
  totals: Partial<Record<ChatSource, { messages: number; media: number }>>;
}
