import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup } from '@testing-library/react';
import { detectPlatform } from '../src/core/platform';
import indexHtml from '../index.html?raw';

const themeScript = indexHtml.match(/<script>([\s\S]*?)<\/script>/)![1];

function runThemeScript(stored: string | null, prefersDark: boolean) {
  document.documentElement.removeAttribute('data-theme');
  localStorage.clear();
  if (stored !== null) localStorage.setItem('qm-theme', stored);
  vi.spyOn(window, 'matchMedia').mockImplementation(
    (query: string) => ({ matches: prefersDark && query === '(prefers-color-scheme: dark)' }) as MediaQueryList,
  );
  new Function(themeScript)();
  return document.documentElement.getAttribute('data-theme');
}

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

describe('page boot', () => {
  it.each([
    ['dark', false, 'dark'],
    ['light', true, 'light'],
    ['sepia', true, 'dark'],
    ['sepia', false, 'light'],
    [null, true, 'dark'],
    [null, false, 'light'],
  ])('stored theme %s with a dark system preference %s gives %s', (stored, prefersDark, expected) => {
    expect(runThemeScript(stored, prefersDark)).toBe(expected);
  });

  it('leaves the theme unset when storage cannot be read', () => {
    document.documentElement.removeAttribute('data-theme');
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new DOMException('denied', 'SecurityError');
    });
    new Function(themeScript)();
    expect(document.documentElement.hasAttribute('data-theme')).toBe(false);
  });

  it.each([
    ['Mozilla/5.0 (Macintosh; Intel MAC OS X 14_5) AppleWebKit/605.1.15', 'macos'],
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Edg/126.0', 'windows'],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)', 'linux'],
    ['', 'linux'],
  ])('detectPlatform(%s) is %s', (ua, expected) => {
    expect(detectPlatform(ua)).toBe(expected);
  });
});
