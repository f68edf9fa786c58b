// The signed-in sidebar: product mark, navigation with its lock, shortcuts back to running work, the
// account row and menu, and the settings dialog.

import { useEffect, useRef, useState, type CSSProperties, type ReactNode } from 'react';
import { useLocation, useNavigate } from 'react-router';
import { signOut } from '../../core/commands';
import { logger } from '../../core/logger';
import { Logo } from '../../screens/signin/Logo';
import { useAppleSetup } from '../../state/apple/AppleSetupContext';
import { useBackup } from '../../state/backup/BackupContext';
import { initials } from '../../state/backup/deviceInfo';
import { useGallerySyncProgress, useSyncProgress, useWaSyncProgress } from '../../state/sync/ProgressStores';
import { ThemeSwitch } from '../../theme/ThemeSwitch';
import { Icon, type IconName } from '../../ui/Icon';
import { ROUTES } from '../routes';
import { useUser } from '../UserStore';
import {
  highlightedEntry,
  isBackupRunning,
  isNavigationLocked,
  isSourceActive,
  LOCKED_TOOLTIP,
  NAV_ENTRIES,
  returnSources,
  sourcePercent,
  type NavEntry,
  type SourceId,
} from './navigation';
import { SettingsDialog, useSettingsState } from './SettingsDialog';
import { useUpdateSlot } from '../../updates/sidebarSlot';
import { PulseDot } from '../../updates/UpdateDialog';

const LOG = { target: 'frontend::ui', component: 'Sidebar' } as const;

// The return cards of the three sync sources, messages first.
const SYNC_CARDS: { id: SourceId; tooltip: string; icon: IconName; color: string; headlines: Record<string, string>; fallback: string }[] = [
  {
    id: 'imessage',
    tooltip: 'Return to sync progress',
    icon: 'message',
    color: 'var(--sage)',
    headlines: {
      uploading_attachments: 'Uploading attachments',
      uploading_messages: 'Uploading messages',
      backfill_messages: 'Backfilling history',
      processing_images: 'Optimizing images',
    },
    fallback: 'Quilling archive',
  },
  {
    id: 'whatsapp',
    tooltip: 'Return to WhatsApp sync progress',
    icon: 'whatsapp',
    color: 'var(--mauve)',
    headlines: { uploading_media: 'WhatsApp media', uploading_messages: 'WhatsApp messages', backfill_messages: 'WhatsApp backfill' },
    fallback: 'Quilling WhatsApp',
  },
  {
    id: 'gallery',
    tooltip: 'Return to gallery sync progress',
    icon: 'image',
    color: 'var(--gold)',
    headlines: { uploading_batches: 'Uploading photos', processing_images: 'Compressing photos', reading_library: 'Reading photos library' },
    fallback: 'Quilling gallery',
  },
];

function ReturnCard({
  tooltip,
  icon,
  color,
  headline,
  percent,
  onClick,
}: {
  tooltip: string;
  icon: IconName;
  color: string;
  headline: string;
  percent: number | null;
  onClick: () => void;
}) {
  return (
    <button
      type="button"
      className="qm-fade-up"
      title={tooltip}
      onClick={onClick}
      style={{
        position: 'relative',
        overflow: 'hidden',
        display: 'flex',
        alignItems: 'center',
        gap: 10,
        width: '100%',
        padding: '10px 10px 12px',
        borderRadius: 12,
        border: '1px solid var(--line)',
        background: 'var(--paper)',
        color: 'var(--ink)',
        cursor: 'pointer',
        textAlign: 'left',
        boxShadow: 'var(--shadow-soft)',
      }}
    >
      <span
        aria-hidden="true"
        style={{ width: 28, height: 28, borderRadius: '50%', background: color, color: '#fff', display: 'inline-flex', alignItems: 'center', justifyContent: 'center', flexShrink: 0 }}
      >
        <Icon name={icon} size={14} stroke={2} />
      </span>
      <span style={{ minWidth: 0 }}>
        <span style={{ display: 'block', fontSize: 12, fontWeight: 600, lineHeight: 1.3 }}>
          {headline}
          {percent !== null && ` · ${percent}%`}
        </span>
        <span className="qm-mono" style={{ display: 'block', fontSize: 9, letterSpacing: 0.8, color: 'var(--muted)', marginTop: 2 }}>
          TAP TO RESUME VIEW
        </span>
      </span>
      {percent !== null && (
        <span aria-hidden="true" style={{ position: 'absolute', left: 0, bottom: 0, height: 2, width: `${percent}%`, background: color }} />
      )}
    </button>
  );
}

