import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, render, renderHook, screen } from '@testing-library/react';
import { ThemeStore, useTheme } from '../src/theme/ThemeStore';
import { ThemeSwitch } from '../src/theme/ThemeSwitch';

function systemPrefersDark(dark: boolean) {
  vi.spyOn(window, 'matchMedia').mockImplementation(
    (query: string) => ({ matches: dark && query === '(prefers-color-scheme: dark)' }) as MediaQueryList,
  );
}

afterEach(() => {
  cleanup();
  localStorage.clear();
  document.documentElement.removeAttribute('data-theme');
  vi.restoreAllMocks();
});

describe('theme store', () => {
  it.each([
    ['dark', false, 'dark'],
    ['sepia', true, 'dark'],
    [null, false, 'light'],
    [null, true, 'dark'],
    ['light', true, 'light'],
  ])('stored %s with a dark system %s starts %s', (stored, dark, expected) => {
    if (stored !== null) localStorage.setItem('qm-theme', stored);
    systemPrefersDark(dark);
    const { result } = renderHook(() => useTheme(), { wrapper: ThemeStore });
    expect(result.current.theme).toBe(expected);
    expect(document.documentElement.getAttribute('data-theme')).toBe(expected);
    expect(localStorage.getItem('qm-theme')).toBe(expected);
  });

  it('starts light without matchMedia', () => {
    const saved = window.matchMedia;
    // @ts-expect-error: a browser without media queries
    delete window.matchMedia;
    try {
      const { result } = renderHook(() => useTheme(), { wrapper: ThemeStore });
      expect(result.current.theme).toBe('light');
    } finally {
      window.matchMedia = saved;
    }
  });

  it('toggle and setTheme write the attribute and the stored value', () => {
    systemPrefersDark(false);
    const { result } = renderHook(() => useTheme(), { wrapper: ThemeStore });
    act(() => result.current.toggle());
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
    expect(localStorage.getItem('qm-theme')).toBe('dark');
    act(() => result.current.setTheme('light'));
    expect(document.documentElement.getAttribute('data-theme')).toBe('light');
    expect(localStorage.getItem('qm-theme')).toBe('light');
  });

  it('throws when read outside its provider', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(() => renderHook(() => useTheme())).toThrow();
  });

  it('the switch names the theme it switches to', () => {
    systemPrefersDark(false);
    render(
      <ThemeStore>
        <ThemeSwitch />
      </ThemeStore>,
    );
    const button = screen.getByRole('button', { name: 'Switch to dark mode' });
    expect(button.style.width).toBe('28px');
    act(() => button.click());
    expect(screen.getByRole('button', { name: 'Switch to light mode' })).toBeTruthy();
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
  });
});
