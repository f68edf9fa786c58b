// What the sidebar shows of the in-app update: the version under the name, the card above the
// account row, the dot on the avatar, the menu item and the dialog. The update flow provides it; until
// then the sidebar shows the version it was built as and offers nothing.

import type { ReactNode } from 'react';

export interface SidebarUpdates {
  // shown as "v" + version under the product name
  version: string;
  // an update is known: the avatar's dot and the menu item's "NEW" tag
  available: boolean;
  // a manual check runs: the menu item reads "Checking…"
  checking: boolean;
  // the account menu's "Check for updates"
  checkNow: () => void;
  // the update card (not compact) and the update dialog, or null
  card: ReactNode;
  dialog: ReactNode;
}

const NO_UPDATES: SidebarUpdates = {
  version: '0.1.0',
  available: false,
  checking: false,
  checkNow: () => {},
  card: null,
  dialog: null,
};

export function useSidebarUpdates(): SidebarUpdates {
  return NO_UPDATES;
}
