// SPDX-License-Identifier: AGPL-3.0-or-later
// What the benchmarks hear at the sink: a click track for the streamer, a
// recording of a PulseAudio null sink's monitor stamped with the wall clock,
// and the times of the clicks in it.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { startPulse } from '../tests/e2e/pulse.mjs';
import { engines, launchBrowser, stopAll } from '../tests/e2e/harness.mjs';

export const rate = 48000;
export const clickEveryMs = 500;

// The relay's flags for the listener page: ORRA_WEB_DIR serves another
// revision's page (e.g. from `git archive <rev> web`) instead of the one built in.
export const pageRelayArgs = process.env.ORRA_WEB_DIR ? ['--web-dir', resolve(process.env.ORRA_WEB_DIR)] : [];

// A burst of 1 kHz every clickEveryMs, starting at full level on its first
// sample, silent in between: its onset is easy to find to the sample.
export function writeClickTrack(path) {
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

// Glitches in a steady 440 Hz tone as the sink played it: a sample step well
// beyond the tone's own (a cut, a jump), or a gap: 10 ms stretches whose level
// falls below half of the tone's (even a faded one), a run of them counting
// once however long it lasts. Events closer than 50 ms count once.
export function glitches(samples, amplitude) {
  const ownStep = amplitude * 2 * Math.sin((Math.PI * 440) / rate);
  const window = rate / 100;
  const times = [];
  const note = (i) => { if (!times.length || i - times.at(-1) > rate / 20) times.push(i); };
  let energy = 0;
  let inGap = false;
  for (let i = 1; i < samples.length; i++) {
    if (!inGap && Math.abs(samples[i] - samples[i - 1]) > 2 * ownStep) note(i);
    energy += samples[i] * samples[i];
    if (i % window === 0) {
      const low = Math.sqrt(energy / window) < amplitude / Math.SQRT2 / 2;
      if (low && !inGap) note(i);
      inGap = low;
      energy = 0;
    }
  }
  return times.map((i) => i / rate);
}

// Records the sink's monitor as mono float; every chunk is stamped with the
// wall clock when it arrived, so a sample's time is known to a chunk.
export function record(server) {
  const child = spawn('parec', ['--server', server, '-d', 'orra.monitor', '--raw', '--format=float32le',
    `--rate=${rate}`, '--channels=1', '--latency-msec=2'], { stdio: ['ignore', 'pipe', 'ignore'] });
  const chunks = [];
  child.stdout.on('data', (chunk) => chunks.push({ at: performance.timeOrigin + performance.now(), chunk }));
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

// The wall-clock time of each click onset in the recording: by the chunk it
// came in, or with steadyClock by the sink's own clock, the samples' count
// from the earliest any chunk arrived (a chunk this process read late then
// does not move the times; what remains is parec's own latency).
export function onsets({ samples, stamps }, { steadyClock = false } = {}) {
  const origin = Math.min(...stamps.map((s) => s.at - (s.end / rate) * 1000));
  const times = [];
  let quiet = 0;
  let stamp = 0;
  for (let i = 0; i < samples.length; i++) {
    if (Math.abs(samples[i]) > 0.1) {
      if (quiet > rate * 0.2) {
        while (stamps[stamp].end <= i) stamp++;
        times.push(steadyClock ? origin + (i / rate) * 1000 : stamps[stamp].at - ((stamps[stamp].end - i) / rate) * 1000);
      }
      quiet = 0;
    } else {
      quiet++;
    }
  }
  return times;
}

// Runs fn(engine, browser, { pulse, wav }) in each engine's browser (ORRA_BROWSERS), each playing
// into a PulseAudio null sink of our own, with the click track written for the streamer; stops
// the browsers, whatever the benchmark started and the sink afterwards.
export async function atTheSink(fn) {
  const dir = mkdtempSync(join(tmpdir(), 'orra-sink-'));
  const wav = join(dir, 'clicks.wav');
  writeClickTrack(wav);
  const pulse = await startPulse(dir);
  try {
    for (const engine of engines) {
      const browser = await launchBrowser(engine, { env: { ...process.env, PULSE_SERVER: pulse.server }, audible: true });
      try {
        await fn(engine, browser, { pulse, wav });
      } finally {
        await browser.close();
      }
    }
  } finally {
    await stopAll();
    pulse.child.kill();
    rmSync(dir, { recursive: true, force: true });
  }
}
