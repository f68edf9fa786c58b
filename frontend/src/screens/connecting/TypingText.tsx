// Types a line out character by character, and erases it before typing the next one.

import { useEffect, useEffectEvent, useState } from 'react';

export interface TypingTextProps {
  text: string;
  cycle?: boolean;
  holdMs?: number;
  typeCharMs?: number;
  eraseCharMs?: number;
  onCycleComplete?: () => void;
}

// A fully typed line holds while typing is done; erasing ends at no characters.
type Phase = 'typing' | 'erasing';

const reducedMotion = () => typeof window !== 'undefined' && !!window.matchMedia?.('(prefers-reduced-motion: reduce)').matches;

export function TypingText({ text, cycle = true, holdMs = 15000, typeCharMs = 35, eraseCharMs = 22, onCycleComplete }: TypingTextProps) {
  const [current, setCurrent] = useState(text);
  const [count, setCount] = useState(0);
  const [phase, setPhase] = useState<Phase>('typing');
  const cycleDone = useEffectEvent(() => onCycleComplete?.());

  // A new text waits until the shown one is erased; an erased line that cycles is typed again.
  if (count === 0 && (text !== current || (phase === 'erasing' && cycle))) {
    if (text !== current) setCurrent(text);
    if (phase !== 'typing') setPhase('typing');
  } else if (text !== current && phase !== 'erasing') {
    setPhase('erasing');
  }

  useEffect(() => {
    if (current === '') {
      cycleDone();
      return;
    }
    const still = reducedMotion();
    let timer: ReturnType<typeof setTimeout> | undefined;
    if (phase === 'typing') {
      if (count < current.length) timer = setTimeout(() => setCount(count + 1), still ? 0 : typeCharMs);
      else if (cycle) timer = setTimeout(() => setPhase('erasing'), holdMs);
      else cycleDone();
    } else if (count > 0) {
      timer = setTimeout(
        () => {
          setCount(count - 1);
          if (count === 1) cycleDone();
        },
        still ? 0 : eraseCharMs,
      );
    }
    return () => clearTimeout(timer);
  }, [phase, count, current, cycle, holdMs, typeCharMs, eraseCharMs]);

  const shown = current.slice(0, count);
  return <span>{shown === '' ? ' ' : shown}</span>;
}
