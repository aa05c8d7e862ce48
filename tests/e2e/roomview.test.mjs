// SPDX-License-Identifier: AGPL-3.0-or-later
// The Room panel as a producer uses it: they open their own link without
// listening, two listeners play, one of them behind a network that stalls.
// Within seconds the panel shows both by name, the stalled one's glitches,
// and the stream's own figures.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  engines, listen, sleep, startSilencingProxy, toneToBrowser, until, waitForState,
} from './harness.mjs';

const room = 'e2e-room-view';

const nameListener = (page, name) => page.evaluate((text) => {
  const input = document.getElementById('listener-name');
  input.value = text;
  input.dispatchEvent(new Event('change'));
}, name);

for (const engine of engines) {
  test(`the producer sees every listener and how each hears the stream, in ${engine}`, { timeout: 90000 }, async (t) => {
    const { relay, browser } = await toneToBrowser(t, engine, { room });
    const proxy = await startSilencingProxy(relay.httpPort);
    t.after(() => proxy.close());

    const producer = await browser.newPage();
    await producer.goto(`http://127.0.0.1:${relay.httpPort}/quelto/${room}`);
    await waitForState(producer, 'Live: press Listen');
    await nameListener(producer, 'Producer');

    const { page: steady } = await listen(browser, relay.httpPort, room);
    await nameListener(steady, 'Steady <b>one</b>');
    const { page: stalled } = await listen(browser, proxy.port, room);
    await nameListener(stalled, 'Stalled');
    await waitForState(stalled, 'Playing');

    for (let i = 0; i < 2; i++) {
      await proxy.stall(1000);
      await sleep(1000);
    }
    const stalledAt = Date.now();

    // Read from the page's own figures, then from what the panel shows.
    await until(producer, () => {
      const rows = window.orraStats.room?.listeners ?? [];
      const find = (name) => rows.find((row) => row.name === name);
      return find('Stalled')?.glitches > 0 && find('Steady <b>one</b>')?.state === 'playing'
        && find('Producer')?.state === 'idle' && window.orraStats.room.stream.live;
    }, null, { timeout: 10000, polling: 200 });
    t.diagnostic(`the panel showed the stall ${Date.now() - stalledAt} ms after it ended`);

    const shown = await producer.evaluate(() => ({
      rows: [...document.querySelectorAll('#room-rows tr')].map((tr) => [...tr.cells].map((td) => td.textContent)),
      markup: document.querySelectorAll('#room-rows b').length,
      stream: document.getElementById('room-stream').textContent,
      count: document.getElementById('room-count').textContent,
      room: window.orraStats.room,
    }));
    const row = (name) => shown.rows.find((cells) => cells[0] === name);
    assert.ok(row('Stalled'), JSON.stringify(shown.rows));
    assert.ok(Number(row('Stalled')[4]) > 0, 'its glitches');
    assert.equal(row('Steady <b>one</b>')[1], 'Playing');
    assert.match(row('Steady <b>one</b>')[3], /^\d+ ms$/);
    assert.equal(row('Producer')[1], 'Not listening');
    assert.equal(shown.markup, 0, 'a name is shown as text');
    const engineLabel = { chromium: 'Chromium', firefox: 'Firefox', webkit: 'Safari (WebKit)' }[engine];
    assert.deepEqual([...new Set(shown.rows.map((cells) => cells[6]))], [engineLabel]);
    // A loaded machine can drop the tool's datagrams too: the figures' form is what is checked.
    assert.match(shown.stream, /^Stream: live, 48 kHz, stereo\. From the producer in the last minute: \d+ lost, \d+ late, jitter \d+\.\d ms$/);
    assert.match(shown.count, /2 listening, 3 here/);
    t.diagnostic(`rows: ${JSON.stringify(shown.rows)}`);

    // Folded and unfolded again at once: the panel goes on showing the room.
    await producer.evaluate(() => {
      const toggle = document.getElementById('room-view-toggle');
      toggle.click();
      setTimeout(() => { window.orraStats.room = null; toggle.click(); }, 30);
    });
    await until(producer, () => window.orraStats.room !== null && document.getElementById('room-view').open, null, { timeout: 5000 });

    for (const page of [producer, steady, stalled]) {
      assert.equal(await page.evaluate(() => window.orraStats.reportsRefused), 0, 'the relay took every report');
    }
  });
}
