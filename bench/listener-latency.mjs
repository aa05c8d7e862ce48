// Capture-to-playout latency on loopback, over several fresh rounds: the
// engine (orra-quelto-stream) feeds a tone to a relay, Chromium plays the
// listener page, and the page reports which frame its worklet renders when.
// Usage: node bench/listener-latency.mjs [rounds] (needs the build and
// tests/e2e's npm packages, which scripts/bench provides).
import {
  latency, launchChromium, listen, median, sample, startRelay, startStream, stats, stopAll,
} from '../tests/e2e/harness.mjs';

const rounds = Number(process.argv[2] ?? 3);
const targetMs = 50;
const results = [];

const browser = await launchChromium();
try {
  for (let round = 0; round < rounds; round++) {
    const room = `latency-${round}`;
    const relay = await startRelay();
    const stream = await startStream({ room, udpPort: relay.udpPort });
    const page = await listen(browser, relay.httpPort, room);
    await page.waitForTimeout(2000); // let the jitter buffer settle
    const before = await stats(page);
    const samples = await sample(page, 5000);
    results.push({ ...latency(samples, stream), startUnderruns: before.underruns, underruns: samples.at(-1).underruns - before.underruns });
    await page.close();
    await stopAll();
  }
} finally {
  await browser.close();
  await stopAll();
}

const row = (r) => `${r.toPage.toFixed(1).padStart(6)} ${r.toWorklet.toFixed(1).padStart(8)} ${r.targetMs.toFixed(1).padStart(7)} `
  + `${r.withOutput.toFixed(1).padStart(8)} ${String(r.startUnderruns).padStart(5)} ${String(r.underruns).padStart(5)}`;
console.log('capture to playout on loopback, 48 kHz, ms (median of 5 s of reports per round):');
console.log(' round to page  worklet  target  +output  underruns at start, later');
results.forEach((r, i) => console.log(`${String(i + 1).padStart(6)} ${row(r)}`));
const toWorklet = median(results.map((r) => r.toWorklet));
const toPage = median(results.map((r) => r.toPage));
console.log(`median to the worklet ${toWorklet.toFixed(1)} ms: ${(toWorklet / targetMs).toFixed(2)}x the ${targetMs} ms target, `
  + `${(toWorklet - toPage).toFixed(1)} ms of it between arrival at the page and playout`);
console.log(`browser output latency reported on top: ${results[0].outputLatencyMs.toFixed(1)} ms`);
