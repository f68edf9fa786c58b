// The rows of a long table are one stop for Tab: the arrow keys move between rows (Up, Down, Home,
// End) and along a row's controls (Left, Right), and Tab goes on to what follows the table, so
// Quill is a few keys away however many chats the backup has.

import { useEffect, type RefObject } from 'react';
import { controlsIn } from '../../ui/modalLayer';

const ROW = '[role="row"]';

export function useRovingRows(box: RefObject<HTMLElement | null>) {
  useEffect(() => {
    const root = box.current;
    if (!root) return;
    let current: HTMLElement | null = null;
    const controls = () => controlsIn(root).filter((el) => el.closest(ROW) !== null);
    const apply = () => {
      const all = controls();
      if (!current || !all.includes(current)) current = all[0] ?? null;
      for (const el of all) el.tabIndex = el === current ? 0 : -1;
    };
    const onFocus = (event: FocusEvent) => {
      if (!(event.target instanceof HTMLElement) || event.target.closest(ROW) === null) return;
      current = event.target;
      apply();
    };
    const onKey = (event: KeyboardEvent) => {
      const from = event.target instanceof HTMLElement ? event.target : null;
      const row = from?.closest<HTMLElement>(ROW);
      if (!from || !row || !root.contains(row)) return;
      const rows = [...root.querySelectorAll<HTMLElement>(ROW)].filter((r) => controlsIn(r).length > 0);
      const inRow = controlsIn(row);
      const at = rows.indexOf(row);
      const column = inRow.indexOf(from);
      let target: HTMLElement | undefined;
      const sameColumn = (r: HTMLElement | undefined) => {
        const list = r ? controlsIn(r) : [];
        return list[Math.min(column, list.length - 1)];
      };
      if (event.key === 'ArrowDown') target = sameColumn(rows[at + 1]);
      else if (event.key === 'ArrowUp') target = sameColumn(rows[at - 1]);
      else if (event.key === 'Home' && event.ctrlKey) target = controlsIn(rows[0])[0];
      else if (event.key === 'End' && event.ctrlKey) target = controlsIn(rows[rows.length - 1])[0];
      else if (event.key === 'ArrowRight') target = inRow[column + 1];
      else if (event.key === 'ArrowLeft') target = inRow[column - 1];
      else return;
      event.preventDefault();
      target?.focus();
    };
    apply();
    const observer = new MutationObserver(apply);
    observer.observe(root, { childList: true, subtree: true });
    root.addEventListener('focusin', onFocus);
    root.addEventListener('keydown', onKey);
    return () => {
      observer.disconnect();
      root.removeEventListener('focusin', onFocus);
      root.removeEventListener('keydown', onKey);
      for (const el of controls()) el.removeAttribute('tabindex');
    };
  }, [box]);
}
