// SPDX-License-Identifier: AGPL-3.0-or-later
// The listener tiers end to end: the engine sends a 440 Hz tone, the relay
// serves it as the original and as Opus, and each browser engine plays each
// tier, switches between them mid-stream, and decodes with the WebAssembly
// decoder when the browser has no AudioDecoder.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  chooseQuality, engines, median, sample, sleep, startStream, stats, text, toneToBrowser, until, value, waitForState,
} from './harness.mjs';

const room = 'e2e-tiers';
const amplitude = 0.5;
const ownStep = amplitude * 2 * Math.sin((Math.PI * 440) / 48000);
const sentRms = amplitude / Math.SQRT2;

// The tone as the worklet played it over a few seconds: frequency and level.
async function heard(page, ms = 3000) {
  const samples = await sample(page, ms);
  return { frequency: median(samples.map((s) => s.frequency)), rms: median(samples.map((s) => s.rms)), last: samples.at(-1) };
}

function assertTone({ frequency, rms }, what) {
  assert.ok(Math.abs(frequency - 440) < 10, `${what}: frequency ${frequency}`);
  const db = 20 * Math.log10(rms / sentRms);
  assert.ok(Math.abs(db) < 0.5, `${what}: level ${db.toFixed(2)} dB from the sent`);
}

