// What the stats screen derives from the last run's results and the live tallies of the sync stores.

import type { SourceResult, SourceResults } from '../../core/wire/sync';
import { safetyNotes } from '../history/runView';

export type StatsSourceId = 'imessage' | 'whatsapp' | 'gallery';

export interface MessageStore {
  phase: string | null;
  summary: { messages: number; chats: number; media: number } | null;
}

export interface GalleryStore {
  phase: string | null;
  summary: { photos: number } | null;
}

export interface StatsInputs {
  results: SourceResults | null;
  imessage: MessageStore;
  whatsapp: MessageStore;
  gallery: GalleryStore;
  // `syncedCount` of `get_gallery_stats`, or null while it has not answered
  gallerySynced: number | null;
  macRun: boolean;
}

export interface SourceCard {
  id: StatsSourceId;
  name: string;
  movedData: boolean;
  incomplete: boolean;
  itemCount: number;
  // Messages, Chats, Media files; for Photos the one figure
  figures: { messages: number; chats: number; media: number } | { photos: number };
  notes: string[];
}

export type Verdict = 'done' | 'partial' | 'failed';

const NAMES: Record<StatsSourceId, string> = { imessage: 'iMessage', whatsapp: 'WhatsApp', gallery: 'Photos' };

const num = (v: unknown): number | undefined => (typeof v === 'number' && Number.isFinite(v) ? v : undefined);

// Results from the service may lack counts; a partial record is read field by field.
type PartialResult = Partial<SourceResult>;

function resultOf(inputs: StatsInputs, id: StatsSourceId): PartialResult | undefined {
  return (inputs.results?.[id] as PartialResult | undefined) ?? undefined;
}

function isShown(inputs: StatsInputs, id: StatsSourceId): boolean {
  if (inputs.results) return resultOf(inputs, id)?.attempted === true;
  return inputs[id].phase !== null && inputs[id].phase !== undefined;
}

function incompleteOf(r: PartialResult | undefined): boolean {
  if (!r || r.attempted !== true) return false;
  return (typeof r.error === 'string' && r.error !== '') || r.success !== true || (num(r.mediaPendingRetry) ?? 0) > 0;
}

function messageCard(inputs: StatsInputs, id: 'imessage' | 'whatsapp'): SourceCard {
  const r = resultOf(inputs, id);
  const live = inputs[id].summary;
  const messages = num(r?.messagesSynced) ?? num(live?.messages) ?? 0;
  const mediaSynced = num(r?.mediaSynced) ?? num(live?.media) ?? 0;
  const unresolved = num(r?.mediaUnresolved) ?? 0;
  const pending = num(r?.mediaPendingRetry) ?? 0;
  const media = num(r?.mediaUploaded) ?? Math.max(0, mediaSynced - unresolved - pending);
  const chats = num(r?.chatsSynced) ?? num(live?.chats) ?? 0;
  const movedData = r ? (num(r.messagesNew) ?? 0) > 0 || (num(r.mediaNew) ?? 0) > 0 : (live?.messages ?? 0) > 0 || (live?.media ?? 0) > 0;
  return {
    id,
    name: NAMES[id],
    movedData,
    incomplete: incompleteOf(r),
    itemCount: messages + media,
    figures: { messages, chats, media },
    notes: r ? safetyNotes({ source: id, ...r }) : [],
  };
}

function galleryCard(inputs: StatsInputs): SourceCard {
  const g = resultOf(inputs, 'gallery');
  const live = inputs.gallery.summary;
  const photos = num(g?.mediaUploaded) ?? num(g?.mediaNew) ?? num(live?.photos) ?? num(inputs.gallerySynced) ?? 0;
  const movedData = g ? (num(g.messagesNew) ?? 0) > 0 || (num(g.mediaNew) ?? 0) > 0 : (live?.photos ?? 0) > 0;
  return {
    id: 'gallery',
    name: NAMES.gallery,
    movedData,
    incomplete: incompleteOf(g),
    itemCount: photos,
    figures: { photos },
    notes: g ? safetyNotes({ source: 'gallery', ...g }) : [],
  };
}

export function buildSourceCards(inputs: StatsInputs): SourceCard[] {
  const cards: SourceCard[] = [];
  if (isShown(inputs, 'imessage')) cards.push(messageCard(inputs, 'imessage'));
  if (isShown(inputs, 'whatsapp')) cards.push(messageCard(inputs, 'whatsapp'));
  if (isShown(inputs, 'gallery')) cards.push(galleryCard(inputs));
  return cards;
}

export const totalOf = (cards: SourceCard[]) => cards.reduce((acc, c) => acc + c.itemCount, 0);

export function verdictOf(cards: SourceCard[]): Verdict {
  if (!cards.some((c) => c.incomplete)) return 'done';
  if (cards.every((c) => c.incomplete) && totalOf(cards) === 0) return 'failed';
  return 'partial';
}

export type StatsNotice =
  | { kind: 'retryPending'; label: string; count: number }
  | { kind: 'missingPhotos'; form: 'mac' | 'backup'; count: number }
  | { kind: 'historyFloor'; count: number; floor: string | null }
  | { kind: 'icloudPhotos'; count: number }
  | { kind: 'galleryRetry'; count: number }
  | { kind: 'duplicatePhotos'; count: number };

export function collectNotices(inputs: StatsInputs, cards: SourceCard[]): StatsNotice[] {
  const notices: StatsNotice[] = [];
  const shown = (id: StatsSourceId) => cards.some((c) => c.id === id);
  const counted = (id: StatsSourceId, pick: (r: PartialResult) => unknown): number => {
    const r = resultOf(inputs, id);
    if (!shown(id) || !r || r.attempted !== true) return 0;
    return num(pick(r)) ?? 0;
  };
  const add = (count: number, notice: StatsNotice) => {
    if (count > 0) notices.push(notice);
  };
  const imPending = counted('imessage', (r) => r.mediaPendingRetry);
  add(imPending, { kind: 'retryPending', label: 'iMessage', count: imPending });
  const waPending = counted('whatsapp', (r) => r.mediaPendingRetry);
  add(waPending, { kind: 'retryPending', label: 'WhatsApp', count: waPending });
  if (inputs.macRun) {
    const unresolved = counted('imessage', (r) => r.mediaUnresolved);
    add(unresolved, { kind: 'missingPhotos', form: 'mac', count: unresolved });
  } else {
    const missing = counted('imessage', (r) => r.photosNotInBackup);
    add(missing, { kind: 'missingPhotos', form: 'backup', count: missing });
  }
  const floorChats = counted('imessage', (r) => r.historyFloorChats);
  const floor = resultOf(inputs, 'imessage')?.historyFloor;
  add(floorChats, { kind: 'historyFloor', count: floorChats, floor: typeof floor === 'string' && floor !== '' ? floor : null });
  const icloud = counted('gallery', (r) => r.mediaUnresolved);
  add(icloud, { kind: 'icloudPhotos', count: icloud });
  const retry = counted('gallery', (r) => r.mediaPendingRetry);
  add(retry, { kind: 'galleryRetry', count: retry });
  const duplicates = counted('gallery', (r) => r.mediaDuplicateContent);
  add(duplicates, { kind: 'duplicatePhotos', count: duplicates });
  return notices;
}
