// Mount points of the shared stores that other parts of the page provide.
import type { ReactNode } from 'react';
import { AppleSetupProvider } from '../state/apple/AppleSetupContext';
import { BackupProvider } from '../state/backup/BackupContext';
import { SyncStoresProvider } from '../state/sync/SyncStores';

type Slot = (props: { children: ReactNode }) => ReactNode;

// The device watch and backup run store.
export const BackupSlot: Slot = BackupProvider;
// The iMessage, WhatsApp and gallery progress stores and the run store.
export const SyncStoresSlot: Slot = SyncStoresProvider;
// The Apple device software store.
export const AppleSetupSlot: Slot = AppleSetupProvider;
