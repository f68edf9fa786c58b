// First contentful paint of the page from `quillmere --serve` against a plain static server of the
// same build output (with the mock bridge standing in for the program), each load in a fresh context
// of Debian's chromium, the two sides alternating. Fails above 1.3× the static server's median.
// Needs the release tree (its program embeds the build output the static server reads); skipped
// while the program has no --serve.

import { expect, test } from 'vitest';
import { E2E_SEED, distDir, launchBrowser, mockBridgeScript, programServes, startReal, startStaticServer } from '../e2e/harness.mjs';

const ROUNDS = Number(process.env.QM_PAINT_ROUNDS || 9);
const MAX_RATIO = 1.3;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// The page's first contentful paint and the sign-in screen's first showing, in ms from navigation.
async function load(browser, url, initScript) {
  const context = await browser.newContext({ viewport: { width: 900, height: 700 } });
  try {
    if (initScript) await context.addInitScript(initScript);
    const page = await context.newPage();
    await page.goto(url);
    await page.getByText('Welcome back').waitFor({ timeout: 60_000 });
    const signIn = await page.evaluate(() => performance.now());
    const paint = await page.evaluate(
      () =>
        new Promise((done) => {
          new PerformanceObserver((list) => {
            const entry = list.getEntriesByName('first-contentful-paint')[0];
            if (entry) done(entry.startTime);
          }).observe({ type: 'paint', buffered: true });
        }),
    );
    return { paint, signIn };
  } finally {
    await context.close();
  }
}

test.skipIf(!programServes())('first contentful paint under --serve against a static server', async () => {
  const real = await startReal({ seed: E2E_SEED });
  const server = await startStaticServer(distDir());
  const browser = await launchBrowser();
  try {
    const serve = [];
    const plain = [];
    // One load of each first, so neither side pays for the browser's own start.
    await load(browser, real.url);
    await load(browser, server.url, mockBridgeScript());
    for (let i = 0; i < ROUNDS; i++) {
      serve.push(await load(browser, real.url));
      plain.push(await load(browser, server.url, mockBridgeScript()));
    }
    const ratio = median(serve.map((r) => r.paint)) / median(plain.map((r) => r.paint));
    const row = (name, runs) =>
      `  ${name} first contentful paint median ${median(runs.map((r) => r.paint)).toFixed(0)} ms ` +
      `(${Math.min(...runs.map((r) => r.paint)).toFixed(0)}–${Math.max(...runs.map((r) => r.paint)).toFixed(0)}), ` +
      `sign-in screen median ${median(runs.map((r) => r.signIn)).toFixed(0)} ms`;
    console.log(
      [
        `${ROUNDS} alternating loads each, fresh contexts, ${distDir()}`,
        row('--serve      ', serve),
        row('static server', plain),
        `  ratio ${ratio.toFixed(2)}× (limit ${MAX_RATIO}×)`,
      ].join('\n'),
    );
    expect(ratio).toBeLessThanOrEqual(MAX_RATIO);
  } finally {
    await browser.close();
    await server.close();
    await real.stop();
  }
});
