// Mount points of the shared stores that other parts of the page provide; each passes its
// children through until its store is mounted here.
import type { ReactNode } from 'react';
import { AppleSetupProvider } from '../state/apple/AppleSetupContext';
import { BackupProvider } from '../state/backup/BackupContext';

type Slot = (props: { children: ReactNode }) => ReactNode;

const through: Slot = ({ children }) => children;

// The device watch and backup run store.
export const BackupSlot: Slot = BackupProvider;
// The iMessage, WhatsApp and gallery progress stores and the run store.
export const SyncStoresSlot: Slot = through;
// The Apple device software store.
export const AppleSetupSlot: Slot = AppleSetupProvider;
