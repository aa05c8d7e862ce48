// SPDX-License-Identifier: AGPL-3.0-or-later
// Capture to the speaker, measured from outside the page, in Debian's
// Chromium, Firefox ESR and WebKitGTK: the browser plays into a PulseAudio null sink of
// our own, parec records that sink's monitor, and the time each click of the
// source comes out is set against the time the engine was fed it. In the
// same run and browser, the floor: a bare page that starts a burst the
// moment a WebSocket message with a click's onset arrives (no worker, no
// ring, no playout), which is as early as any web listener can sound. Then
// fresh starts are recorded from before Listen, their clicks and gaps
// counted, and a minute of a steady tone is recorded and its glitches counted.
// Usage: node bench/listener-sink-latency.mjs [rounds]; ORRA_BROWSERS picks
// the browsers, ORRA_STEADY_SECONDS the steady minute's length, ORRA_WEB_DIR
// another revision's page to serve.
import { createServer } from 'node:http';
import { readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  latency, listen, median, sample, sleep, startRelay, startStream, stopAll,
} from '../tests/e2e/harness.mjs';
import {
  atTheSink, clickEveryMs, glitches, onsets, pageRelayArgs, rate, record,
} from './sink.mjs';

const rounds = Number(process.argv[2] ?? 3);
const recordMs = 10000;
const webDir = resolve(fileURLToPath(import.meta.url), '../../web');

// The floor page: on every message, the packets' samples are searched for
// a click's onset (after 200 ms of quiet); one found starts a 20 ms burst
// at once. Served from a port of its own, with the packet reader the
// listener page uses.
const floorPage = (socketUrl) => `<!doctype html><meta charset="utf-8"><title>floor</title>
<button id="start">Start</button>
<script type="module">
import { splitPackets, parsePacket } from '/packet.js';
window.floor = { onsets: 0 };
window.startFloor = async () => {
  const context = new AudioContext({ sampleRate: ${rate}, latencyHint: 'interactive' });
  const burst = context.createBuffer(1, ${rate / 50}, ${rate});
  const data = burst.getChannelData(0);
  for (let i = 0; i < data.length; i++) data[i] = 0.5 * Math.cos((2 * Math.PI * 1000 * i) / ${rate});
  await context.resume();
  let quiet = 0;
  const socket = new WebSocket('${socketUrl}');
  socket.binaryType = 'arraybuffer';
  socket.onmessage = (event) => {
    if (typeof event.data === 'string') return;
    for (const piece of splitPackets(event.data)) {
      const { packet } = parsePacket(piece);
      if (!packet) continue;
      let onset = false;
      for (let i = 0; i < packet.samples.length; i += 2) {
        if (Math.abs(packet.samples[i]) > 0.1) { onset ||= quiet > ${rate * 0.2}; quiet = 0; } else quiet++;
      }
      if (!onset) continue;
      const source = new AudioBufferSourceNode(context, { buffer: burst });
      source.connect(context.destination);
      source.start();
      window.floor.onsets++;
    }
  };
  await new Promise((resolve) => { socket.onopen = resolve; });
  window.floor.open = true;
};
// Started from a click: WebKit starts audio only inside one.
document.getElementById('start').addEventListener('click', () => window.startFloor());
</script>`;

// The clicks' times at the sink, each against the time the engine was fed its onset.
function clicksAtSink(recording, stream) {
  return onsets(recording).map((at) => {
    const sinceStart = at - stream.startEpochMs;
    return sinceStart - Math.floor(sinceStart / clickEveryMs) * clickEveryMs;
  });
}

// The floor page's server; its origin is let into the relay by name.
async function floorServer() {
  const server = createServer();
  await new Promise((resolveListening) => { server.listen(0, '127.0.0.1', resolveListening); });
  return { server, origin: `http://127.0.0.1:${server.address().port}` };
}

async function floorRound(browser, pulse, wav, round) {
  const room = `floor-${round}`;
  const { server, origin } = await floorServer();
  const relay = await startRelay(0, 0, undefined, ['--allowed-origin', origin]);
  server.on('request', (request, response) => {
    if (request.url === '/packet.js') {
      response.writeHead(200, { 'content-type': 'text/javascript' });
      response.end(readFileSync(join(webDir, 'packet.js')));
    } else {
      response.writeHead(200, { 'content-type': 'text/html' });
      response.end(floorPage(`ws://127.0.0.1:${relay.httpPort}/quelto/${room}/ws?tier=original`));
    }
  });
  const stream = await startStream({ room, udpPort: relay.udpPort, wav });
  const page = await browser.newPage();
  await page.goto(origin);
  await page.click('#start');
  await page.waitForFunction(() => window.floor?.open === true, { timeout: 10000 });
  await sleep(2000);
  const recorder = record(pulse.server);
  await sleep(recordMs);
  const toSink = clicksAtSink(recorder.stop(), stream);
  await page.close();
  server.close();
  await stopAll();
  return { toSink: median(toSink), clicks: toSink.length };
}

async function pageRound(browser, pulse, wav, round) {
  const room = `sink-${round}`;
  const relay = await startRelay(0, 0, undefined, pageRelayArgs);
  const stream = await startStream({ room, udpPort: relay.udpPort, wav });
  const { page } = await listen(browser, relay.httpPort, room, 'original');
  // Past the first 10 s, while the playout keeps the delay it starts with.
  await sleep(12000);
  const recorder = record(pulse.server);
  const samples = await sample(page, recordMs);
  const toSink = clicksAtSink(recorder.stop(), stream);
  await page.close();
  await stopAll();
  return { toSink: median(toSink), clicks: toSink.length, ...latency(samples, stream) };
}

