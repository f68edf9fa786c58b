// Every signed-in screen sits here: the sidebar on the left, the routed screen on the right.

import type { ReactNode } from 'react';
import { useWindowWidth } from '../windowWidth';
import { Sidebar } from './Sidebar';

export const COMPACT_BELOW = 860;

export function SignedInLayout({ children }: { children: ReactNode }) {
  const compact = useWindowWidth() < COMPACT_BELOW;
  return (
    <div style={{ display: 'flex', height: '100%', background: 'var(--mist)', color: 'var(--ink)' }}>
      <Sidebar compact={compact} />
      <main style={{ flex: 1, display: 'flex', flexDirection: 'column', position: 'relative', overflow: 'hidden', minWidth: 0 }}>
        {children}
        {/* The floating help button and the guided tour sit here, over the routed screen. */}
      </main>
    </div>
  );
}
