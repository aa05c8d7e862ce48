// SPDX-License-Identifier: AGPL-3.0-or-later
// Fresh pages, one after another, each pressed Listen: every one starts
// playing and keeps answering its script. Firefox with PulseAudio could
// freeze a page whose script read the output latency while its audio was
// starting; the page now reads it rarely, once audio has settled, and never
// in Firefox. ORRA_FRESH_PAGES sets how many (20).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  engines, launchBrowser, sleep, startRelay, startStream, stopAll, until, waitForState,
} from './harness.mjs';

const freshPages = Number(process.env.ORRA_FRESH_PAGES ?? 20);

// Rejects when the page's script does not answer in time: a frozen page.
function answered(promise, ms, what) {
  return Promise.race([promise, sleep(ms).then(() => { throw new Error(`no answer in ${ms} ms: ${what}`); })]);
}

for (const engine of engines.filter((e) => e === 'firefox')) {
  test(`${freshPages} fresh pages in ${engine} each play after Listen and keep answering`, { timeout: freshPages * 20000 }, async () => {
    const relay = await startRelay();
    await startStream({ room: 'fresh', udpPort: relay.udpPort });
    const browser = await launchBrowser(engine);
    const failed = [];
    try {
      for (let i = 0; i < freshPages; i++) {
        const page = await browser.newPage();
        const errors = [];
        page.on('pageerror', (error) => errors.push(String(error)));
        try {
          await page.goto(`http://127.0.0.1:${relay.httpPort}/quelto/fresh`);
          await waitForState(page, 'Live: press Listen');
          await page.click('#listen');
          await until(page, () => window.orraStats.playedFramePosition >= 0);
          const before = await answered(page.evaluate(() => window.orraStats.packets), 3000, 'packets');
          await sleep(1500);
          const after = await answered(page.evaluate(() => ({ ...window.orraStats })), 3000, 'stats');
          if (!(after.packets > before) || !after.playing || errors.length) {
            throw new Error(`not playing: packets ${before} then ${after.packets}, playing ${after.playing}; ${errors.join('; ')}`);
          }
        } catch (error) {
          failed.push(`page ${i + 1}: ${error.message}`);
        }
        await answered(page.close(), 5000, 'closing the page').catch((error) => failed.push(`page ${i + 1}: ${error.message}`));
      }
    } finally {
      await answered(browser.close(), 10000, 'closing the browser').catch(() => browser.process()?.kill('SIGKILL'));
      await stopAll();
    }
    assert.deepEqual(failed, []);
  });
}
