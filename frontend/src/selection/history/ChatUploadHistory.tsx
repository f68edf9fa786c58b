// Every upload the service recorded for one chat: the days each covered and what it added.

import { useEffect, useState } from 'react';
import { invokeCommand } from '../../core/bridge';
import { isAppError } from '../../core/errors';
import { CoverageBadge } from '../blocks/CoverageBadge';
import { coverageSpan, type CoverageSpan, type SyncRangeEntry } from '../blocks/coverage';
import { formatDateKey } from '../blocks/dates';

export type ChatSource = 'imessage' | 'whatsapp';

export interface ChatSyncRange extends SyncRangeEntry {
  messageCount: number;
  mediaCount: number;
}

export interface ChatSyncSummary {
  ranges: ChatSyncRange[];
  totals: Partial<Record<ChatSource, { messages: number; media: number }>>;
}

export const getChatSyncSummary = (source: ChatSource, chatRef: string) =>
  invokeCommand('get_chat_sync_summary', { source, chatRef });

export function spanText(span: CoverageSpan | null): string {
  if (!span) return 'Nothing synced yet';
  if (span.from === null) return `Up to ${formatDateKey(span.to)}`;
  if (span.from === span.to) return formatDateKey(span.to);
  return `${formatDateKey(span.from)} – ${formatDateKey(span.to)}`;
}

// Latest end first, rows without a span last; the sort is stable, so equal ends keep the service's order.
export function historyRows(ranges: readonly ChatSyncRange[]) {
  return ranges
    .map((range) => ({ range, span: coverageSpan(range) }))
    .sort((a, b) => {
      if (!a.span || !b.span) return (a.span ? 0 : 1) - (b.span ? 0 : 1);
      return a.span.to < b.span.to ? 1 : a.span.to > b.span.to ? -1 : 0;
    });
}

const lineStyle = { fontSize: 13, color: 'var(--muted)', margin: 0 } as const;
const strong = { color: 'var(--ink)', fontWeight: 700 } as const;

type View = { state: 'loading' } | { state: 'failed'; error: string } | { state: 'ready'; summary: ChatSyncSummary };

export function ChatUploadHistory({ source, chatRef }: { source: ChatSource; chatRef: string }) {
  const [view, setView] = useState<View>({ state: 'loading' });

  useEffect(() => {
    let current = true;
    setView({ state: 'loading' });
    getChatSyncSummary(source, chatRef).then(
      (summary) => {
        if (current) setView({ state: 'ready', summary });
      },
      (error: unknown) => {
        if (current) setView({ state: 'failed', error: isAppError(error) ? error.message : String(error) });
      },
    );
    return () => {
      current = false;
    };
  }, [source, chatRef]);

  if (view.state === 'loading') return <p style={lineStyle}>Loading sync history…</p>;
  if (view.state === 'failed') {
    return (
      <p role="alert" style={lineStyle}>
        Couldn’t load this chat’s sync history: {view.error}
      </p>
    );
  }
  const ranges = view.summary.ranges ?? [];
  if (ranges.length === 0) return <p style={lineStyle}>No syncs recorded for this chat yet.</p>;
  const totals = view.summary.totals?.[source];
  return (
    <div style={{ display: 'flex', flexDirection: 'column', gap: 12 }}>
      <p style={lineStyle} data-testid="history-summary">
        <span style={strong}>{ranges.length}</span>
        {ranges.length === 1 ? ' upload' : ' uploads'}
        {' · '}
        <span style={strong}>{totals?.messages ?? 0}</span>
        {' messages · '}
        <span style={strong}>{totals?.media ?? 0}</span>
        {' media quilled in this chat'}
      </p>
      <ul
        style={{
          listStyle: 'none',
          margin: 0,
          padding: 0,
          background: 'var(--paper)',
          border: '1px solid var(--line)',
          borderRadius: 14,
          overflow: 'hidden',
        }}
      >
        {historyRows(ranges).map(({ range, span }, index) => (
          <li
            key={index}
            data-history-row=""
            style={{
              display: 'flex',
              alignItems: 'center',
              justifyContent: 'space-between',
              gap: 12,
              padding: '10px 14px',
              borderTop: index === 0 ? 'none' : '1px solid var(--line)',
            }}
          >
            <div style={{ minWidth: 0 }}>
              <div style={{ fontSize: 13, fontWeight: 600, color: 'var(--ink)' }}>{spanText(span)}</div>
              <div style={{ fontSize: 12, color: 'var(--muted)', fontVariantNumeric: 'tabular-nums' }}>
                {range.messageCount ?? 0} messages · {range.mediaCount ?? 0} media
              </div>
            </div>
            <CoverageBadge state={range.status === 'complete' ? 'full' : 'partial'} />
          </li>
        ))}
      </ul>
    </div>
  );
}
