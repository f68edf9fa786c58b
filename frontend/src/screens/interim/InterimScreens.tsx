// Screens that later work replaces; each says what it is for in one sentence.
import { useEffect, useState, type ReactNode } from 'react';
import { useLocation, useNavigate } from 'react-router';
import { invokeCommand } from '../../core/bridge';
import { describeError } from '../../core/errors';
import { logger } from '../../core/logger';
import { PageHeader } from '../../ui/PageHeader';
import { Loader } from '../../ui/Loader';
import { ROUTES, setHasSyncData } from '../../app/routes';

function Card({ children }: { children: ReactNode }) {
  return (
    <div className="qm-card qm-fade-up" style={{ maxWidth: 560, width: '100%', padding: '24px 28px', boxSizing: 'border-box' }}>
      {children}
    </div>
  );
}

function Screen({ title, subtitle, children }: { title: string; subtitle?: string; children: ReactNode }) {
  return (
    <div style={{ height: '100%', display: 'flex', flexDirection: 'column' }}>
      <PageHeader title={title} subtitle={subtitle} />
      <div
        className="qm-scroll qm-center-safe"
        style={{ flex: 1, overflow: 'auto', display: 'flex', alignItems: 'flex-start', padding: 'clamp(16px, 3vw, 40px)' }}
      >
        {children}
      </div>
    </div>
  );
}

const sentence = { margin: 0, fontSize: 14, lineHeight: 1.6, color: 'var(--muted)' } as const;


export function StatsScreen() {
  return (
    <Screen title="Stats">
      <Card>
        <p style={sentence}>See what each sync brought home, chat by chat and day by day.</p>
      </Card>
    </Screen>
  );
}

// Loads the account's runs once per visit; a new account entered as home goes on to discovery.
export function SyncHistoryScreen() {
  const navigate = useNavigate();
  const location = useLocation();
  const [runs, setRuns] = useState<unknown[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const firstLocation = location.key === 'default';
  const homeEntry = (location.state as { homeEntry?: boolean } | null)?.homeEntry === true;

  useEffect(() => {
    let live = true;
    invokeCommand<unknown[]>('list_sync_runs', { limit: 50 })
      .then((list) => {
        if (!live) return;
        const loaded = Array.isArray(list) ? list : [];
        setHasSyncData(loaded.length > 0);
        if (loaded.length === 0 && (firstLocation || homeEntry)) {
          navigate(ROUTES.DISCOVERY, { replace: true });
          return;
        }
        setRuns(loaded);
      })
      .catch((e: unknown) => {
        if (!live) return;
        logger.warn('list_sync_runs failed', { target: 'frontend::ui', component: 'SyncHistory', error: e });
        const described = describeError(e);
        setError(typeof described === 'string' ? described : String((e as { message?: unknown })?.message ?? e));
      });
    return () => {
      live = false;
    };
    // Once per visit.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  return (
    <Screen title="Sync history">
      {error !== null ? (
        <Card>
          <p style={sentence}>Couldn’t load sync history: {error}</p>
        </Card>
      ) : runs === null ? (
        <div style={{ margin: 'auto' }}>
          <Loader size={40} messages="LOADING SYNC HISTORY…" />
        </div>
      ) : (
        <Card>
          <p style={sentence}>
            {runs.length === 0
              ? 'Your syncs will be listed here, newest first, once your first one has run.'
              : `Every sync of this account, newest first: ${runs.length} so far.`}
          </p>
        </Card>
      )}
    </Screen>
  );
}
