// The account row at the sidebar's foot and the menu it opens; a press anywhere outside the row
// closes the menu.

import { useEffect, useRef } from 'react';
import { initials } from '../../state/backup/deviceInfo';
import { ThemeSwitch } from '../../theme/ThemeSwitch';
import { Icon } from '../../ui/Icon';
import type { SidebarUpdates } from '../../updates/sidebarSlot';
import { PulseDot } from '../../updates/UpdateDialog';
import type { SidebarState } from './useSidebar';
import './Sidebar.css';

function AccountMenu({ state, updates }: { state: SidebarState; updates: SidebarUpdates }) {
  const { user, setMenuOpen } = state;
  // Each item closes the menu before it acts.
  const pick = (act: () => void) => () => {
    setMenuOpen(false);
    act();
  };
  return (
    <div role="menu" aria-label="Account" className="qm-fade-up sidebar__menu">
      <div className="sidebar__menu-head">
        <div className="sidebar__menu-name">{user?.name || 'Guest'}</div>
        <div className="sidebar__menu-email">{user?.email || '—'}</div>
      </div>
      <div className="sidebar__menu-rule sidebar__menu-rule--top" />
      <button type="button" role="menuitem" className="sidebar__menu-item" onClick={pick(() => state.setSettingsOpen(true))}>
        <Icon name="settings" size={14} /> Settings
      </button>
      <button type="button" role="menuitem" className="sidebar__menu-item" onClick={pick(updates.checkNow)}>
        <Icon name="refresh" size={14} /> {updates.checking ? 'Checking…' : 'Check for updates'}
        {updates.available && <span className="qm-gold-solid sidebar__menu-new">NEW</span>}
      </button>
      <div className="sidebar__menu-rule" />
      <button type="button" role="menuitem" className="sidebar__menu-item sidebar__menu-item--danger" onClick={state.requestSignOut}>
        <Icon name="logOut" size={14} /> Sign out
      </button>
    </div>
  );
}

export function AccountRow({ state, updates, compact }: { state: SidebarState; updates: SidebarUpdates; compact: boolean }) {
  const { user, displayName, menuOpen, setMenuOpen, toggleMenu } = state;
  const row = useRef<HTMLDivElement>(null);
  const shownInitials = initials(user?.name || user?.email || '');

  useEffect(() => {
    if (!menuOpen) return;
    const onPress = (e: MouseEvent) => {
      if (row.current && !row.current.contains(e.target as Node)) setMenuOpen(false);
    };
    document.addEventListener('mousedown', onPress);
    return () => document.removeEventListener('mousedown', onPress);
  }, [menuOpen, setMenuOpen]);

  return (
    <div ref={row} data-testid="account-row" className={`sidebar__account${compact ? ' sidebar__account--compact' : ''}`}>
      <button
        type="button"
        // The initials shown are part of the name a screen reader says.
        aria-label={`${shownInitials} · ${compact ? displayName : 'Open account menu'}`}
        onClick={compact ? undefined : toggleMenu}
        className={`sidebar__avatar${compact ? ' sidebar__avatar--compact' : ''}`}
      >
        <span data-testid="avatar-initials">{shownInitials}</span>
        {updates.available && <PulseDot testId="update-dot" className="sidebar__avatar-dot" />}
      </button>
      {!compact && (
        <>
          <div className="sidebar__account-text">
            <div data-testid="account-name" title={displayName} className="sidebar__account-name">
              {displayName}
            </div>
            <div className="sidebar__account-status">{user ? 'Signed in' : 'Signed out'}</div>
          </div>
          <ThemeSwitch size={26} />
          <button
            type="button"
            title="Account menu"
            aria-label="Account menu"
            aria-expanded={menuOpen}
            onClick={toggleMenu}
            className="sidebar__menu-toggle"
          >
            <Icon name="chevronDown" size={13} />
          </button>
        </>
      )}
      {menuOpen && <AccountMenu state={state} updates={updates} />}
    </div>
  );
}
