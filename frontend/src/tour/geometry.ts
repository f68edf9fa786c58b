// Where the tour's spotlight and bubble go, from the target's rectangle and the window's size.

export interface Rect {
  top: number;
  left: number;
  width: number;
  height: number;
}

export interface Box {
  top: number;
  left: number;
  right: number;
  bottom: number;
}

export const SPOTLIGHT_MARGIN = 6;
export const BUBBLE_WIDTH = 320;
export const BUBBLE_HEIGHT_GUESS = 170;
export const BUBBLE_GAP = 12;
export const WINDOW_MARGIN = 12;

// The target grown by the margin and clipped to the window.
export function spotlightBox(target: Rect, width: number, height: number): Box {
  return {
    top: Math.max(0, target.top - SPOTLIGHT_MARGIN),
    left: Math.max(0, target.left - SPOTLIGHT_MARGIN),
    right: Math.min(width, target.left + target.width + SPOTLIGHT_MARGIN),
    bottom: Math.min(height, target.top + target.height + SPOTLIGHT_MARGIN),
  };
}

// How to scroll the target so that it and its spotlight margin are inside the window: centred when
// it fits, its top edge first when it is taller; null when it is inside already.
export function scrollBlockFor(target: Rect, width: number, height: number): 'center' | 'start' | null {
  const m = SPOTLIGHT_MARGIN;
  const inside =
    target.top - m >= 0 && target.left - m >= 0 && target.top + target.height + m <= height && target.left + target.width + m <= width;
  if (inside) return null;
  return target.height + 2 * m <= height ? 'center' : 'start';
}

// Below the box when it fits, else above, else beside it (right, then left), else pinned to the
// window's bottom margin; always shifted into the window, also when the box lies partly or wholly
// outside it. Only the last resort may cover the target.
export function bubblePosition(box: Box, width: number, height: number, bubbleHeight = BUBBLE_HEIGHT_GUESS): { top: number; left: number } {
  const clampTop = (top: number) => Math.max(WINDOW_MARGIN, Math.min(top, height - bubbleHeight - WINDOW_MARGIN));
  const centre = (box.left + box.right) / 2;
  const centred = Math.min(Math.max(WINDOW_MARGIN, centre - BUBBLE_WIDTH / 2), width - BUBBLE_WIDTH - WINDOW_MARGIN);
  if (box.bottom + BUBBLE_GAP + bubbleHeight <= height) return { top: clampTop(box.bottom + BUBBLE_GAP), left: centred };
  if (box.top - BUBBLE_GAP - bubbleHeight >= 0) return { top: clampTop(box.top - BUBBLE_GAP - bubbleHeight), left: centred };
  const besideTop = clampTop(box.top);
  if (box.right + BUBBLE_GAP + BUBBLE_WIDTH <= width - WINDOW_MARGIN) return { top: besideTop, left: box.right + BUBBLE_GAP };
  if (box.left - BUBBLE_GAP - BUBBLE_WIDTH >= WINDOW_MARGIN) return { top: besideTop, left: box.left - BUBBLE_GAP - BUBBLE_WIDTH };
  return { top: clampTop(height - bubbleHeight - WINDOW_MARGIN), left: centred };
}