const menuItem: CSSProperties = {
  display: 'flex',
  alignItems: 'center',
  gap: 10,
  width: '100%',
  padding: '8px 10px',
  border: 'none',
  borderRadius: 8,
  background: 'transparent',
  color: 'var(--ink)',
  fontSize: 13,
  cursor: 'pointer',
  textAlign: 'left',
};

function NavItem({ entry, compact, active, locked, onSettings }: { entry: NavEntry; compact: boolean; active: boolean; locked: boolean; onSettings: () => void }) {
  const navigate = useNavigate();
  const lockable = entry.target !== null;
  const isLocked = locked && lockable;
  const tooltip = isLocked
    ? compact
      ? `${entry.label} — available after backup and sync complete`
      : LOCKED_TOOLTIP
    : compact
      ? entry.label
      : undefined;
  const style: CSSProperties = {
    display: 'flex',
    alignItems: 'center',
    justifyContent: compact ? 'center' : 'flex-start',
    gap: 10,
    width: '100%',
    padding: compact ? '10px 0' : '9px 12px',
    borderRadius: 10,
    border: 'none',
    fontSize: 13,
    textDecoration: 'none',
    boxSizing: 'border-box',
    background: active ? 'linear-gradient(135deg, rgba(214,169,93,0.22), rgba(123,96,107,0.14))' : 'transparent',
    color: active ? 'var(--ink)' : 'var(--muted)',
    fontWeight: active ? 600 : 500,
    boxShadow: active ? '0 4px 12px -6px rgba(214,169,93,0.55)' : 'none',
    opacity: isLocked ? 0.45 : 1,
    cursor: isLocked ? 'not-allowed' : 'pointer',
  };
  const body = (
    <>
      <Icon name={entry.icon} size={16} />
      {!compact && <span>{entry.label}</span>}
    </>
  );
  if (entry.target === null) {
    return (
      <button type="button" style={style} title={tooltip} aria-label={compact ? entry.label : undefined} onClick={onSettings}>
        {body}
      </button>
    );
  }
  if (isLocked) {
    return (
      <span
        role="link"
        aria-disabled="true"
        aria-label={`${entry.label} (available after backup and sync complete)`}
        title={tooltip}
        style={style}
      >
        {body}
      </span>
    );
  }
  const target = entry.target;
  return (
    <a
      href={target}
      data-tour={`nav-${entry.id}`}
      aria-current={active ? 'page' : undefined}
      aria-label={compact ? entry.label : undefined}
      title={tooltip}
      style={style}
      onClick={(e) => {
        e.preventDefault();
        navigate(target);
      }}
    >
      {body}
    </a>
  );
}

