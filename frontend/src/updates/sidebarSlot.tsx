// What the sidebar shows of the in-app update: the version under the name, the card above the
// account row, the dot on the avatar, the menu item and the dialog.

import type { ReactNode } from 'react';
import { UpdateCard, UpdateDialog } from './UpdateDialog';
import { useUpdateFlow } from './useUpdateFlow';

export interface SidebarUpdates {
  // shown as "v" + version under the product name
  version: string;
  // an update is known: the avatar's dot and the menu item's "NEW" tag
  available: boolean;
  // a manual check runs: the menu item reads "Checking…"
  checking: boolean;
  // the account menu's "Check for updates"
  checkNow: () => void;
  // the update card (the sidebar shows it only when not compact) and the update dialog, or null
  card: ReactNode;
  dialog: ReactNode;
}

export function useUpdateSlot(): SidebarUpdates {
  const flow = useUpdateFlow();
  const { available, dialogOpen } = flow;
  return {
    version: flow.version,
    available: available !== null,
    checking: flow.checking,
    checkNow: flow.checkNow,
    card: available && !dialogOpen ? <UpdateCard version={available.version} onOpen={flow.openDialog} /> : null,
    dialog: dialogOpen ? <UpdateDialog flow={flow} /> : null,
  };
}
