import { configure } from '@testing-library/dom';

// `findBy…` and `waitFor` poll until their condition holds; the budget is what a loaded machine
// needs to render and settle a whole page, far above what an idle one takes.
configure({ asyncUtilTimeout: 10_000 });

// Browser facilities jsdom lacks, in their plainest working form.

const inBrowser = typeof window !== 'undefined';

if (inBrowser && !window.matchMedia) {
  window.matchMedia = (query: string): MediaQueryList =>
    ({
      matches: false,
      media: query,
      onchange: null,
      addListener: () => {},
      removeListener: () => {},
      addEventListener: () => {},
      removeEventListener: () => {},
      dispatchEvent: () => false,
    }) as MediaQueryList;
}

class NoopObserver {
  observe() {}
  unobserve() {}
  disconnect() {}
  takeRecords() {
    return [];
  }
}

if (inBrowser && !('IntersectionObserver' in window)) {
  Object.assign(window, { IntersectionObserver: NoopObserver });
  Object.assign(globalThis, { IntersectionObserver: NoopObserver });
}
if (inBrowser && !('ResizeObserver' in window)) {
  Object.assign(window, { ResizeObserver: NoopObserver });
  Object.assign(globalThis, { ResizeObserver: NoopObserver });
}
if (inBrowser && !window.requestAnimationFrame) {
  window.requestAnimationFrame = (callback: FrameRequestCallback) => window.setTimeout(() => callback(performance.now()), 16);
  window.cancelAnimationFrame = (id: number) => window.clearTimeout(id);
}
