// SPDX-License-Identifier: AGPL-3.0-or-later
// The listener page in Debian's Firefox ESR (driven over WebDriver BiDi by
// puppeteer-core, from tests/e2e's packages), playing into a PulseAudio null
// sink as on a desktop: how many fresh pages, each pressed Listen, start
// playing and stay responsive. Firefox with PulseAudio can freeze a page
// while its audio starts. Usage: node bench/firefox-fresh-pages.mjs [pages]
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import puppeteer from '../tests/e2e/node_modules/puppeteer-core/lib/esm/puppeteer/puppeteer-core.js';
import { startRelay, startStream, stopAll } from '../tests/e2e/harness.mjs';
import { startPulse } from '../tests/e2e/pulse.mjs';

const freshPages = Number(process.argv[2] ?? 20);
const sleep = (ms) => new Promise((r) => { setTimeout(r, ms); });

// Rejects when the page's script does not answer in time: a frozen page.
function answered(promise, ms, what) {
  return Promise.race([promise, sleep(ms).then(() => { throw new Error(`no answer in ${ms} ms: ${what}`); })]);
}

{
  const dir = mkdtempSync(join(tmpdir(), 'orra-firefox-'));
  const pulse = await startPulse(dir);
  const relay = await startRelay(0, 0, undefined, process.env.ORRA_WEB_DIR ? ['--web-dir', process.env.ORRA_WEB_DIR] : []);
  await startStream({ room: 'firefox', udpPort: relay.udpPort });
  const browser = await puppeteer.launch({
    browser: 'firefox',
    executablePath: process.env.FIREFOX ?? '/usr/bin/firefox-esr',
    headless: true,
    env: { ...process.env, PULSE_SERVER: pulse.server, HOME: dir },
    extraPrefsFirefox: { 'media.autoplay.default': 0, 'media.autoplay.blocking_policy': 0 },
  });
  const version = await browser.version();
  const frozen = [];
  try {
    for (let i = 0; i < freshPages; i++) {
      const page = await browser.newPage();
      const errors = [];
      page.on('pageerror', (error) => errors.push(String(error)));
      try {
        await page.goto(`http://127.0.0.1:${relay.httpPort}/quelto/firefox`);
        await page.waitForFunction(() => window.orraStats?.state === 'Live: press Listen', { timeout: 20000, polling: 50 });
        await page.click('#listen');
        await page.waitForFunction(() => window.orraStats.playedFramePosition >= 0, { timeout: 10000, polling: 50 });
        // Playing, and still answering its script a while after.
        const before = await answered(page.evaluate(() => window.orraStats.packets), 3000, 'packets');
        await sleep(1500);
        const after = await answered(page.evaluate(() => ({ ...window.orraStats })), 3000, 'stats');
        if (!(after.packets > before) || !after.playing || errors.length) {
          throw new Error(`not playing: packets ${before} then ${after.packets}, playing ${after.playing}; ${errors.join('; ')}`);
        }
      } catch (error) {
        const seen = await answered(page.evaluate(() => {
          const { state, listening, playing, packets, underruns, bufferedMs, targetMs } = window.orraStats;
          return JSON.stringify({ state, listening, playing, packets, underruns, bufferedMs, targetMs });
        }), 3000, 'stats after the failure').catch((e) => e.message);
        frozen.push(`page ${i + 1}: ${error.message}; ${seen}`);
      }
      await answered(page.close(), 5000, 'closing the page').catch((error) => frozen.push(`page ${i + 1}: ${error.message}`));
    }
  } finally {
    await answered(browser.close(), 10000, 'closing Firefox').catch(() => browser.process()?.kill('SIGKILL'));
    await stopAll();
    pulse.child.kill();
    rmSync(dir, { recursive: true, force: true });
  }
  console.log(`${version}: ${freshPages - frozen.length} of ${freshPages} fresh pages played and answered`);
  for (const line of frozen) console.log(`  ${line}`);
}
