// SPDX-License-Identifier: AGPL-3.0-or-later
// What a listener's device and network do to a playing page: the audio
// context suspended, interrupted (as iOS does for a call or Siri) or closed
// under it, a connection that goes silent without closing (a handover
// from Wi-Fi to cellular), the network lost and back, and the page left for
// another and come back to (the back/forward cache). The page must say so,
// never "Playing" while its audio does not run, and come back with at most
// one tap at the live edge.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  engines, sleep, startSilencingProxy, stats, text, toneToBrowser, until, waitForState,
} from './harness.mjs';

const room = 'e2e-devices';

async function playingPage(browser, httpPort) {
  const page = await browser.newPage();
  await page.goto(`http://127.0.0.1:${httpPort}/quelto/${room}`);
  await page.select('#quality', 'original');
  await waitForState(page, 'Live: press Listen');
  await page.click('#listen');
  await waitForState(page, 'Playing');
  await sleep(1500);
  return page;
}

// Each case does something to the page's context and then brings it back;
// tapped: the listener had to press the button to get the audio back.
const contextCases = [
  {
    // A pause from the lock screen or the headphones suspends the context
    // from outside: the listener's pause, which holds until they press Play.
    name: 'a context suspended from outside is the listener\'s pause: it holds, and one press plays at the live edge',
    act: async (page) => {
      await page.evaluate(() => window.orraAudioContext().suspend());
      await waitForState(page, 'Paused', 5000);
      assert.equal(await text(page, '#listen'), 'Play');
      await sleep(3000);
      const paused = await stats(page);
      assert.equal(paused.state, 'Paused', 'the pause holds');
      assert.equal(paused.contextState, 'suspended');
      await page.click('#listen');
    },
    tapped: true,
  },
  {
    // As on iOS: 'interrupted' for the length of a call, resume() held
    // pending meanwhile, then suspended until the listener taps.
    name: 'an interrupted context says so, its button stays pressable, and one tap brings it back at the live edge',
    act: async (page) => {
      await page.evaluate(() => {
        const context = window.orraAudioContext();
        const resume = context.resume.bind(context);
        const suspend = AudioContext.prototype.suspend.bind(context);
        window.orraEndInterruption = () => {
          delete context.state;
          context.resume = resume;
        };
        Object.defineProperty(context, 'state', { configurable: true, get: () => 'interrupted' });
        context.resume = () => new Promise(() => {});
        return suspend();
      });
      await waitForState(page, 'Paused by the device: press Resume', 5000);
      assert.equal(await text(page, '#listen'), 'Resume');
      await page.click('#listen'); // during the call: nothing yet
      await sleep(3000); // the call: the stream goes on meanwhile
      assert.equal(await page.$eval('#listen', (button) => button.disabled), false, 'Resume is not left disabled');
      await page.evaluate(() => window.orraEndInterruption());
      await page.click('#listen');
    },
    tapped: true,
  },
  {
    name: 'a closed context ends the listening, says so, and Listen starts it again',
    act: async (page) => {
      await page.evaluate(() => window.orraAudioContext().close());
      await waitForState(page, 'Live: press Listen', 5000);
      assert.match(await text(page, '#notice'), /The device stopped the audio/);
      assert.equal(await text(page, '#listen'), 'Listen');
      await page.click('#listen');
    },
    tapped: true,
  },
];