for (const engine of engines) {
  test(`each tier plays the tone, switches mid-stream without a gap, and decodes without WebCodecs, in ${engine}`, { timeout: 180000 }, async (t) => {
    const { relay, browser } = await toneToBrowser(t, engine, { room, amplitude });

    const profile = await browser.createBrowserContext(); // one profile for all pages: its storage too
    const page = await profile.newPage();
    const pageErrors = [];
    page.on('pageerror', (error) => pageErrors.push(error.message));
    await page.goto(`http://127.0.0.1:${relay.httpPort}/quelto/${room}`);
    await waitForState(page, 'Live: press Listen');

    await t.test('the quality control offers the tiers with their bitrates', async () => {
      const options = await page.$$eval('#quality option', (all) => all.map((o) => o.textContent));
      assert.deepEqual(options, ['Auto', 'Original (3.1 Mb/s)', 'High (256 kb/s)', 'Data saver (96 kb/s)']);
      assert.equal(await value(page, '#quality'), 'auto');
    });

    await t.test('each tier plays 440 Hz at the sent level', async () => {
      await page.click('#listen');
      await waitForState(page, 'Playing');
      await sleep(2000);
      for (const tier of ['original', 'high', 'low']) {
        await chooseQuality(page, tier);
        await sleep(1500);
        const result = await heard(page);
        assertTone(result, tier);
        assert.equal(result.last.decoder === 'webcodecs' || tier === 'original', true, `decoder ${result.last.decoder}`);
        const shown = await text(page, '#quality-value');
        assert.match(shown, { original: /^Original · 3\.1 Mb\/s$/, high: /^High · 256 kb\/s, WebCodecs$/, low: /^Data saver · 96 kb\/s, WebCodecs$/ }[tier]);
      }
    });

    // The page plays every tier at its audio context's one rate: the
    // original is resampled from the source's rate, Opus from 48 kHz.
    for (const rate of [48000, 44100, 96000]) {
      await t.test(`switching tiers mid-stream leaves no gap and no click, from a source at ${rate / 1000} kHz`, async () => {
        // On a page of its own: about 30 s into every page Chromium's renderer
        // pauses for 40-60 ms (the playout conceals that gap, see listener.test),
        // which is not what this test is about. The first page stops playing, so
        // that one page's audio has the machine.
        if ((await stats(page)).listening) {
          await page.click('#listen');
          await waitForState(page, 'Live: press Listen');
        }
        const roomAtRate = rate === 48000 ? room : `${room}-${rate}`;
        if (rate !== 48000) await startStream({ room: roomAtRate, udpPort: relay.udpPort, rate, amplitude });
        const switching = await profile.newPage();
        switching.on('pageerror', (error) => pageErrors.push(error.message));
        await switching.goto(`http://127.0.0.1:${relay.httpPort}/quelto/${roomAtRate}`);
        await chooseQuality(switching, 'original');
        await waitForState(switching, 'Live: press Listen');
        await switching.click('#listen');
        await waitForState(switching, 'Playing');
        // Past the device's start: what the playout measured then is forgotten.
        await until(switching, () => window.orraStats.settled, null, { timeout: 5000 });
        await switching.evaluate(() => { window.orraStats.largestStep = 0; });
        const before = await stats(switching);
        const trace = [];
        for (const tier of ['high', 'original', 'low', 'high', 'original', 'low']) {
          await chooseQuality(switching, tier);
          await sleep(2500);
          const now = await stats(switching);
          trace.push(`${tier}: underruns ${now.underruns}, target ${now.targetMs.toFixed(1)} ms, step ${now.largestStep.toFixed(3)}`);
        }
        const after = await stats(switching);
        t.diagnostic(trace.join('; '));
        assert.equal(after.sampleRate, rate);
        assert.equal(after.contexts, 1, 'one audio context throughout');
        // WebKitGTK's WebCodecs Opus decoder (a GStreamer pipeline) holds frames
        // back 30 to 50 ms at each new codec stream here: the measured spread
        // rises by that much at every switch to an Opus tier, never at one to
        // the original. Its underruns are that lateness, concealed without a
        // click (the step check below holds), not the join.
        // From the resampled rates, one lateness spike in a run has cost one
        // underrun (Firefox, 44.1 kHz, once in three full runs): concealed,
        // and never a click (the step check below holds).
        const allowed = rate === 48000 ? 0 : 1;
        if (engine !== 'webkit') {
          assert.ok(after.underruns - before.underruns <= allowed, `underruns across six switches (${trace.join('; ')})`);
        }
        assert.equal(after.lost, before.lost, 'nothing lost across the switches');
        assert.ok(after.largestStep < 1.5 * ownStep, `largest step ${after.largestStep.toFixed(4)}, the tone's own ${ownStep.toFixed(4)}`);
        assert.equal(after.state, 'Playing');
        await switching.close();
      });
    }

    await t.test('the choice is remembered across visits', async () => {
      await chooseQuality(page, 'low');
      const again = await profile.newPage();
      await again.goto(`http://127.0.0.1:${relay.httpPort}/quelto/${room}`);
      await until(again, () => window.orraStats.tier === 'low');
      assert.equal(await value(again, '#quality'), 'low');
      await again.close();
    });

    // puppeteer cannot evaluate in Firefox's workers over WebDriver BiDi (no
    // such realm), nor can WebDriver classic reach WebKit's.
    const workersOutOfReach = { firefox: 'Firefox workers are out of reach over BiDi', webkit: 'WebKit workers are out of reach over WebDriver' }[engine];
    await t.test('without AudioDecoder the page decodes with the WebAssembly decoder the relay serves', { skip: workersOutOfReach }, async () => {
      const plain = await browser.newPage();
      const workerReady = new Promise((resolve) => { plain.once('workercreated', resolve); });
      await plain.goto(`http://127.0.0.1:${relay.httpPort}/quelto/${room}`);
      await chooseQuality(plain, 'original');
      const worker = await workerReady;
      assert.equal(await worker.evaluate(() => { delete self.AudioDecoder; return typeof AudioDecoder; }), 'undefined');
      await waitForState(plain, 'Live: press Listen');
      await plain.click('#listen');
      await waitForState(plain, 'Playing');
      await plain.select('#quality', 'low');
      await until(plain, () => window.orraStats.tier === 'low' && window.orraStats.decoder === 'wasm');
      await sleep(1500);
      assertTone(await heard(plain), 'low through WebAssembly');
      assert.equal(await text(plain, '#quality-value'), 'Data saver · 96 kb/s, WebAssembly');
      await plain.close();
    });

    // As in older Safari without WebCodecs Opus, with WebAssembly off (iOS
    // Lockdown Mode): the listener is told, keeps the original, and is
    // offered only what can play.
    await t.test('without any Opus decoder the page says so, plays the original and offers only it', { skip: workersOutOfReach }, async () => {
      // A profile of its own: nothing remembered makes a decoder before the fake.
      const plain = await (await browser.createBrowserContext()).newPage();
      const workerReady = new Promise((resolve) => { plain.once('workercreated', resolve); });
      await plain.goto(`http://127.0.0.1:${relay.httpPort}/quelto/${room}`);
      await chooseQuality(plain, 'original');
      const worker = await workerReady;
      // No WebCodecs, and a WebAssembly decoder that cannot be made, as
      // where WebAssembly is off.
      await worker.evaluate(() => {
        delete self.AudioDecoder;
        const refused = class { constructor() { throw new Error('WebAssembly is off'); } };
        Object.defineProperty(self, 'opus-decoder', { value: { OpusDecoder: refused }, writable: false });
      });
      await waitForState(plain, 'Live: press Listen');
      await plain.click('#listen');
      await waitForState(plain, 'Playing');
      await plain.select('#quality', 'low');
      await until(plain, () => window.orraStats.opusPlayable === false);
      await until(plain, () => /cannot decode the compressed qualities/.test(window.orraStats.notice));
      const offered = await plain.$$eval('#quality option', (all) => all.filter((o) => !o.disabled).map((o) => o.value));
      assert.deepEqual(offered, ['auto', 'original']);
      assert.equal(await value(plain, '#quality'), 'auto');
      await sleep(1500);
      const result = await heard(plain);
      assertTone(result, 'the original, kept');
      assert.equal(result.last.tier, 'original');
      assert.equal(result.last.state, 'Playing');
      await plain.close();
    });

    assert.deepEqual(pageErrors, []);
  });
}
