// SPDX-License-Identifier: AGPL-3.0-or-later
// End to end on loopback: the plug-in's engine (orra-quelto-stream) sends a
// 440 Hz tone to the relay, and each browser engine plays the listener page.
// What the page's audio worklet actually played is checked, then the source
// and the relay are stopped and started again under the page's feet.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { resolve } from 'node:path';
import {
  buildDir, chooseQuality, engines, latency, launchBrowser, median, sample, sleep, startRelay, startStream, stats, stop,
  stopAll, text, toneToBrowser, until, waitForState,
} from './harness.mjs';

const outputDir = resolve(buildDir, 'e2e');
const room = 'e2e-tone';
const amplitude = 0.5;
// The tone's own largest sample-to-sample step at 48 kHz; a cut or a jump
// the source did not make shows as a step well beyond it.
const ownStep = amplitude * 2 * Math.sin((Math.PI * 440) / 48000);

// Freezes the source for a while: the engine then catches up at once, so
// the player sees a gap followed by a burst and must conceal, then come back
// at its target delay rather than carry the burst.
async function stallSource(child, ms) {
  child.kill('SIGSTOP');
  await new Promise((resolve) => { setTimeout(resolve, ms); });
  child.kill('SIGCONT');
}

// Keeps the page's main thread busy; the stream is received on a worker of
// its own, so the player must not notice.
const blockMainThread = (page, ms) => page.evaluate((forMs) => {
  const end = performance.now() + forMs;
  while (performance.now() < end) { /* busy */ }
}, ms);