for (const engine of engines) {
  test(`the page rides out what the device does to its audio, in ${engine}`, { timeout: 120000 }, async (t) => {
    const { relay, browser } = await toneToBrowser(t, engine, { room });
    for (const { name, act, tapped } of contextCases) {
      await t.test(name, async () => {
        const page = await playingPage(browser, relay.httpPort);
        const before = await stats(page);
        await act(page);
        await waitForState(page, 'Playing', 10000);
        await sleep(1500);
        // Plays on: a new context (WebKit's, slow to start) may still be
        // filling its buffer at a single look, so this waits a while for it.
        await until(page, (n) => window.orraStats.playedFramePosition > n, before.playedFramePosition, { timeout: 5000 });
        const after = await stats(page);
        assert.equal(after.contextState, 'running');
        // The live edge: not the seconds that queued up while the audio was
        // away (the ring holds 2 s, and the interruption lasts 3 s).
        assert.ok(after.delayMs < 1000, `${after.delayMs.toFixed(0)} ms behind the source`);
        if (!tapped) assert.equal(after.contexts, before.contexts, 'the same context');
        await page.close();
      });
    }
  });

  test(`a connection that goes silent without closing is made again within seconds, in ${engine}`, { timeout: 60000 }, async (t) => {
    const { relay, browser } = await toneToBrowser(t, engine, { room });
    const proxy = await startSilencingProxy(relay.httpPort);
    t.after(() => proxy.close());
    const page = await playingPage(browser, proxy.port);
    const failedAt = Date.now();
    proxy.fail();
    await waitForState(page, 'Reconnecting', 5000);
    t.diagnostic(`"Reconnecting" ${Date.now() - failedAt} ms after the connection went silent`);
    await waitForState(page, 'Playing', 15000);
    assert.equal((await stats(page)).deadConnections, 1);
  });

  test(`a page gets no audio before Listen or after Stop, and notices a dead connection while stopped, in ${engine}`, { timeout: 60000 }, async (t) => {
    const { relay, browser } = await toneToBrowser(t, engine, { room });
    const proxy = await startSilencingProxy(relay.httpPort);
    t.after(() => proxy.close());
    const bytesPerSecond = async (ms) => {
      const before = proxy.received();
      await sleep(ms);
      return ((proxy.received() - before) * 1000) / ms;
    };
    const page = await browser.newPage();
    await page.goto(`http://127.0.0.1:${proxy.port}/quelto/${room}`);
    await page.select('#quality', 'original');
    await waitForState(page, 'Live: press Listen');
    const beforeListen = await bytesPerSecond(4000);
    await page.click('#listen');
    await waitForState(page, 'Playing');
    const listening = await bytesPerSecond(1000);
    await page.click('#listen');
    await waitForState(page, 'Live: press Listen');
    await sleep(500); // what was on its way
    const afterStop = await bytesPerSecond(4000);
    t.diagnostic(`reaching the page: ${beforeListen.toFixed(0)} B/s before Listen, ${listening.toFixed(0)} listening, ${afterStop.toFixed(0)} after Stop`);
    assert.ok(beforeListen < 5000 && afterStop < 5000, 'no audio while not listening');
    assert.ok(listening > 100000, 'the original while listening');

    const failedAt = Date.now();
    proxy.fail();
    await until(page, () => window.orraStats.deadConnections >= 1, null, { timeout: 6000 });
    t.diagnostic(`a dead connection noticed ${Date.now() - failedAt} ms after it went silent, while stopped`);
    await until(page, () => window.orraStats.connected, null, { timeout: 5000 });
  });

  test(`when the network comes back the page reconnects at once, not after its backoff, in ${engine}`, { timeout: 60000 }, async (t) => {
    const { relay, browser } = await toneToBrowser(t, engine, { room });
    const proxy = await startSilencingProxy(relay.httpPort);
    t.after(() => proxy.close());
    const page = await playingPage(browser, proxy.port);
    const before = (await stats(page)).reconnects;
    proxy.refuse(true);
    // Four attempts failed: the next waits 4 s or more.
    await until(page, (n) => window.orraStats.reconnects >= n + 4, before, { timeout: 20000 });
    proxy.refuse(false);
    const backAt = Date.now();
    await page.evaluate(() => { window.dispatchEvent(new Event('online')); });
    await until(page, () => window.orraStats.connected, null, { timeout: 3000 });
    t.diagnostic(`connected ${Date.now() - backAt} ms after the online event`);
    await waitForState(page, 'Playing', 10000);
  });

  test(`a page left for another and come back to is live again and plays from Listen, in ${engine}`, { timeout: 60000 }, async (t) => {
    const { relay, browser } = await toneToBrowser(t, engine, { room });
    const page = await playingPage(browser, relay.httpPort);
    await page.evaluate(() => { window.orraLeftFrom = true; });
    await page.goto(`http://127.0.0.1:${relay.httpPort}/quelto/elsewhere`);
    await sleep(1000);
    await page.goBack();
    // Chromium and WebKit keep the page in their back/forward cache (its
    // script state too); Firefox loads it afresh. Either way it gave its
    // audio up and must not claim to play.
    const restored = await page.evaluate(() => window.orraLeftFrom === true);
    t.diagnostic(restored ? 'restored from the back/forward cache' : 'loaded afresh');
    assert.notEqual((await stats(page)).state, 'Playing');
    await waitForState(page, 'Live: press Listen', 10000);
    const packets = (await stats(page)).packets;
    await page.click('#listen');
    await waitForState(page, 'Playing', 10000);
    await until(page, (n) => window.orraStats.packets > n + 100, packets);
  });
}

