// SPDX-License-Identifier: AGPL-3.0-or-later
// Where a note lands against what the listener heard, measured at the sink,
// in Debian's Chromium, Firefox ESR and WebKitGTK. The streamer plays a click
// every 500 ms (a click's onset is at a stream frame that is a multiple of
// 24000); the browser plays into a PulseAudio null sink of our own and parec
// records its monitor. A listener starts a note ten times; each time the
// page holds the stream frame it takes to be at the listener's ear, and the
// moment of the keystroke is stamped in the page. The frame truly at the
// sink then is the last click's frame plus the time since that click came
// out of the sink. The difference is the note's error.
// Usage: node bench/note-position.mjs [notes]; ORRA_BROWSERS picks the browsers.
import { listen, median, sleep, startRelay, startStream, stopAll } from '../tests/e2e/harness.mjs';
import { atTheSink, clickEveryMs, onsets, rate, record } from './sink.mjs';

const notes = Number(process.argv[2] ?? 10);
const framesPerClick = (rate * clickEveryMs) / 1000;
const framesPerPacket = 256;

// One note begun: the frame the page held, and when (wall clock, in the page).
async function beginNote(page) {
  await page.evaluate(() => {
    window.benchTypedAt = null;
    document.getElementById('note-text').addEventListener('input', () => {
      window.benchTypedAt ??= performance.timeOrigin + performance.now();
    }, { once: true });
  });
  await page.type('#note-text', 'x');
  const begun = await page.evaluate(() => ({ at: window.benchTypedAt, frame: window.orraNotes.held()?.frame ?? null }));
  // Emptied, the field lets go of the frame: the next keystroke holds anew.
  await page.evaluate(() => {
    const field = document.getElementById('note-text');
    field.value = '';
    field.dispatchEvent(new Event('input', { bubbles: true }));
  });
  return begun;
}

// The stream frame at the sink at a wall-clock time: the last click out of
// the sink before it, taken to be the multiple of framesPerClick nearest to
// what the page estimated, plus the time since.
function errorAgainstSink(begun, clickTimes) {
  const last = clickTimes.filter((t) => t <= begun.at).at(-1);
  if (last === undefined || begun.at - last > clickEveryMs || begun.frame === null) return null;
  const sinceClick = ((begun.at - last) / 1000) * rate;
  const clickFrame = Math.round((begun.frame - sinceClick) / framesPerClick) * framesPerClick;
  return begun.frame - (clickFrame + sinceClick);
}

async function noteRound(browser, pulse, wav) {
  const relay = await startRelay();
  await startStream({ room: 'notes', udpPort: relay.udpPort, wav });
  const { page } = await listen(browser, relay.httpPort, 'notes', 'original');
  await sleep(12000); // past the start, as the sink latency benchmark waits
  const recorder = record(pulse.server);
  await sleep(600);
  const begun = [];
  for (let i = 0; i < notes; i++) {
    begun.push(await beginNote(page));
    await sleep(700 + 37 * i); // the next note at another phase of the clicks
  }
  await sleep(300);
  const clickTimes = onsets(recorder.stop(), { steadyClock: true });
  const stats = await page.evaluate(() => ({ ...window.orraStats }));
  await page.close();
  await stopAll();
  return { errors: begun.map((b) => errorAgainstSink(b, clickTimes)).filter((e) => e !== null), stats };
}

console.log(`a note's frame against the frame at the sink, ${rate / 1000} kHz, ${notes} notes; one packet is ${framesPerPacket} frames:`);
await atTheSink(async (engine, browser, { pulse, wav }) => {
  const version = await browser.version();
  const { errors, stats } = await noteRound(browser, pulse, wav);
  const magnitudes = errors.map(Math.abs);
  const within = magnitudes.filter((e) => e <= framesPerPacket).length;
  console.log(`${version}: errors ${errors.map((e) => Math.round(e)).join(' ')} frames`);
  console.log(`  median ${median(errors).toFixed(0)} frames (${((median(errors) / rate) * 1000).toFixed(1)} ms), `
    + `largest ${Math.max(...magnitudes).toFixed(0)}; within a packet: ${within} of ${errors.length}; `
    + `the page's output latency ${stats.outputLatencyKnown ? `${stats.outputLatencyMs.toFixed(1)} ms` : 'unknown'}`);
});