for (const engine of engines) {
  test(`a listener hears the stream, and the page rides out source and relay restarts, in ${engine}`, { timeout: 180000 }, async (t) => {
    mkdirSync(outputDir, { recursive: true });
    let relay = await startRelay();
    let stream = await startStream({ room, udpPort: relay.udpPort, amplitude });

    const browser = await launchBrowser(engine);
    t.after(async () => {
      await browser.close();
      await stopAll();
    });

    const page = await browser.newPage();
    await page.setViewport({ width: 420, height: 820 });
    const pageErrors = [];
    // Firefox reports each refused WebSocket connection as an error of the
    // page's; while the relay is away (below) those are expected.
    const refusedWhileAway = /establish a connection to the server at ws:/;
    page.on('pageerror', (error) => { if (!refusedWhileAway.test(error.message)) pageErrors.push(error.message); });
    await page.goto(`http://127.0.0.1:${relay.httpPort}/quelto/${room}`);
    // The original stream throughout: on a loaded machine Auto may move to an
    // Opus tier, where restarts and losses are the encoder's, not these checks'.
    await chooseQuality(page, 'original');

    await t.test('the page finds the live stream and plays it after Listen', async () => {
      await waitForState(page, 'Live: press Listen');
      assert.equal(await text(page, '#room-code'), room);
      assert.equal(await text(page, '#level'), '-inf dB', 'no meter before anything plays');
      assert.equal(await text(page, '#volume-value'), '100% (0.0 dB)', 'what was sent, at full level');
      await page.click('#listen');
      await waitForState(page, 'Playing');
      await until(page, () => window.orraStats.playedFramePosition >= 0);
      // WebKitGTK says it is isolated but has no SharedArrayBuffer.
      assert.equal((await stats(page)).sharedMemory, engine !== 'webkit', 'the page shares its ring with the worklet where it can');
    });

    await t.test('the worklet plays the 440 Hz tone at the sent level for 20 s without a click, through a busy page and a stalled source', async () => {
      await sleep(5000); // let the delay settle on what it measures
      await page.evaluate(() => { window.orraStats.largestStep = 0; });
      const before = await stats(page);
      const steady = await sample(page, 4000);
      const beforeBlock = await stats(page);
      await blockMainThread(page, 300);
      await sleep(300); // for the worklet's reports queued meanwhile
      const unblocked = await stats(page);
      steady.push(...await sample(page, 4000));
      const beforeStall = await stats(page);
      await stallSource(stream.child, 200);
      const afterStall = await sample(page, 13000);
      const samples = [...steady, ...afterStall];
      const after = samples.at(-1);
      // Two seconds on, once the stream is back (its backlog has arrived).
      const settledIndex = afterStall.findIndex((s, i) => i >= 20 && s.playing);
      const settled = afterStall[settledIndex] ?? after;

      // The latency figure is reported here and measured properly by
      // bench/listener-latency.mjs; timings are not asserted in tests.
      const figures = latency(steady, stream);
      const report = `capture-to-playout on loopback: ${figures.toWorklet.toFixed(1)} ms to the worklet's output, `
        + `${figures.withOutput.toFixed(1)} ms with the browser's reported output latency (${figures.outputLatencyMs.toFixed(1)} ms); `
        + `target ${figures.targetMs.toFixed(1)} ms, buffered ${figures.bufferedMs.toFixed(1)} ms (before the forced stall)`;
      t.diagnostic(report);
      t.diagnostic(`underruns ${after.underruns}, holds for the device ${after.deviceHolds}, trims ${after.trims}, grows ${after.grows}, jitter ${after.jitterMs.toFixed(1)} ms, `
        + `delay shown ${after.delayMs.toFixed(1)} ms, audio contexts ${after.contexts}`);
      const frequency = median(samples.map((s) => s.frequency));
      const rms = median(samples.map((s) => s.rms));
      assert.ok(Math.abs(frequency - 440) < 10, `frequency ${frequency}`);
      assert.ok(Math.abs(rms - amplitude / Math.SQRT2) < 0.05, `rms ${rms}`);
      assert.equal(beforeBlock.underruns, before.underruns, 'no underrun in steady play');
      // Firefox hands a worker's WebSocket messages over on the page's main
      // thread, and WebKit's busy main thread holds the stream back too: the
      // playout conceals the gap there (the step check below holds for it).
      if (engine === 'chromium') assert.equal(unblocked.underruns, beforeBlock.underruns, 'a busy page does not reach the audio');
      // The stall adds nothing to the delay, not its 200 ms: within a little
      // of a target it had since the stall, or of where the delay stood
      // before it. The delay grows to a target at once but comes down to it
      // by stretching, a second after: a target that has just come down (the
      // busy page's spike forgotten: in WebKit by 150 ms at once) or
      // wavered (by 25 ms, at WebKit's 340 ms) still holds it up.
      const targetsSince = afterStall.slice(0, settledIndex + 1).map((s) => s.targetMs);
      const aimedAt = Math.max(...targetsSince, beforeStall.targetMs, beforeStall.playoutDelayMs);
      assert.ok(settled.playoutDelayMs <= aimedAt + 25,
        `the backlog after the stall is not carried: delay ${settled.playoutDelayMs.toFixed(1)} ms, target ${settled.targetMs.toFixed(1)} ms `
        + `(at most ${Math.max(...targetsSince).toFixed(1)} ms since the stall); before it, delay ${beforeStall.playoutDelayMs.toFixed(1)} ms, `
        + `target ${beforeStall.targetMs.toFixed(1)} ms`);
      assert.ok(after.largestStep < 1.5 * ownStep,
        `largest step ${after.largestStep.toFixed(4)}, the tone's own ${ownStep.toFixed(4)}`);
      assert.equal(after.lost, 0, 'no packet lost on loopback');
      // Playing still, or again at once: a hold for WebKit's device (1 to 5
      // a run, each some 50 to 100 ms) says "Buffering" while it lasts.
      await waitForState(page, 'Playing', 1000);

      writeFileSync(resolve(outputDir, `latency-${engine}.txt`), `${report}\n`);

      await page.screenshot({ path: resolve(outputDir, `listener-page-${engine}.png`) });
    });

    await t.test('when the source stops the page says so at once, and plays again when it returns', async () => {
      const stoppedAt = Date.now();
      await stop(stream.child);
      await waitForState(page, 'Source stopped', 2000);
      const took = Date.now() - stoppedAt;
      assert.ok(took <= 300, `"Source stopped" after ${took} ms`);
      // What was buffered plays out: up to the playout's delay, which a stall
      // (the one above) holds up for a while.
      await until(page, () => !window.orraStats.playing, null, { timeout: 1000 });
      stream = await startStream({ room, udpPort: relay.udpPort, amplitude });
      await waitForState(page, 'Playing');
      assert.equal(await text(page, '#notice'), 'The stream restarted');
      await sleep(1500);
      const frequency = median((await sample(page, 1500)).map((s) => s.frequency));
      assert.ok(Math.abs(frequency - 440) < 10, `frequency ${frequency}`);
    });

    await t.test('when the relay goes away the page reconnects to its successor', async () => {
      const { udpPort, httpPort } = relay;
      await stop(relay.child);
      await waitForState(page, 'Reconnecting');
      relay = await startRelay(udpPort, httpPort);
      await waitForState(page, 'Playing', 30000);
      // The worker reports its counts on its own beat, which may come just after "Playing".
      const counted = await until(page, () => window.orraStats.lost > 0, null, { timeout: 5000 })
        .then(() => true, () => false);
      assert.ok(counted, 'the packets sent while the relay was away count as lost');
    });

    await t.test('a change of the source\'s rate plays on in the same audio context', async () => {
      const { contexts } = await stats(page);
      await stop(stream.child);
      stream = await startStream({ room, udpPort: relay.udpPort, rate: 96000, amplitude });
      await until(page, () => window.orraStats.notice === 'The stream restarted at 96 kHz', null, { timeout: 20000 });
      await until(page, () => window.orraStats.sampleRate === 96000 && window.orraStats.state === 'Playing', null, { timeout: 20000 });
      await sleep(2000);
      assert.equal((await stats(page)).contexts, contexts, 'no new audio context');
      const frequency = median((await sample(page, 1500)).map((s) => s.frequency));
      assert.ok(Math.abs(frequency - 440) < 10, `frequency at 96 kHz ${frequency}`);
    });

    await t.test('a room nobody streams to says so', async () => {
      const empty = await browser.newPage();
      await empty.goto(`http://127.0.0.1:${relay.httpPort}/quelto/nobody-here`);
      await waitForState(empty, 'Waiting for the stream');
      await empty.close();
    });

    assert.deepEqual(pageErrors, []);
  });
}

