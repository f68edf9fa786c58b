import { useEffect, useEffectEvent, useRef } from 'react';
import { Loader } from '../../ui/Loader';
import { LOAD_MORE_DELAY_MS } from './chatRules';
import './MoreSentinel.css';

// Fires `onShow` once, LOAD_MORE_DELAY_MS after the sentinel scrolls into view.
export function MoreSentinel({ shown, total, onShow }: { shown: number; total: number; onShow: () => void }) {
  const node = useRef<HTMLDivElement>(null);
  const show = useEffectEvent(onShow);
  useEffect(() => {
    const el = node.current;
    if (!el || typeof IntersectionObserver === 'undefined') return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const observer = new IntersectionObserver((entries) => {
      if (timer === undefined && entries.some((e) => e.isIntersecting)) {
        timer = setTimeout(() => show(), LOAD_MORE_DELAY_MS);
      }
    });
    observer.observe(el);
    return () => {
      observer.disconnect();
      if (timer !== undefined) clearTimeout(timer);
    };
  }, []);
  return (
    // A row of the table, so the table holds rows only.
    <div ref={node} role="row" data-testid="more-chats" className="chat-picker__more">
      <div role="cell">
        <Loader size={22} messages={`LOADING MORE CHATS · ${shown.toLocaleString()} OF ${total.toLocaleString()}`} />
      </div>
    </div>
  );
}

// Each column's placeholder is as wide as its usual text.
export function Skeleton({ kind }: { kind: 'date' | 'count' | 'status' }) {
  return <span className={`qm-skeleton chat-picker__skeleton chat-picker__skeleton--${kind}`} aria-hidden="true" />;
}
