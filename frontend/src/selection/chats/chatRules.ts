// The chat picker's rules: which chats it keeps, how it sorts and searches them (chatSort,
// chatSearch), what it knows of each chat's syncs (chatSync), and the forms of names and dates.

import type { ChatSummary, ChatSource } from '../../core/wire/selection';
import { formatDate, SHORT_DAY } from '../blocks/dates';

export type { ChatSource };
export * from './chatSearch';
export * from './chatSort';
export * from './chatSync';

export const CHAT_PAGE_SIZE = 200;
export const LOAD_MORE_DELAY_MS = 350;
export const SEARCH_MAX_LENGTH = 50;

// Before the counts arrive every chat is kept; afterwards only those with something in them.
export function keptChats(chats: readonly ChatSummary[], countsLoaded: boolean): ChatSummary[] {
  return countsLoaded ? chats.filter((c) => c.messageCount > 0 || c.mediaCount > 0) : [...chats];
}

// Day, short month and year in the user's locale; "—" when absent or unreadable.
export function formatChatDate(text: string | null | undefined): string {
  if (!text) return '—';
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? '—' : formatDate(d, undefined, SHORT_DAY);
}

// WhatsApp's server suffixes for users, legacy users and groups; "@lid" ids carry no number.
const PHONE_SUFFIXES = ['@s.whatsapp.net', '@c.us', '@g.us'];

export function phoneForm(identifier: string): string | null {
  if (identifier.endsWith('@lid')) return null;
  for (const suffix of PHONE_SUFFIXES) {
    if (identifier.endsWith(suffix)) return identifier.slice(0, identifier.indexOf('@'));
  }
  return identifier;
}

export function initials(name: string | null | undefined): string {
  const words = (name ?? '').trim().split(/\s+/).filter(Boolean).slice(0, 2);
  const text = words
    .map((w) => Array.from(w)[0])
    .join('')
    .toUpperCase();
  return text || '?';
}
