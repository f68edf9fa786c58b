// Types a line out character by character, and erases it before typing the next one.

import { useEffect, useRef, useState } from 'react';

export interface TypingTextProps {
  text: string;
  cycle?: boolean;
  holdMs?: number;
  typeCharMs?: number;
  eraseCharMs?: number;
  onCycleComplete?: () => void;
}

type Phase = 'typing' | 'holding' | 'erasing';

const reducedMotion = () =>
  typeof window !== 'undefined' && !!window.matchMedia?.('(prefers-reduced-motion: reduce)').matches;

export function TypingText({
  text,
  cycle = true,
  holdMs = 15000,
  typeCharMs = 35,
  eraseCharMs = 22,
  onCycleComplete,
}: TypingTextProps) {
  const [current, setCurrent] = useState(text);
  const [count, setCount] = useState(0);
  const [phase, setPhase] = useState<Phase>('typing');
  const done = useRef(onCycleComplete);
  done.current = onCycleComplete;

  // A new text waits until the shown one is erased.
  useEffect(() => {
    if (text === current) return;
    if (count === 0) {
      setCurrent(text);
      setPhase('typing');
    } else {
      setPhase('erasing');
    }
  }, [text, current, count]);

  useEffect(() => {
    if (current === '') {
      done.current?.();
      return;
    }
    const still = reducedMotion();
    let timer: ReturnType<typeof setTimeout> | undefined;
    if (phase === 'typing') {
      if (count < current.length) timer = setTimeout(() => setCount((n) => n + 1), still ? 0 : typeCharMs);
      else if (cycle) setPhase('holding');
      else done.current?.();
    } else if (phase === 'holding') {
      timer = setTimeout(() => setPhase('erasing'), holdMs);
    } else if (count > 0) {
      timer = setTimeout(() => setCount((n) => n - 1), still ? 0 : eraseCharMs);
    } else {
      done.current?.();
      if (text !== current) {
        setCurrent(text);
        setPhase('typing');
      } else if (cycle) {
        setPhase('typing');
      }
    }
    return () => clearTimeout(timer);
  }, [phase, count, current, text, cycle, holdMs, typeCharMs, eraseCharMs]);

  const shown = current.slice(0, count);
  return <span>{shown === '' ? ' ' : shown}</span>;
}
