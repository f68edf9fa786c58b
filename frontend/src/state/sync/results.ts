// Per-source sync results and how the results of several runs add up.

import type { SourceResult, SourceResults } from '../../core/wire/sync';

export const RUN_SOURCE_KEYS = ['imessage', 'whatsapp', 'gallery'] as const;
export type RunSourceKey = (typeof RUN_SOURCE_KEYS)[number];

const num = (value: number | undefined | null) => value ?? 0;

// "1,600 messages could not be read".
export function unreadableText(n: number): string {
  return `${new Intl.NumberFormat('en-US').format(n)} ${n === 1 ? 'message' : 'messages'} could not be read`;
}
const present = (value: unknown) => value !== undefined && value !== null;

function optionalSum(a: number | undefined, b: number | undefined): number | undefined {
  return a === undefined && b === undefined ? undefined : num(a) + num(b);
}

export function mergeSourceResult(earlier: SourceResult, later: SourceResult): SourceResult {
  const attempted = earlier.attempted || later.attempted;
  const floors = [earlier.historyFloor, later.historyFloor].filter((f): f is string => typeof f === 'string');
  const merged: SourceResult = {
    attempted,
    success: attempted && (!earlier.attempted || earlier.success) && (!later.attempted || later.success),
    messagesSynced: num(earlier.messagesSynced) + num(later.messagesSynced),
    mediaSynced: num(earlier.mediaSynced) + num(later.mediaSynced),
    chatsSynced: Math.max(num(earlier.chatsSynced), num(later.chatsSynced)),
    messagesNew: num(earlier.messagesNew) + num(later.messagesNew),
    mediaNew: num(earlier.mediaNew) + num(later.mediaNew),
    mediaUnresolved: num(earlier.mediaUnresolved) + num(later.mediaUnresolved),
    historyFloorChats: Math.max(num(earlier.historyFloorChats), num(later.historyFloorChats)),
    photosNotInBackup: num(earlier.photosNotInBackup) + num(later.photosNotInBackup),
    mediaPendingRetry: later.attempted ? num(later.mediaPendingRetry) : num(earlier.mediaPendingRetry),
    mediaDuplicateContent: num(earlier.mediaDuplicateContent) + num(later.mediaDuplicateContent),
    messagesUnreadable: num(earlier.messagesUnreadable) + num(later.messagesUnreadable),
    alreadySent: Math.max(num(earlier.alreadySent), num(later.alreadySent)),
    error: present(earlier.error) ? earlier.error : (later.error ?? null),
    errorKind: (present(earlier.error) ? earlier.errorKind : later.errorKind) ?? null,
  };
  if (floors.length > 0) merged.historyFloor = floors.reduce((a, b) => (b < a ? b : a));
  const mediaUploaded = optionalSum(earlier.mediaUploaded, later.mediaUploaded);
  if (mediaUploaded !== undefined) merged.mediaUploaded = mediaUploaded;
  const messagesUploaded = optionalSum(earlier.messagesUploaded, later.messagesUploaded);
  if (messagesUploaded !== undefined) merged.messagesUploaded = messagesUploaded;
  return merged;
}

// Two date windows of one sync, added source by source.
export function sumRunResults(earlier: SourceResults, later: SourceResults): SourceResults {
  return {
    imessage: mergeSourceResult(earlier.imessage, later.imessage),
    whatsapp: mergeSourceResult(earlier.whatsapp, later.whatsapp),
    gallery: mergeSourceResult(earlier.gallery, later.gallery),
  };
}

// A resumed run folded into what the interrupted one had already finished: the resumed run's outcome
// decides each source it ran again.
export function mergeRunResults(carried: SourceResults, later: SourceResults): SourceResults {
  const merged: SourceResults = { ...later };
  for (const key of RUN_SOURCE_KEYS) {
    const next = later[key];
    if (!next?.attempted) {
      merged[key] = carried[key] ?? next;
      continue;
    }
    merged[key] = carried[key]
      ? {
          ...mergeSourceResult(carried[key], next),
          success: next.success,
          error: next.error ?? null,
          errorKind: next.errorKind ?? null,
        }
      : next;
  }
  return merged;
}
