// SPDX-License-Identifier: AGPL-3.0-or-later
// Capture to the speaker, measured from outside the page: Chromium plays the
// listener page into a PulseAudio null sink of our own, parec records that
// sink's monitor, and the time each click of the source comes out is set
// against the time the engine was fed it. The worklet's own figure is taken
// in the same run, so the difference is the browser's output path.
// Usage: node bench/listener-sink-latency.mjs [rounds]; needs Debian's
// pulseaudio and pulseaudio-utils (scripts/bench installs them).
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startPulse } from '../tests/e2e/pulse.mjs';
import {
  latency, launchChromium, listen, median, sample, startRelay, startStream, stopAll,
} from '../tests/e2e/harness.mjs';

const rounds = Number(process.argv[2] ?? 3);
const rate = 48000;
const clickEveryMs = 500;
const recordMs = 10000;

// A burst of 1 kHz every clickEveryMs, starting at full level on its first
// sample, silent in between: its onset is easy to find to the sample.
function writeClickTrack(path) {
  const frames = rate * 2;
  const period = (rate * clickEveryMs) / 1000;
  const data = Buffer.alloc(frames * 8);
  for (let f = 0; f < frames; f++) {
    const t = f % period;
    const value = t < rate * 0.02 ? 0.5 * Math.cos((2 * Math.PI * 1000 * t) / rate) : 0;
    data.writeFloatLE(value, f * 8);
    data.writeFloatLE(value, f * 8 + 4);
  }
  const header = Buffer.alloc(44);
  header.write('RIFF', 0);
  header.writeUInt32LE(36 + data.length, 4);
  header.write('WAVEfmt ', 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(3, 20); // IEEE float
  header.writeUInt16LE(2, 22);
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * 8, 28);
  header.writeUInt16LE(8, 32);
  header.writeUInt16LE(32, 34);
  header.write('data', 36);
  header.writeUInt32LE(data.length, 40);
  writeFileSync(path, Buffer.concat([header, data]));
}


// Records the sink's monitor as mono float; every chunk is stamped with the
// wall clock when it arrived, so a sample's time is known to a chunk.
function record(server) {
  const child = spawn('parec', ['--server', server, '-d', 'orra.monitor', '--raw', '--format=float32le',
    `--rate=${rate}`, '--channels=1', '--latency-msec=2'], { stdio: ['ignore', 'pipe', 'ignore'] });
  const chunks = [];
  child.stdout.on('data', (chunk) => chunks.push({ at: Date.now(), chunk }));
  return {
    stop() {
      child.kill();
      const samples = new Float32Array(Buffer.concat(chunks.map((c) => c.chunk)).buffer.slice(0));
      let end = 0;
      const stamps = chunks.map((c) => { end += c.chunk.length / 4; return { at: c.at, end }; });
      return { samples: samples.subarray(0, Math.floor(end)), stamps };
    },
  };
}

// The wall-clock time of each click onset in the recording.
function onsets({ samples, stamps }) {
  const times = [];
  let quiet = 0;
  let stamp = 0;
  for (let i = 0; i < samples.length; i++) {
    if (Math.abs(samples[i]) > 0.1) {
      if (quiet > rate * 0.2) {
        while (stamps[stamp].end <= i) stamp++;
        times.push(stamps[stamp].at - ((stamps[stamp].end - i) / rate) * 1000);
      }
      quiet = 0;
    } else {
      quiet++;
    }
  }
  return times;
}

// Glitches in a steady 440 Hz tone as the sink played it: a sample step well
// beyond the tone's own (a cut, a jump), or a 10 ms stretch whose level
// falls below half of the tone's (a gap, even a faded one). Events closer
// than 50 ms count once.
function glitches(samples, amplitude) {
  const ownStep = amplitude * 2 * Math.sin((Math.PI * 440) / rate);
  const window = rate / 100;
  const times = [];
  const note = (i) => { if (!times.length || i - times.at(-1) > rate / 20) times.push(i); };
  let energy = 0;
  for (let i = 1; i < samples.length; i++) {
    if (Math.abs(samples[i] - samples[i - 1]) > 2 * ownStep) note(i);
    energy += samples[i] * samples[i];
    if (i % window === 0) {
      if (Math.sqrt(energy / window) < amplitude / Math.SQRT2 / 2) note(i);
      energy = 0;
    }
  }
  return times.map((i) => i / rate);
}