// A page without shared memory has its worker post the frames to the worklet
// instead: one that is not cross-origin isolated (embedded, or behind a proxy
// that drops the headers), or isolated in a browser without SharedArrayBuffer
// (WebKitGTK, which is so on every page: its other tests play this way too).
const withoutSharedMemory = [
  { name: 'not cross-origin isolated', fake: () => Object.defineProperty(self, 'crossOriginIsolated', { value: false }) },
  { name: 'isolated, without SharedArrayBuffer', fake: () => { delete self.SharedArrayBuffer; } },
];
for (const engine of engines) {
  // WebDriver classic cannot run a script before the page's own; WebKit needs no fake.
  const cases = engine === 'webkit' ? [{ name: 'WebKit, which has no SharedArrayBuffer', fake: null }] : withoutSharedMemory;
  for (const { name, fake } of cases) {
    test(`without shared memory (${name}) the worker posts the frames and the tone plays without a click, in ${engine}`, { timeout: 60000 }, async (t) => {
      const { relay, browser } = await toneToBrowser(t, engine, { room, amplitude });
      const page = await browser.newPage();
      if (fake) await page.evaluateOnNewDocument(fake);
      await page.goto(`http://127.0.0.1:${relay.httpPort}/quelto/${room}`);
      await chooseQuality(page, 'original');
      await waitForState(page, 'Live: press Listen');
      await page.click('#listen');
      await waitForState(page, 'Playing');
      assert.equal((await stats(page)).sharedMemory, false);
      // WebKit's first seconds here bring lateness spikes (its page's start
      // under Xvfb): measured once the playout's starting 10 s are over.
      await sleep(engine === 'webkit' ? 10000 : 3000);
      await page.evaluate(() => { window.orraStats.largestStep = 0; });
      const before = await stats(page);
      const samples = await sample(page, 5000);
      const after = samples.at(-1);
      t.diagnostic(`underruns ${after.underruns - before.underruns}, target ${after.targetMs.toFixed(1)} ms`);
      assert.ok(Math.abs(median(samples.map((s) => s.frequency)) - 440) < 10);
      assert.ok(Math.abs(median(samples.map((s) => s.rms)) - amplitude / Math.SQRT2) < 0.05);
      // WebKit serves its worker's WebSocket through the page's main thread,
      // whose stalls under Xvfb (the target reaches 150 ms) can still cost an
      // underrun here: concealed, never a click (the step check holds).
      if (engine !== 'webkit') assert.equal(after.underruns, before.underruns, 'no underrun');
      assert.ok(after.largestStep < 1.5 * ownStep, `largest step ${after.largestStep.toFixed(4)}, the tone's own ${ownStep.toFixed(4)}`);
      assert.ok(after.playedFramePosition > before.playedFramePosition);
    });
  }
}
