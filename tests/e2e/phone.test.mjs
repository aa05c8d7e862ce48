// SPDX-License-Identifier: AGPL-3.0-or-later
// The page as a phone meets it: narrow screens with touch, and a link opened
// over plain http on a local network, where browsers give no AudioWorklet.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  engines, launchBrowser, startRelay, startStream, stopAll, text, waitForState,
} from './harness.mjs';

const room = 'e2e-phone';
const phoneWidths = [320, 375, 390];

for (const engine of engines) {
  test(`at phone widths nothing overflows and every control is big enough to tap, in ${engine}`, { timeout: 60000 }, async (t) => {
    const relay = await startRelay();
    await startStream({ room, udpPort: relay.udpPort });
    const browser = await launchBrowser(engine);
    t.after(async () => {
      await browser.close();
      await stopAll();
    });
    const page = await browser.newPage();
    for (const width of phoneWidths) {
      // Chromium emulates a touch screen; the others are sized only.
      const touch = engine === 'chromium' ? { isMobile: true, hasTouch: true, deviceScaleFactor: 2 } : {};
      await page.setViewport({ width, height: 700, ...touch });
      await page.goto(`http://127.0.0.1:${relay.httpPort}/quelto/${room}`);
      await waitForState(page, 'Live: press Listen');
      const layout = await page.evaluate(() => {
        const viewport = document.documentElement.clientWidth;
        const outside = [...document.querySelectorAll('main *')]
          .filter((element) => {
            const box = element.getBoundingClientRect();
            return box.width > 0 && (box.left < -0.5 || box.right > viewport + 0.5);
          })
          .map((element) => element.id || element.className || element.tagName);
        const heights = Object.fromEntries(['listen', 'quality', 'volume']
          .map((id) => [id, Math.round(document.getElementById(id).getBoundingClientRect().height)]));
        return { viewport, scrollWidth: document.documentElement.scrollWidth, outside, heights };
      });
      assert.equal(layout.viewport, width, 'the viewport asked for');
      assert.ok(layout.scrollWidth <= width, `${width} px: the page is ${layout.scrollWidth} px wide`);
      assert.deepEqual(layout.outside, [], `${width} px: elements past the screen's edges`);
      for (const [id, height] of Object.entries(layout.heights)) {
        assert.ok(height >= 44, `${width} px: #${id} is ${height} px tall`);
      }
    }
  });
}

// Only Chromium here can give a made-up host name a loopback address
// (--host-resolver-rules); a page from it is not a secure context, as a
// phone's page from http://<LAN address> is not.
for (const engine of engines) {
  const skip = engine !== 'chromium' && 'only Chromium maps a made-up host name to loopback here';
  test(`over plain http from another host the page says why it cannot play before Listen, in ${engine}`, { skip, timeout: 60000 }, async (t) => {
    const relay = await startRelay();
    await startStream({ room, udpPort: relay.udpPort });
    const browser = await launchBrowser(engine, { args: ['--host-resolver-rules=MAP studio.lan 127.0.0.1'] });
    t.after(async () => {
      await browser.close();
      await stopAll();
    });
    const page = await browser.newPage();
    const errors = [];
    page.on('pageerror', (error) => errors.push(error.message));
    await page.goto(`http://studio.lan:${relay.httpPort}/quelto/${room}`);
    assert.equal(await page.evaluate(() => window.isSecureContext), false);
    const expected = 'Cannot play here: browsers play live audio only on secure pages. Open the https:// link';
    await waitForState(page, expected, 5000);
    assert.equal(await text(page, '#state'), expected);
    assert.equal(await page.$eval('#listen', (button) => button.disabled), true, 'Listen cannot be pressed');
    assert.deepEqual(errors, []);
  });
}
