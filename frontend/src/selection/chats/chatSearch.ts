// The picker's search: by name, by number (also without leading zeros) and by group member, over
// search fields prepared once per chat record, and the sorted listing it filters.

import type { ChatSummary } from '../../core/wire/selection';
import { sortChats, type ChatSortKey } from './chatSort';

export const MIN_DIGITS_FOR_NUMBER_MATCH = 3;

export interface SearchTerm {
  text: string;
  digits: string;
  trimmedDigits: string;
  digitsOnly: boolean;
}

export function searchTerm(search: string): SearchTerm | null {
  const text = search.trim().toLowerCase();
  if (!text) return null;
  const digits = text.replace(/\D/g, '');
  const digitsOnly = digits === text && digits.length >= MIN_DIGITS_FOR_NUMBER_MATCH;
  return { text, digits, trimmedDigits: digits.replace(/^0+/, ''), digitsOnly };
}

const NON_DIGITS = /\D/g;

// A field ready for searching: its lower-case text and its digits.
interface SearchField {
  lower: string;
  digits: string;
}

const prepare = (field: string | null | undefined): SearchField => {
  const text = field ?? '';
  return { lower: text.toLowerCase(), digits: text.replace(NON_DIGITS, '') };
};

function preparedMatches(field: SearchField, term: SearchTerm): boolean {
  // A term of digits alone found in the text is found in the field's digits too.
  if (!term.digitsOnly && field.lower.includes(term.text)) return true;
  if (term.digits.length >= MIN_DIGITS_FOR_NUMBER_MATCH && field.digits.includes(term.digits)) return true;
  return (
    term.trimmedDigits.length >= MIN_DIGITS_FOR_NUMBER_MATCH &&
    term.trimmedDigits !== term.digits &&
    field.digits.includes(term.trimmedDigits)
  );
}

export function fieldMatches(field: string | null | undefined, term: SearchTerm): boolean {
  return field ? preparedMatches(prepare(field), term) : false;
}

interface ChatSearchIndex {
  own: SearchField[];
  members: Array<{ name: SearchField; identifier: SearchField; label: string }>;
  // Every field joined by a separator no term can hold, so one look covers the whole chat.
  all: SearchField;
}

// Built once per chat record: each keystroke searches the same listing again.
const searchIndexes = new WeakMap<ChatSummary, ChatSearchIndex>();

function searchIndex(chat: ChatSummary): ChatSearchIndex {
  let index = searchIndexes.get(chat);
  if (!index) {
    const own = [prepare(chat.displayName), prepare(chat.identifier)];
    const members = (chat.members ?? []).map((m) => ({
      name: prepare(m.name),
      identifier: prepare(m.identifier),
      label: m.name || m.identifier,
    }));
    const fields = [...own, ...members.flatMap((m) => [m.name, m.identifier])];
    index = { own, members, all: { lower: fields.map((f) => f.lower).join('\n'), digits: fields.map((f) => f.digits).join('|') } };
    searchIndexes.set(chat, index);
  }
  return index;
}

const fieldHit = (f: SearchField, term: SearchTerm) => f.lower !== '' && preparedMatches(f, term);

export function chatMatches(chat: ChatSummary, term: SearchTerm | null): boolean {
  if (!term) return true;
  const index = searchIndex(chat);
  if (!term.text.includes('\n')) return preparedMatches(index.all, term);
  if (fieldHit(index.own[0], term) || fieldHit(index.own[1], term)) return true;
  for (const m of index.members) if (fieldHit(m.name, term) || fieldHit(m.identifier, term)) return true;
  return false;
}

interface SortedListing {
  frequency?: ReadonlyMap<string, number>;
  list: ChatSummary[];
  // Each chat's joined search fields, in the list's order, so a search reads flat arrays.
  search: SearchField[];
}

// Sorted listings kept per kept-list and order; filtering a stably sorted list keeps its order.
const sortedLists = new WeakMap<readonly ChatSummary[], Map<string, SortedListing>>();

function sortedOnce(kept: readonly ChatSummary[], sort: ChatSortKey, frequency?: ReadonlyMap<string, number>): SortedListing {
  let bySort = sortedLists.get(kept);
  if (!bySort) sortedLists.set(kept, (bySort = new Map()));
  const hit = bySort.get(sort);
  if (hit && (sort !== 'sync-frequency' || hit.frequency === frequency)) return hit;
  const list = sortChats(kept, sort, frequency);
  const listing = { frequency, list, search: list.map((c) => searchIndex(c).all) };
  bySort.set(sort, listing);
  return listing;
}

// The rows of the table in order: kept chats that match the search, sorted. A random order is
// drawn anew for every call.
export function matchingChats(
  kept: readonly ChatSummary[],
  term: SearchTerm | null,
  sort: ChatSortKey,
  frequency?: ReadonlyMap<string, number>,
): ChatSummary[] {
  if (sort === 'random') return sortChats(term ? kept.filter((c) => chatMatches(c, term)) : kept, sort);
  const { list, search } = sortedOnce(kept, sort, frequency);
  if (!term) return list;
  if (term.text.includes('\n')) return list.filter((c) => chatMatches(c, term));
  const out: ChatSummary[] = [];
  for (let i = 0; i < list.length; i++) if (preparedMatches(search[i], term)) out.push(list[i]);
  return out;
}

// Members named in the row when the search found the chat through them alone.
export function matchedMembers(chat: ChatSummary, term: SearchTerm | null): string[] {
  if (!term || !chat.members || chat.members.length === 0) return [];
  const index = searchIndex(chat);
  if (index.own.some((f) => fieldHit(f, term))) return [];
  const names: string[] = [];
  for (const m of index.members) {
    if ((fieldHit(m.name, term) || fieldHit(m.identifier, term)) && !names.includes(m.label)) names.push(m.label);
  }
  return names;
}
