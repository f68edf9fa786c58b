// What every modal layer of the page does: it takes the focus when it opens, keeps Tab inside it,
// sets the rest of the page aside (inert: no clicks, no keys, hidden from assistive technology; the
// toasts stay), closes on Escape, and gives the focus back to where it was when it closes. Layers
// stack: only the one opened last answers the keys.

import { useEffect, useEffectEvent, type RefObject } from 'react';

const open: HTMLElement[] = [];

// Whether a modal layer is open; other keyboard handlers of the page stand aside while one is.
export const modalLayerOpen = () => open.length > 0;

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

// The enabled controls in `root`, also those taken out of the Tab order.
export const controlsIn = (root: HTMLElement): HTMLElement[] =>
  [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => !el.closest('[inert]'));

export const focusablesIn = (root: HTMLElement): HTMLElement[] => controlsIn(root).filter((el) => el.tabIndex >= 0);

// `layer` holds the dialog; the element marked data-autofocus takes the focus first, else the first
// control, else the layer itself. Without `onEscape` Escape does nothing here.
export function useModalLayer(layer: RefObject<HTMLElement | null>, onEscape?: () => void) {
  const escape = useEffectEvent(() => onEscape?.());
  const closesOnEscape = onEscape !== undefined;
  const closable = useEffectEvent(() => closesOnEscape);

  useEffect(() => {
    const root = layer.current;
    if (!root) return;
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    open.push(root);
    const aside = [...document.body.children].filter(
      (el) => el !== root && !el.contains(root) && !el.hasAttribute('inert') && !el.matches('[data-toast-stack]'),
    );
    for (const el of aside) el.setAttribute('inert', '');
    // A layer opened in the same commit as one under it was set aside by it: the later one is on top.
    root.removeAttribute('inert');
    if (!root.contains(document.activeElement)) {
      const first = root.querySelector<HTMLElement>('[data-autofocus]') ?? focusablesIn(root)[0];
      if (first) first.focus();
      else {
        root.setAttribute('tabindex', '-1');
        root.focus();
      }
    }

    const onKey = (event: KeyboardEvent) => {
      if (open.at(-1) !== root) return;
      if (event.key === 'Escape') {
        if (!closable()) return;
        event.preventDefault();
        event.stopPropagation();
        escape();
        return;
      }
      if (event.key !== 'Tab') return;
      const items = focusablesIn(root);
      event.stopPropagation();
      if (items.length === 0) {
        event.preventDefault();
        return;
      }
      const at = items.indexOf(document.activeElement as HTMLElement);
      const last = items.length - 1;
      // Inside the layer the browser moves on by itself; only the ends wrap round.
      if (at === -1) {
        event.preventDefault();
        items[event.shiftKey ? last : 0].focus();
      } else if (event.shiftKey && at === 0) {
        event.preventDefault();
        items[last].focus();
      } else if (!event.shiftKey && at === last) {
        event.preventDefault();
        items[0].focus();
      }
    };
    window.addEventListener('keydown', onKey, true);
    return () => {
      window.removeEventListener('keydown', onKey, true);
      open.splice(open.indexOf(root), 1);
      for (const el of aside) el.removeAttribute('inert');
      const active = document.activeElement;
      const lost = active === null || active === document.body || root.contains(active) || !active.isConnected;
      if (lost && before?.isConnected) before.focus();
    };
  }, [layer]);
}
