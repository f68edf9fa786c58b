// Mount points of the shared stores that other parts of the page provide; each passes its
// children through until its store is mounted here.
import type { ReactNode } from 'react';

type Slot = (props: { children: ReactNode }) => ReactNode;

const through: Slot = ({ children }) => children;

// The device watch and backup run store.
export const BackupSlot: Slot = through;
// The iMessage, WhatsApp and gallery progress stores and the run store.
export const SyncStoresSlot: Slot = through;
// The Apple device software store.
export const AppleSetupSlot: Slot = through;
