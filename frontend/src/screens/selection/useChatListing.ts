// The opened backup's chats for the current date range: the quick names first, then the full
// listing with counts; a newer path or range makes older answers worthless.

import { useEffect, useRef, useState } from 'react';
import { isDesktopWindow } from '../../core/bridge';
import type { ChatSummary, UnreadableStores } from '../../core/wire/selection';
import { cancelChatList, listBackupChatNames, listBackupChats } from '../../selection/blocks/commands';

export const LISTING_DEBOUNCE_MS = 400;

export interface ChatListing {
  imessage: ChatSummary[];
  whatsapp: ChatSummary[];
  // A store the backup holds that could not be read says so in place of its empty list.
  unreadable: UnreadableStores;
  listedFor: string | null;
  loading: boolean;
  countsLoaded: boolean;
  error: string | null;
  scrolledDuringLoad: boolean;
  // Bumped by every full listing, so the screen can drop selections of chats no longer listed.
  fullListingTick: number;
}

const EMPTY: ChatListing = {
  imessage: [],
  whatsapp: [],
  unreadable: { imessage: null, whatsapp: null },
  listedFor: null,
  loading: false,
  countsLoaded: false,
  error: null,
  scrolledDuringLoad: false,
  fullListingTick: 0,
};

const errorText = (error: unknown) =>
  typeof error === 'object' && error !== null && 'message' in error ? String((error as { message: unknown }).message) : String(error);

export function useChatListing(backupPath: string, fromDate: string | null, toDate: string | null): ChatListing {
  const [listing, setListing] = useState<ChatListing>(EMPTY);
  const scrolled = useRef(false);

  // A new path or range loads afresh from its first render on; the lists already shown stay meanwhile.
  const request = backupPath && isDesktopWindow() ? JSON.stringify([backupPath, fromDate, toDate]) : null;
  const [requested, setRequested] = useState<string | null>(null);
  if (request !== requested) {
    setRequested(request);
    if (request !== null) setListing((l) => ({ ...l, loading: true, error: null, countsLoaded: false, scrolledDuringLoad: false }));
  }

  useEffect(() => {
    const onScroll = () => {
      scrolled.current = true;
    };
    document.addEventListener('scroll', onScroll, true);
    return () => {
      document.removeEventListener('scroll', onScroll, true);
      if (isDesktopWindow()) cancelChatList().catch(() => {});
    };
  }, []);

  useEffect(() => {
    if (!backupPath || !isDesktopWindow()) return;
    let current = true;
    let fullArrived = false;
    scrolled.current = false;
    const timer = window.setTimeout(() => {
      listBackupChatNames(backupPath, fromDate, toDate).then(
        (names) => {
          if (!current || fullArrived) return;
          setListing((l) => ({
            ...l,
            imessage: names.imessage ?? [],
            whatsapp: names.whatsapp ?? [],
            unreadable: names.unreadable ?? EMPTY.unreadable,
            listedFor: backupPath,
            loading: false,
          }));
        },
        () => {},
      );
      listBackupChats(backupPath, fromDate, toDate).then(
        (full) => {
          if (!current) return;
          fullArrived = true;
          setListing((l) => ({
            ...l,
            imessage: full.imessage ?? [],
            whatsapp: full.whatsapp ?? [],
            unreadable: full.unreadable ?? EMPTY.unreadable,
            listedFor: backupPath,
            countsLoaded: true,
            loading: false,
            scrolledDuringLoad: scrolled.current,
            fullListingTick: l.fullListingTick + 1,
          }));
        },
        (error: unknown) => {
          if (!current) return;
          setListing((l) => ({ ...l, error: errorText(error), loading: false }));
        },
      );
    }, LISTING_DEBOUNCE_MS);
    return () => {
      current = false;
      window.clearTimeout(timer);
    };
  }, [backupPath, fromDate, toDate]);

  return listing;
}
