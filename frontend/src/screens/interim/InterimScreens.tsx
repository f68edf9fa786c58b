// Screens that later work replaces; each says what it is for in one sentence.
import type { ReactNode } from 'react';
import { PageHeader } from '../../ui/PageHeader';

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

