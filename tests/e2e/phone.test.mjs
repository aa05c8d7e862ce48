// SPDX-License-Identifier: AGPL-3.0-or-later
// The page as a phone meets it: narrow screens with touch, and a link opened
// over plain http on a local network, where browsers give no AudioWorklet.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  engines, text, toneToBrowser, until, waitForState,
} from './harness.mjs';

const room = 'e2e-phone';
const phoneWidths = [320, 375, 390];

// What sticks out past a viewport's edges (a wide table inside a box that
// scrolls on its own does not), how wide the page is, and how tall its
// controls are.
function measure(doc = document, win = window) {
  const viewport = doc.documentElement.clientWidth;
  const scrolledWithin = (element) => {
    for (let up = element.parentElement; up && up !== doc.body; up = up.parentElement) {
      if (win.getComputedStyle(up).overflowX !== 'visible') return true;
    }
    return false;
  };
  const outside = [...doc.querySelectorAll('body *')]
    .filter((element) => {
      const box = element.getBoundingClientRect();
      return box.width > 0 && (box.left < -0.5 || box.right > viewport + 0.5) && !scrolledWithin(element);
    })
    .map((element) => element.id || element.className || element.tagName);
  const heights = Object.fromEntries(['listen', 'quality', 'volume']
    .map((id) => [id, Math.round(doc.getElementById(id).getBoundingClientRect().height)]));
  return { width: win.innerWidth, viewport, scrollWidth: doc.documentElement.scrollWidth, outside, heights };
}

// The page laid out at width. Chromium emulates a phone's touch screen;
// Firefox is sized only. MiniBrowser's window cannot be made that narrow
// (its toolbar), so in WebKit the page is measured in a frame that wide,
// which is its viewport all the same (the relay lets its own pages frame it).
async function layoutAt(engine, page, url, width) {
  if (engine !== 'webkit') {
    const touch = engine === 'chromium' ? { isMobile: true, hasTouch: true, deviceScaleFactor: 2 } : {};
    await page.setViewport({ width, height: 700, ...touch });
    await page.goto(url);
    await waitForState(page, 'Live: press Listen');
    await until(page, () => window.orraStats.room?.listeners.length > 0); // the Room table, filled
    return page.evaluate(measure);
  }
  await page.goto(url);
  // The WebKit page's own run(): the measuring function goes in as text.
  return page.run(`async (src, frameWidth) => {
    const frame = document.createElement('iframe');
    frame.style.cssText = 'width: ' + frameWidth + 'px; height: 700px; border: 0; position: fixed; left: 0; top: 0;';
    frame.src = src;
    await new Promise((resolve) => { frame.onload = resolve; document.body.append(frame); });
    const inner = frame.contentWindow;
    for (let i = 0; i < 200 && inner.orraStats?.state !== 'Live: press Listen'; i++) {
      await new Promise((resolve) => { setTimeout(resolve, 50); });
    }
    const result = (${measure})(inner.document, inner);
    frame.remove();
    return result;
  }`, [url, width]);
}

for (const engine of engines) {
  test(`at phone widths nothing overflows and every control is big enough to tap, in ${engine}`, { timeout: 60000 }, async (t) => {
    const { relay, browser } = await toneToBrowser(t, engine, { room, relayArgs: ['--frame-ancestors', "'self'"] }); // WebKit's frame
    const page = await browser.newPage();
    for (const width of phoneWidths) {
      const layout = await layoutAt(engine, page, `http://127.0.0.1:${relay.httpPort}/quelto/${room}`, width);
      assert.equal(layout.width, width, 'the viewport asked for');
      assert.ok(layout.scrollWidth <= layout.viewport, `${width} px: the page is ${layout.scrollWidth} px wide in ${layout.viewport} px`);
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
    const { relay, browser } = await toneToBrowser(t, engine, { room, args: ['--host-resolver-rules=MAP studio.lan 127.0.0.1'] });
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