export function Sidebar({ compact = false }: { compact?: boolean }) {
  const { pathname } = useLocation();
  const navigate = useNavigate();
  const { user, setUser } = useUser();
  const backup = useBackup();
  const imessage = useSyncProgress();
  const whatsapp = useWaSyncProgress();
  const gallery = useGallerySyncProgress();
  const apple = useAppleSetup();
  const updates = useUpdateSlot();
  const [menuOpen, setMenuOpen] = useState(false);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const settings = useSettingsState(settingsOpen, () => setSettingsOpen(false));
  const accountRow = useRef<HTMLDivElement>(null);

  const active: Record<SourceId, boolean> = {
    imessage: isSourceActive(imessage.phase),
    whatsapp: isSourceActive(whatsapp.phase),
    gallery: isSourceActive(gallery.phase),
  };
  const locked = isNavigationLocked(pathname, isBackupRunning(backup), active.imessage || active.whatsapp || active.gallery);
  const highlighted = highlightedEntry(pathname);

  useEffect(() => {
    if (!menuOpen) return;
    const onPress = (e: MouseEvent) => {
      if (accountRow.current && !accountRow.current.contains(e.target as Node)) setMenuOpen(false);
    };
    document.addEventListener('mousedown', onPress);
    return () => document.removeEventListener('mousedown', onPress);
  }, [menuOpen]);

  const goSync = (card: SourceId) => navigate(ROUTES.SYNC, { state: { sources: returnSources(card, active) } });

  const signOutNow = async () => {
    setMenuOpen(false);
    logger.info('signOut initiated', { ...LOG, target: 'frontend::auth' });
    try {
      await signOut();
    } catch (error) {
      logger.warn('sign out failed', { ...LOG, target: 'frontend::auth', error });
    }
    setUser(null);
    navigate(ROUTES.SIGN_IN, { replace: true });
  };

  const displayName = user?.name || user?.email || 'Guest';
  const percentOf = (s: { done: number; total: number }) => (s.total > 0 ? sourcePercent(s.done, s.total) : null);
  const applePercent = apple.setup === 'installing' && apple.progress ? apple.progress.percent : null;
  const onSync = pathname === ROUTES.SYNC;
  const stores = { imessage, whatsapp, gallery };

  const cards: ReactNode[] = [];
  if (!compact) {
    if (updates.card) cards.push(<div key="update">{updates.card}</div>);
    if (!onSync) {
      for (const card of SYNC_CARDS) {
        if (!active[card.id]) continue;
        const store = stores[card.id];
        cards.push(
          <ReturnCard
            key={card.id}
            tooltip={card.tooltip}
            icon={card.icon}
            color={card.color}
            headline={card.headlines[store.phase ?? ''] ?? card.fallback}
            percent={percentOf(store)}
            onClick={() => goSync(card.id)}
          />,
        );
      }
    }
    if (apple.busy && pathname !== ROUTES.DISCOVERY)
      cards.push(
        <ReturnCard
          key="apple"
          tooltip="Return to Apple Devices setup"
          icon="apple"
          color="var(--gold)"
          headline={apple.setup === 'starting' ? 'Starting iPhone service…' : 'Installing Apple Devices'}
          percent={applePercent}
          onClick={() => navigate(ROUTES.DISCOVERY)}
        />,
      );
  }

  const toggleMenu = () => setMenuOpen((open) => !open);

  return (
    <aside
      data-testid="sidebar"
      data-compact={compact ? 'true' : 'false'}
      style={{
        width: compact ? 60 : 220,
        flexShrink: 0,
        height: '100%',
        boxSizing: 'border-box',
        display: 'flex',
        flexDirection: 'column',
        gap: 4,
        padding: compact ? '16px 8px' : '16px 12px',
        background: 'var(--cream)',
        borderRight: '1px solid var(--line)',
        position: 'relative',
        zIndex: 5,
      }}
    >
      <div
        className="sidebar-brand-row"
        style={{ display: 'flex', alignItems: 'center', justifyContent: compact ? 'center' : 'flex-start', gap: 10, padding: compact ? undefined : '0 6px', marginBottom: 14 }}
      >
        <Logo size={26} />
        {!compact && (
          <div style={{ minWidth: 0 }}>
            <div style={{ fontSize: 13, fontWeight: 600, lineHeight: 1.2 }}>Quillmere</div>
            <div className="qm-mono" data-testid="app-version" style={{ fontSize: 10, color: 'var(--muted)' }}>
              v{updates.version}
            </div>
          </div>
        )}
      </div>

      <nav aria-label="Main" style={{ display: 'flex', flexDirection: 'column', gap: 4 }}>
        {NAV_ENTRIES.map((entry) => (
          <NavItem
            key={entry.id}
            entry={entry}
            compact={compact}
            active={entry.id === highlighted}
            locked={locked}
            onSettings={() => setSettingsOpen(true)}
          />
        ))}
      </nav>

      <div style={{ flex: 1 }} />

      {cards.length > 0 && <div style={{ display: 'flex', flexDirection: 'column', gap: 8, marginBottom: 10 }}>{cards}</div>}

      <div
        ref={accountRow}
        data-testid="account-row"
        style={{
          display: 'flex',
          alignItems: 'center',
          justifyContent: compact ? 'center' : 'flex-start',
          gap: 8,
          paddingTop: 12,
          borderTop: '1px solid var(--line)',
        }}
      >
        <button
          type="button"
          aria-label={compact ? displayName : 'Open account menu'}
          onClick={compact ? undefined : toggleMenu}
          style={{
            position: 'relative',
            width: 30,
            height: 30,
            flexShrink: 0,
            borderRadius: '50%',
            border: 'none',
            padding: 0,
            background: 'var(--mauve)',
            color: '#fff',
            fontSize: 11.5,
            fontWeight: 600,
            cursor: compact ? 'default' : 'pointer',
          }}
        >
          <span data-testid="avatar-initials">{initials(user?.name || user?.email || '')}</span>
          {updates.available && <PulseDot testId="update-dot" size={10} periodS={2} style={{ top: -2, right: -2 }} />}
        </button>
        {!compact && (
          <>
            <div style={{ flex: 1, minWidth: 0 }}>
              <div data-testid="account-name" style={{ fontSize: 12.5, fontWeight: 600, whiteSpace: 'nowrap', overflow: 'hidden', textOverflow: 'ellipsis' }}>
                {displayName}
              </div>
              <div style={{ fontSize: 11, color: 'var(--muted)' }}>{user ? 'Signed in' : 'Signed out'}</div>
            </div>
            <ThemeSwitch size={26} />
            <button
              type="button"
              title="Account menu"
              aria-label="Account menu"
              aria-expanded={menuOpen}
              onClick={toggleMenu}
              style={{
                width: 26,
                height: 26,
                flexShrink: 0,
                borderRadius: 999,
                border: '1px solid var(--line)',
                background: 'transparent',
                color: 'var(--muted)',
                display: 'inline-flex',
                alignItems: 'center',
                justifyContent: 'center',
                cursor: 'pointer',
                padding: 0,
              }}
            >
              <Icon name="chevronDown" size={13} />
            </button>
          </>
        )}
        {menuOpen && (
          <div
            role="menu"
            aria-label="Account"
            className="qm-fade-up"
            style={{
              position: 'absolute',
              left: 6,
              right: 6,
              bottom: 60,
              boxSizing: 'border-box',
              background: 'var(--paper)',
              border: '1px solid var(--line-strong)',
              borderRadius: 14,
              boxShadow: '0 16px 40px -12px rgba(0,0,0,0.35)',
              padding: 6,
              zIndex: 150,
            }}
          >
            <div style={{ padding: '8px 10px 10px' }}>
              <div style={{ fontSize: 13, fontWeight: 600, overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' }}>
                {user?.name || 'Guest'}
              </div>
              <div style={{ fontSize: 11.5, color: 'var(--muted)', overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' }}>
                {user?.email || '—'}
              </div>
            </div>
            <div style={{ height: 1, background: 'var(--line)', margin: '2px 4px 4px' }} />
            <button
              type="button"
              role="menuitem"
              style={menuItem}
              onClick={() => {
                setMenuOpen(false);
                setSettingsOpen(true);
              }}
            >
              <Icon name="settings" size={14} /> Settings
            </button>
            <button
              type="button"
              role="menuitem"
              style={menuItem}
              onClick={() => {
                setMenuOpen(false);
                updates.checkNow();
              }}
            >
              <Icon name="refresh" size={14} /> {updates.checking ? 'Checking…' : 'Check for updates'}
              {updates.available && (
                <span className="qm-gold-solid" style={{ marginLeft: 'auto', fontSize: 9.5, fontWeight: 700, padding: '1px 6px', borderRadius: 999 }}>
                  NEW
                </span>
              )}
            </button>
            <div style={{ height: 1, background: 'var(--line)', margin: '4px' }} />
            <button type="button" role="menuitem" style={{ ...menuItem, color: '#B85C5C' }} onClick={signOutNow}>
              <Icon name="logOut" size={14} /> Sign out
            </button>
          </div>
        )}
      </div>

      {settingsOpen && <SettingsDialog state={settings} onClose={() => setSettingsOpen(false)} />}
      {updates.dialog}
    </aside>
  );
}