// What the browser says of itself, faked before the page's own scripts run
// (WebDriver classic cannot, so not in WebKit).
const browserFacts = [
  {
    // Safari before 18.4 has no outputLatency: the delay says it leaves the device out.
    name: 'without outputLatency the delay figure says "+ device"',
    fake: () => { delete AudioContext.prototype.outputLatency; delete BaseAudioContext.prototype.outputLatency; },
    check: async (page) => {
      await until(page, () => /\+ device$/.test(document.getElementById('delay').textContent), null, { timeout: 15000 });
    },
  },
  {
    name: 'where the listener saves data Auto starts on High',
    fake: () => Object.defineProperty(navigator, 'connection', { value: { saveData: true, addEventListener() {} } }),
    check: async (page) => {
      await until(page, () => window.orraStats.tier === 'high', null, { timeout: 15000 });
      assert.equal((await stats(page)).quality, 'auto');
    },
  },
  {
    name: 'on a phone Auto starts on High, and stays there',
    fake: () => Object.defineProperty(navigator, 'userAgentData', { value: { mobile: true, brands: [], platform: 'Android' } }),
    check: async (page) => {
      await until(page, () => window.orraStats.tier === 'high', null, { timeout: 15000 });
      assert.equal((await stats(page)).quality, 'auto');
    },
  },
  {
    // Safari 16.4+: 'auto' plays Web Audio as ambient sound, which the ring/silent switch mutes.
    name: 'the audio session is set to playback, so a phone\'s silent switch does not mute the stream',
    fake: () => Object.defineProperty(navigator, 'audioSession', { value: { type: 'auto' } }),
    check: async (page) => {
      assert.equal(await page.evaluate(() => navigator.audioSession.type), 'playback');
    },
  },
  {
    name: 'the lock screen shows the room, and whether it plays',
    fake: null,
    check: async (page) => {
      const session = await page.evaluate(() => ({ title: navigator.mediaSession?.metadata?.title, state: navigator.mediaSession?.playbackState }));
      assert.deepEqual(session, { title: `Room ${room}`, state: 'playing' });
    },
  },
];

for (const engine of engines) {
  const skip = engine === 'webkit' && 'WebDriver classic cannot run a script before the page\'s own';
  test(`the page reads what the browser says of itself, in ${engine}`, { skip, timeout: 90000 }, async (t) => {
    const { relay, browser } = await toneToBrowser(t, engine, { room });
    for (const { name, fake, check } of browserFacts) {
      await t.test(name, async () => {
        const page = await (await browser.createBrowserContext()).newPage();
        if (fake) await page.evaluateOnNewDocument(fake);
        await page.goto(`http://127.0.0.1:${relay.httpPort}/quelto/${room}`);
        await waitForState(page, 'Live: press Listen');
        await page.click('#listen');
        await waitForState(page, 'Playing');
        await check(page);
        await page.close();
      });
    }
  });
}
