// Every signed-in screen sits here: the sidebar on the left, the routed screen on the right.

import type { ReactNode } from 'react';
import { useWindowWidth } from '../../ui/windowWidth';
import { Sidebar } from './Sidebar';
import './SignedInLayout.css';

export const COMPACT_BELOW = 860;

export function SignedInLayout({ children }: { children: ReactNode }) {
  const compact = useWindowWidth() < COMPACT_BELOW;
  return (
    <div className="signed-in">
      <Sidebar compact={compact} />
      <main className="signed-in__main">
        {children}
        {/* The floating help button and the guided tour sit here, over the routed screen. */}
      </main>
    </div>
  );
}
