import { defineConfig } from 'vitest/config';

// The front end's benchmarks: plain Node, one process, the collector exposed so the heap can be read
// after a full collection.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['bench/**/*.bench.ts', 'bench/**/*.bench.mjs'],
    pool: 'forks',
    execArgv: ['--expose-gc'],
    testTimeout: 300_000,
  },
});
