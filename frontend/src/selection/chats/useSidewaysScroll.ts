import { useLayoutEffect, useRef, useState, type WheelEvent } from 'react';

// The rows scroll with the screen under a header that stays at the top of the screen's scrolling
// body. Sideways, the header, the rows and a scrollbar kept at the bottom of that body move together:
// every column can be reached without first scrolling to the last row.
export function useSidewaysScroll() {
  const head = useRef<HTMLDivElement>(null);
  const rows = useRef<HTMLDivElement>(null);
  const bar = useRef<HTMLDivElement>(null);
  const [fullWidth, setFullWidth] = useState<number | null>(null);
  const [headTop, setHeadTop] = useState(0);

  // Measured before the first paint, then whenever the rows' box or what it holds changes size:
  // rows, search, window width and the sidebar all change what the rows need.
  useLayoutEffect(() => {
    const box = rows.current;
    if (!box) return;
    const measure = () => {
      setFullWidth(box.scrollWidth > box.clientWidth ? box.scrollWidth : null);
      // Sticky offsets count from inside the body's padding; the header covers that strip too.
      const body = box.parentElement?.closest<HTMLElement>('.qm-scroll');
      setHeadTop(body ? -(parseFloat(getComputedStyle(body).paddingTop) || 0) : 0);
    };
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(box);
    if (box.firstElementChild) observer.observe(box.firstElementChild);
    return () => observer.disconnect();
  }, []);

  const follow = (source: HTMLDivElement) => {
    for (const other of [head.current, rows.current, bar.current]) {
      if (other && other !== source && other.scrollLeft !== source.scrollLeft) other.scrollLeft = source.scrollLeft;
    }
  };
  const onScroll = (event: { currentTarget: HTMLDivElement }) => follow(event.currentTarget);
  // The rows clip sideways instead of scrolling, so a sideways wheel over them moves the bar.
  const onWheel = (event: WheelEvent<HTMLDivElement>) => {
    const dx = Math.abs(event.deltaX) > Math.abs(event.deltaY) ? event.deltaX : event.shiftKey ? event.deltaY : 0;
    if (dx !== 0 && bar.current) bar.current.scrollLeft += dx;
  };
  return { head, rows, bar, fullWidth, headTop, onScroll, onWheel };
}
