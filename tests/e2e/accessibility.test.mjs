// SPDX-License-Identifier: AGPL-3.0-or-later
// The listener page as a listener with a screen reader or a keyboard meets
// it: axe-core finds no violation (the Room panel showing a listener
// included), every control is reached with Tab, the panel folds and unfolds
// from the keyboard, and a healthy page logs no console error.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import {
  engines, launchBrowser, startRelay, startStream, stopAll, text, until, waitForState,
} from './harness.mjs';

const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

for (const engine of engines) {
  test(`the page has no accessibility violation, works from the keyboard and logs no error, in ${engine}`, { timeout: 60000 }, async () => {
    const relay = await startRelay();
    await startStream({ room: 'a11y', udpPort: relay.udpPort });
    const browser = await launchBrowser(engine);
    try {
      const page = await browser.newPage();
      const errors = [];
      page.on('console', (message) => { if (message.type() === 'error') errors.push(message.text()); });
      page.on('pageerror', (error) => errors.push(String(error)));
      await page.goto(`http://127.0.0.1:${relay.httpPort}/quelto/a11y`);
      await waitForState(page, 'Live: press Listen');
      await until(page, () => window.orraStats.room?.listeners.length > 0);

      // Evaluated by the driver, as the page's CSP refuses inline scripts.
      await page.evaluate(axeSource);
      const { violations } = await page.evaluate(() => window.axe.run());
      assert.deepEqual(violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target).join(', ')}`), []);

      const reached = [];
      for (let i = 0; i < 8; i++) {
        await page.keyboard.press('Tab');
        reached.push(await page.evaluate(() => document.activeElement?.id));
      }
      // The export buttons wait for a note to export.
      assert.deepEqual(reached, ['listen', 'quality', 'volume', 'note-text', 'note-send', 'room-view-toggle', 'room-table', 'listener-name']);
      const back = async (times) => {
        await page.keyboard.down('Shift');
        for (let i = 0; i < times; i++) await page.keyboard.press('Tab');
        await page.keyboard.up('Shift');
      };
      await back(2);
      await page.keyboard.press('Enter');
      await until(page, () => !document.getElementById('room-view').open && !window.orraStats.roomViewOpen);
      await page.keyboard.press('Enter');
      await until(page, () => document.getElementById('room-view').open && window.orraStats.roomViewOpen);
      await back(5);
      await page.keyboard.press('Enter');
      await until(page, () => window.orraStats.playedFramePosition >= 0);
      assert.equal(await text(page, '#listen'), 'Stop listening');
      assert.deepEqual(errors, []);
    } finally {
      await browser.close();
      await stopAll();
    }
  });
}
