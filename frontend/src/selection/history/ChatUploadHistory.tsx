// Every upload the service recorded for one chat: the days each covered and what it added.

import { useEffect, useState } from 'react';
import { invokeCommand } from '../../core/bridge';
import { isAppError } from '../../core/errors';
import type { ChatSource, ChatSyncRange, ChatSyncSummary } from '../../core/wire/selection';
import { CoverageBadge } from '../blocks/CoverageBadge';
import { coverageSpan, type CoverageSpan } from '../blocks/coverage';
import { formatDateKey } from '../blocks/dates';
import './ChatUploadHistory.css';

export const getChatSyncSummary = (source: ChatSource, chatRef: string) => invokeCommand('get_chat_sync_summary', { source, chatRef });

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

type View = { state: 'loading' } | { state: 'failed'; error: string } | { state: 'ready'; summary: ChatSyncSummary };

const LOADING: View = { state: 'loading' };

export function ChatUploadHistory({ source, chatRef }: { source: ChatSource; chatRef: string }) {
  // The answer is kept with the chat it is for, so another chat shows as loading until its own comes.
  const [answer, setAnswer] = useState<{ source: ChatSource; chatRef: string; view: View } | null>(null);
  const view = answer?.source === source && answer.chatRef === chatRef ? answer.view : LOADING;

  useEffect(() => {
    let current = true;
    getChatSyncSummary(source, chatRef).then(
      (summary) => {
        if (current) setAnswer({ source, chatRef, view: { state: 'ready', summary } });
      },
      (error: unknown) => {
        if (current) setAnswer({ source, chatRef, view: { state: 'failed', error: isAppError(error) ? error.message : String(error) } });
      },
    );
    return () => {
      current = false;
    };
  }, [source, chatRef]);

  if (view.state === 'loading') return <p className="upload-history__line">Loading sync history…</p>;
  if (view.state === 'failed') {
    return (
      <p role="alert" className="upload-history__line">
        Couldn’t load this chat’s sync history: {view.error}
      </p>
    );
  }
  const ranges = view.summary.ranges ?? [];
  if (ranges.length === 0) return <p className="upload-history__line">No syncs recorded for this chat yet.</p>;
  const totals = view.summary.totals?.[source];
  return (
    <div className="upload-history">
      <p className="upload-history__line" data-testid="history-summary">
        <span className="upload-history__figure">{ranges.length}</span>
        {ranges.length === 1 ? ' upload' : ' uploads'}
        {' · '}
        <span className="upload-history__figure">{totals?.messages ?? 0}</span>
        {' messages · '}
        <span className="upload-history__figure">{totals?.media ?? 0}</span>
        {' media quilled in this chat'}
      </p>
      <ul className="upload-history__rows">
        {historyRows(ranges).map(({ range, span }, index) => (
          <li key={index} data-history-row="" className="upload-history__row">
            <div className="upload-history__when">
              <div className="upload-history__span">{spanText(span)}</div>
              <div className="upload-history__counts">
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
