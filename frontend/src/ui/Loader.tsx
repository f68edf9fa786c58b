import { useEffect, useRef, useState } from 'react';

export interface LoaderProps {
  size?: number;
  messages?: string | string[];
  label?: string;
  className?: string;
}

export const LOADER_CAPTION_MS = 2800;

function prefersReducedMotion(): boolean {
  try {
    return typeof window.matchMedia === 'function' && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
  } catch {
    return false;
  }
}

export function Loader({ size = 36, messages, label, className }: LoaderProps) {
  const list = messages === undefined ? [] : Array.isArray(messages) ? messages : [messages];
  const [index, setIndex] = useState(0);
  const orb = useRef<SVGSVGElement>(null);

  useEffect(() => {
    if (list.length < 2) return;
    const timer = setInterval(() => setIndex((i) => i + 1), LOADER_CAPTION_MS);
    return () => clearInterval(timer);
  }, [list.length]);

  useEffect(() => {
    if (prefersReducedMotion()) return;
    let frame = 0;
    let last: MouseEvent | null = null;
    const onMove = (event: MouseEvent) => {
      last = event;
      if (frame) return;
      frame = requestAnimationFrame(() => {
        frame = 0;
        const el = orb.current;
        if (!el || !last) return;
        const box = el.getBoundingClientRect();
        const clamp = (v: number) => Math.max(-1, Math.min(1, v));
        const x = clamp((last.clientX - (box.left + box.width / 2)) / 260);
        const y = clamp((last.clientY - (box.top + box.height / 2)) / 260);
        el.style.transform = `rotateX(${-y * 14}deg) rotateY(${x * 14}deg)`;
      });
    };
    window.addEventListener('mousemove', onMove);
    return () => {
      window.removeEventListener('mousemove', onMove);
      if (frame) cancelAnimationFrame(frame);
    };
  }, []);

  const shown = list.length > 0 ? index % list.length : 0;
  const caption = list.length > 0 ? list[shown] : undefined;
  return (
    <div
      className={`qm-loader${className ? ` ${className}` : ''}`}
      role="status"
      aria-live="polite"
      aria-label={label ?? list[0] ?? 'Loading'}
    >
      <svg ref={orb} className="qm-loader-orb" width={size} height={size} viewBox="0 0 44 44" fill="none" aria-hidden="true">
        <circle
          className="qm-loader-ring-1"
          cx="22"
          cy="22"
          r="19"
          stroke="var(--gold)"
          strokeWidth="2.5"
          strokeLinecap="round"
          strokeDasharray="60 60"
        />
        <circle
          className="qm-loader-ring-2"
          cx="22"
          cy="22"
          r="13"
          stroke="var(--mauve)"
          strokeWidth="2.5"
          strokeLinecap="round"
          strokeDasharray="34 48"
        />
        <circle
          className="qm-loader-ring-3"
          cx="22"
          cy="22"
          r="7"
          stroke="var(--sage)"
          strokeWidth="2.5"
          strokeLinecap="round"
          strokeDasharray="18 26"
        />
      </svg>
      {caption !== undefined && (
        <div key={`${shown}:${caption}`} className="qm-mono qm-loader-caption">
          {caption}
        </div>
      )}
    </div>
  );
}