// How a start sounds at the sink: recorded from before Listen, the tone's
// first 3 s after its onset. A start fades in, so any step beyond the
// tone's own is a click; after the first 20 ms, a 10 ms stretch below half
// the level is a gap.
function startGlitches(samples, amplitude) {
  const onset = samples.findIndex((x) => Math.abs(x) > 0.01);
  if (onset < 0) return { onset: null, clicks: [], gaps: [] };
  const ownStep = amplitude * 2 * Math.sin((Math.PI * 440) / rate);
  const end = Math.min(samples.length, onset + 3 * rate);
  const clicks = [];
  const gaps = [];
  const noteIn = (list, i) => { if (!list.length || i - list.at(-1) > rate / 20) list.push(i); };
  for (let i = onset + 1; i < end; i++) {
    if (Math.abs(samples[i] - samples[i - 1]) > 2 * ownStep) noteIn(clicks, i);
  }
  const window = rate / 100;
  let inGap = false; // a run of quiet windows is one gap
  for (let from = onset + rate / 50; from + window <= end; from += window) {
    let energy = 0;
    for (let i = from; i < from + window; i++) energy += samples[i] * samples[i];
    const low = Math.sqrt(energy / window) < amplitude / Math.SQRT2 / 2;
    if (low && !inGap) noteIn(gaps, from);
    inGap = low;
  }
  const seconds = (list) => list.map((i) => (i - onset) / rate);
  return { onset, clicks: seconds(clicks), gaps: seconds(gaps) };
}

async function startRound(browser, pulse) {
  const relay = await startRelay(0, 0, undefined, pageRelayArgs);
  await startStream({ room: 'start', udpPort: relay.udpPort, amplitude: 0.5 });
  const recorder = record(pulse.server);
  await sleep(300);
  const { page } = await listen(browser, relay.httpPort, 'start', 'original');
  await sleep(3500);
  const result = startGlitches(recorder.stop().samples, 0.5);
  await page.close();
  await stopAll();
  return result;
}

// A minute of steady listening to a tone.
async function steadyRound(browser, pulse, steadyMs) {
  const relay = await startRelay(0, 0, undefined, pageRelayArgs);
  await startStream({ room: 'steady', udpPort: relay.udpPort, amplitude: 0.5 });
  const { page } = await listen(browser, relay.httpPort, 'steady', 'original');
  await sleep(5000);
  const before = await page.evaluate(() => ({ ...window.orraStats }));
  const recorder = record(pulse.server);
  await sleep(steadyMs);
  const result = {
    times: glitches(recorder.stop().samples, 0.5),
    before,
    after: await page.evaluate(() => ({ ...window.orraStats })),
  };
  await page.close();
  await stopAll();
  return result;
}

const steadyMs = Number(process.env.ORRA_STEADY_SECONDS ?? 60) * 1000;
const results = [];
await atTheSink(async (engine, browser, { pulse, wav }) => {
  const result = { engine, version: await browser.version(), floor: [], page: [] };
  for (let round = 0; round < rounds; round++) {
    result.floor.push(await floorRound(browser, pulse, wav, round));
    result.page.push(await pageRound(browser, pulse, wav, round));
  }
  result.starts = [];
  for (let round = 0; round < rounds; round++) result.starts.push(await startRound(browser, pulse));
  result.steady = await steadyRound(browser, pulse, steadyMs);
  results.push(result);
});

console.log(`capture to a PulseAudio null sink on loopback, ${rate / 1000} kHz, ms (median of each round's clicks):`);
for (const r of results) {
  console.log(`${r.version}:`);
  console.log(' round  floor  page (sink)  page - floor  page worklet  page target  clicks floor/page');
  r.page.forEach((p, i) => {
    const f = r.floor[i];
    console.log(`${String(i + 1).padStart(6)} ${f.toSink.toFixed(1).padStart(6)} ${p.toSink.toFixed(1).padStart(12)} `
      + `${(p.toSink - f.toSink).toFixed(1).padStart(13)} ${p.toWorklet.toFixed(1).padStart(13)} ${p.targetMs.toFixed(1).padStart(12)} `
      + `${String(f.clicks).padStart(8)}/${p.clicks}`);
  });
  r.floorMs = median(r.floor.map((f) => f.toSink));
  r.pageMs = median(r.page.map((p) => p.toSink));
  const describe = (list) => (list.length ? list.map((t) => `+${t.toFixed(2)} s`).join(' ') : 'none');
  r.starts.forEach((start, i) => {
    console.log(`  start ${i + 1}, the tone's first 3 s at the sink: `
      + (start.onset === null ? 'no sound' : `clicks ${describe(start.clicks)}, gaps ${describe(start.gaps)}`));
  });
  const { times, before, after } = r.steady;
  console.log(`  median: floor ${r.floorMs.toFixed(1)} ms, page ${r.pageMs.toFixed(1)} ms, the page ${(r.pageMs - r.floorMs).toFixed(1)} ms `
    + `above the floor (${(r.pageMs / r.floorMs).toFixed(2)}x)`);
  console.log(`  steady 440 Hz tone for ${steadyMs / 1000} s, recorded at the sink: ${times.length} glitches`
    + `${times.length ? ` (at ${times.map((t) => `${t.toFixed(2)} s`).join(', ')})` : ''}; the page counted `
    + `${after.underruns - before.underruns} underruns, ${after.trims - before.trims} trims, ${after.grows - before.grows} grows; `
    + `target ${after.targetMs.toFixed(1)} ms`);
}
if (results.length > 1) {
  const [a, b] = results;
  console.log(`${b.engine} against ${a.engine}, same run: page ${(b.pageMs - a.pageMs).toFixed(1)} ms later at the sink, `
    + `floor ${(b.floorMs - a.floorMs).toFixed(1)} ms later`);
}
