import { useEffect, useRef } from 'react';
import { Loader } from '../../ui/Loader';
import { LOAD_MORE_DELAY_MS } from './chatRules';
import './ChatPicker.css';

// Fires `onShow` once, LOAD_MORE_DELAY_MS after the sentinel scrolls into view.
export function MoreSentinel({ shown, total, onShow }: { shown: number; total: number; onShow: () => void }) {
  const node = useRef<HTMLDivElement>(null);
  const onShowRef = useRef(onShow);
  onShowRef.current = onShow;
  useEffect(() => {
    const el = node.current;
    if (!el || typeof IntersectionObserver === 'undefined') return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const observer = new IntersectionObserver((entries) => {
      if (timer === undefined && entries.some((e) => e.isIntersecting)) {
        timer = setTimeout(() => onShowRef.current(), LOAD_MORE_DELAY_MS);
      }
    });
    observer.observe(el);
    return () => {
      observer.disconnect();
      if (timer !== undefined) clearTimeout(timer);
    };
  }, []);
  return (
    <div ref={node} data-testid="more-chats" className="chat-picker__more">
      <Loader size={22} messages={`LOADING MORE CHATS · ${shown.toLocaleString()} OF ${total.toLocaleString()}`} />
    </div>
  );
}

// The width is the caller's: each column's placeholder matches its usual text.
export function Skeleton({ width = 34 }: { width?: number }) {
  return <span className="qm-skeleton chat-picker__skeleton" aria-hidden="true" style={{ width }} />;
}
