// The signed-in sidebar: product mark, navigation with its lock, shortcuts back to running work, the
// account row and menu, and the settings dialog.

import { Logo } from '../../screens/signin/Logo';
import { useUpdateSlot } from '../../updates/sidebarSlot';
import { AccountRow } from './AccountRow';
import { NAV_ENTRIES } from './navigation';
import { NavItem } from './NavItem';
import { ReturnCard } from './ReturnCard';
import { SettingsDialog } from './SettingsDialog';
import { SignOutDialog } from './SignOutDialog';
import { useSidebar } from './useSidebar';
import './Sidebar.css';

export function Sidebar({ compact = false }: { compact?: boolean }) {
  const state = useSidebar(compact);
  const updates = useUpdateSlot();
  const { settingsOpen, setSettingsOpen } = state;
  const showUpdateCard = !compact && Boolean(updates.card);
  const showCards = showUpdateCard || state.returnCards.length > 0;

  return (
    <aside data-testid="sidebar" data-compact={compact ? 'true' : 'false'} className={`sidebar${compact ? ' sidebar--compact' : ''}`}>
      <div className={`sidebar-brand-row sidebar__brand${compact ? ' sidebar__brand--compact' : ''}`}>
        <Logo size={26} />
        {!compact && (
          <div className="sidebar__brand-text">
            <div className="sidebar__brand-name">Quillmere</div>
            <div className="qm-mono sidebar__brand-version" data-testid="app-version">
              v{updates.version}
            </div>
          </div>
        )}
      </div>

      <nav aria-label="Main" className="sidebar__nav">
        {NAV_ENTRIES.map((entry) => (
          <NavItem
            key={entry.id}
            entry={entry}
            compact={compact}
            active={entry.id === state.highlighted}
            locked={state.lockedEntry(entry)}
            onSettings={() => setSettingsOpen(true)}
          />
        ))}
      </nav>

      <div className="sidebar__spacer" />

      {showCards && (
        <div className="sidebar__cards">
          {showUpdateCard && <div>{updates.card}</div>}
          {state.returnCards.map(({ key, ...card }) => (
            <ReturnCard key={key} {...card} />
          ))}
        </div>
      )}

      <AccountRow state={state} updates={updates} compact={compact} />

      {settingsOpen && <SettingsDialog state={state.settings} onClose={() => setSettingsOpen(false)} />}
      {state.confirmSignOut && <SignOutDialog onKeep={state.keepSyncing} onSignOut={() => void state.signOutNow()} />}
      {updates.dialog}
    </aside>
  );
}
