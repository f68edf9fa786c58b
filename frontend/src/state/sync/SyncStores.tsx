// The sync's four page-wide stores, nested so that the run store can reach the three progress stores.

import type { ReactNode } from 'react';
import { OrchestratorProvider } from './OrchestratorContext';
import { GallerySyncProvider, SyncProvider, WaSyncProvider } from './ProgressStores';

export function SyncStoresProvider({ children }: { children: ReactNode }) {
  return (
    <SyncProvider>
      <WaSyncProvider>
        <GallerySyncProvider>
          <OrchestratorProvider>{children}</OrchestratorProvider>
        </GallerySyncProvider>
      </WaSyncProvider>
    </SyncProvider>
  );
}
