import { vi } from 'vitest';

// The page logs every step to the console as well; tests that do not read it keep their output clean.
export function quietConsole(): void {
  for (const level of ['log', 'info', 'warn', 'error', 'debug'] as const) vi.spyOn(console, level).mockImplementation(() => {});
}