// Each variant is a relay build, which serves its own page: this build and,
// with ORRA_BASELINE_RELAY, a baseline measured in the same run.
const variants = [{ name: 'this page', binary: undefined }];
if (process.env.ORRA_BASELINE_RELAY) variants.push({ name: 'baseline', binary: process.env.ORRA_BASELINE_RELAY });
const steadyMs = Number(process.env.ORRA_STEADY_SECONDS ?? 60) * 1000;

async function clickRound(browser, pulse, wav, binary, round) {
  const room = `sink-${round}`;
  const relay = await startRelay(0, 0, binary);
  const stream = await startStream({ room, udpPort: relay.udpPort, wav });
  const { page } = await listen(browser, relay.httpPort, room);
  await page.waitForTimeout(2000);
  const recorder = record(pulse.server);
  const samples = await sample(page, recordMs);
  const toSink = onsets(recorder.stop()).map((at) => {
    const sinceStart = at - stream.startEpochMs;
    return sinceStart - Math.floor(sinceStart / clickEveryMs) * clickEveryMs;
  });
  await page.close();
  await stopAll();
  return { toSink: median(toSink), clicks: toSink.length, ...latency(samples, stream) };
}

// A minute of steady listening to a tone.
async function steadyRound(browser, pulse, binary) {
  const relay = await startRelay(0, 0, binary);
  await startStream({ room: 'steady', udpPort: relay.udpPort, amplitude: 0.5 });
  const { page } = await listen(browser, relay.httpPort, 'steady');
  await page.waitForTimeout(3000);
  const recorder = record(pulse.server);
  await page.waitForTimeout(steadyMs);
  const result = { times: glitches(recorder.stop().samples, 0.5), page: await page.evaluate(() => ({ ...window.orraStats })) };
  await page.close();
  await stopAll();
  return result;
}

const dir = mkdtempSync(join(tmpdir(), 'orra-sink-'));
const wav = join(dir, 'clicks.wav');
writeClickTrack(wav);
const pulse = await startPulse(dir);
let browser = null;
try {
  browser = await launchChromium({ env: { ...process.env, PULSE_SERVER: pulse.server }, audible: true });
  for (const variant of variants) {
    variant.rounds = [];
    for (let round = 0; round < rounds; round++) variant.rounds.push(await clickRound(browser, pulse, wav, variant.binary, round));
    variant.steady = await steadyRound(browser, pulse, variant.binary);
  }
} finally {
  await browser?.close();
  await stopAll();
  pulse.child.kill();
  rmSync(dir, { recursive: true, force: true });
}

console.log(`capture to a PulseAudio null sink on loopback, ${rate / 1000} kHz, ms (median per round):`);
for (const variant of variants) {
  console.log(`${variant.name}:`);
  console.log(' round  worklet  sink (recorded)  browser output path  clicks');
  variant.rounds.forEach((r, i) => console.log(`${String(i + 1).padStart(6)} ${r.toWorklet.toFixed(1).padStart(8)} `
    + `${r.toSink.toFixed(1).padStart(16)} ${(r.toSink - r.toWorklet).toFixed(1).padStart(20)} ${String(r.clicks).padStart(7)}`));
  variant.sink = median(variant.rounds.map((r) => r.toSink));
  const { times, page } = variant.steady;
  console.log(`  median to the sink ${variant.sink.toFixed(1)} ms (${(variant.sink / 40).toFixed(2)}x the 40 ms goal); `
    + `steady 440 Hz tone for ${steadyMs / 1000} s, recorded at the sink: ${times.length} glitches`
    + `${times.length ? ` (at ${times.map((t) => `${t.toFixed(1)} s`).join(', ')})` : ''}; the page counted `
    + `${page.underruns} underruns`);
}
if (variants.length > 1) {
  console.log(`this page against the baseline, same run: ${(variants[0].sink / variants[1].sink).toFixed(2)}x the latency to the sink, `
    + `${variants[0].steady.times.length} against ${variants[1].steady.times.length} glitches in ${steadyMs / 1000} s`);
}
