// The ticked chats of both sources for the opened backup: brought back once per backup from the
// window's storage, pruned by every full listing, and saved again once the user changes them.

import { useEffect, useState } from 'react';
import type { ChatSource } from '../../selection/chats/chatRules';
import type { ChatListing } from './useChatListing';
import { readSavedSelection, restoredSelection, writeSavedSelection } from './selectionModel';

const NO_CHATS: ReadonlySet<string> = new Set();

const keepListed = (chats: readonly { chatId: string }[]) => (selected: ReadonlySet<string>) => {
  const listed = new Set(chats.map((c) => c.chatId));
  const next = new Set([...selected].filter((id) => listed.has(id)));
  return next.size === selected.size ? selected : next;
};

/** `ready`: the profile and the service's chat state are in, so a restored pick counts right. */
export function useChatSelection(backupPath: string, listing: ChatListing, ready: boolean) {
  const [selectedIm, setSelectedIm] = useState<ReadonlySet<string>>(NO_CHATS);
  const [selectedWa, setSelectedWa] = useState<ReadonlySet<string>>(NO_CHATS);
  const [touched, setTouched] = useState(false);
  const [restoredFor, setRestoredFor] = useState<string | null>(null);
  const [prunedAt, setPrunedAt] = useState(0);

  // Both are adjusted while rendering, not in an effect: no frame shows picks the listing dropped.
  // A full listing drops the chats it no longer lists.
  if (listing.fullListingTick !== prunedAt) {
    setPrunedAt(listing.fullListingTick);
    setSelectedIm(keepListed(listing.imessage));
    setSelectedWa(keepListed(listing.whatsapp));
  }
  // The saved selection comes back once per backup, when lists, profile and server state are in.
  const restoreDue =
    !!backupPath &&
    restoredFor !== backupPath &&
    listing.listedFor === backupPath &&
    listing.imessage.length + listing.whatsapp.length > 0 &&
    ready;
  if (restoreDue) {
    const lists = restoredSelection(readSavedSelection()[backupPath], listing.imessage, listing.whatsapp);
    setSelectedIm(new Set(lists?.imessage ?? []));
    setSelectedWa(new Set(lists?.whatsapp ?? []));
    setRestoredFor(backupPath);
  }

  useEffect(() => {
    if (!touched || !backupPath || restoredFor !== backupPath) return;
    writeSavedSelection(backupPath, { imessage: [...selectedIm], whatsapp: [...selectedWa] });
  }, [touched, backupPath, restoredFor, selectedIm, selectedWa]);

  const changeChats = (source: ChatSource, next: ReadonlySet<string>) => {
    setTouched(true);
    if (source === 'imessage') setSelectedIm(next);
    else setSelectedWa(next);
  };

  const clearChats = () => {
    setTouched(true);
    setSelectedIm(new Set());
    setSelectedWa(new Set());
  };

  return { selectedIm, selectedWa, changeChats, clearChats };
}
