// SPDX-License-Identifier: AGPL-3.0-or-later
// Capture-to-playout latency on loopback, over several fresh rounds: the
// engine (orra-quelto-stream) feeds a tone to a relay, each browser engine
// plays the listener page, and the page reports which frame its worklet
// renders when.
// Usage: node bench/listener-latency.mjs [rounds] (needs the build and
// tests/e2e's npm packages, which scripts/bench provides).
import {
  engines, latency, launchBrowser, listen, median, sample, startRelay, startStream, stopAll,
} from '../tests/e2e/harness.mjs';

const rounds = Number(process.argv[2] ?? 3);

for (const engine of engines) {
  // This build on each tier and, with ORRA_BASELINE_RELAY, a baseline relay
  // build (which serves its own page), measured round by round in the same run.
  const variants = [
    { name: 'this page, original', quality: 'original', results: [] },
    { name: 'this page, High (Opus 256 kb/s)', quality: 'high', results: [] },
    { name: 'this page, Data saver (Opus 96 kb/s)', quality: 'low', results: [] },
  ];
  if (process.env.ORRA_BASELINE_RELAY) variants.push({ name: 'baseline', binary: process.env.ORRA_BASELINE_RELAY, results: [] });

  const browser = await launchBrowser(engine);
  console.log(`${await browser.version()}:`);
  try {
    for (let round = 0; round < rounds; round++) {
      for (const variant of variants) {
        const room = `latency-${round}`;
        const relay = await startRelay(0, 0, variant.binary);
        const stream = await startStream({ room, udpPort: relay.udpPort });
        const { page, firstAudioMs } = await listen(browser, relay.httpPort, room, variant.quality);
        const early = await sample(page, 2000);
        const before = early.at(-1);
        const samples = await sample(page, 5000);
        const settled = latency(samples, stream);
        // When the worklet's latency first came within 2 ms of where it settled.
        const fedAt = (position) => stream.startEpochMs + (position / stream.rate) * 1000;
        const atTarget = early.findIndex((s) => s.playedFramePosition >= 0
          && s.playedAtEpochMs - fedAt(s.playedFramePosition) - settled.toWorklet < 2);
        variant.results.push({
          ...settled,
          firstAudioMs,
          atTargetMs: atTarget >= 0 ? firstAudioMs + atTarget * 100 : Infinity,
          startUnderruns: before.underruns,
          underruns: samples.at(-1).underruns - before.underruns,
        });
        await page.close();
        await stopAll();
      }
    }
  } finally {
    await browser.close();
    await stopAll();
  }

  const row = (r) => `${r.toPage.toFixed(1).padStart(6)} ${r.toWorklet.toFixed(1).padStart(8)} ${r.targetMs.toFixed(1).padStart(7)} `
    + `${r.withOutput.toFixed(1).padStart(8)} ${String(r.firstAudioMs).padStart(6)} ${String(r.atTargetMs).padStart(7)} `
    + `${String(r.startUnderruns).padStart(5)} ${String(r.underruns).padStart(5)}`;
  console.log('capture to playout on loopback, 48 kHz, ms (median of 5 s of reports per round, after 2 s):');
  for (const variant of variants) {
    const { results } = variant;
    console.log(`${variant.name}:`);
    console.log(' round to page  worklet  target  +output  first  settled  underruns in the first 2 s, later');
    results.forEach((r, i) => console.log(`${String(i + 1).padStart(6)} ${row(r)}`));
    variant.toWorklet = median(results.map((r) => r.toWorklet));
    const toPage = median(results.map((r) => r.toPage));
    console.log(`  median to the worklet ${variant.toWorklet.toFixed(1)} ms, ${(variant.toWorklet - toPage).toFixed(1)} ms of it `
      + `between arrival at the page and playout; first audio ${median(results.map((r) => r.firstAudioMs))} ms after Listen `
      + `(median); the browser reports ${results[0].outputLatencyMs.toFixed(1)} ms of output latency on top`);
  }
  for (const variant of variants.slice(1, 3)) {
    console.log(`${variant.name}: ${(variant.toWorklet - variants[0].toWorklet).toFixed(1)} ms more than the original to the worklet, same run`);
  }
  const baseline = variants.find((v) => v.binary);
  if (baseline) {
    console.log(`this page against the baseline, same run: ${(variants[0].toWorklet / baseline.toWorklet).toFixed(2)}x the latency to the worklet`);
  }
}
