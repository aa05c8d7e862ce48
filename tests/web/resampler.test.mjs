// SPDX-License-Identifier: AGPL-3.0-or-later
// The page's resampler: one audio context at one rate plays streams at any
// rate, so what it makes of a tone is checked against the tone itself at
// the output's own positions, block by block, across the rates sources use.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Resampler } from '../../web/resampler.js';
import { CHANNELS } from '../../web/packet.js';

const tone = (frequency, rate, gain = 0.5) => (position) => gain * Math.sin((2 * Math.PI * frequency * position) / rate);

function blockOf(signal, position, frames) {
  const samples = new Float32Array(frames * CHANNELS);
  for (let i = 0; i < frames; i++) {
    samples[i * 2] = signal(position + i);
    samples[i * 2 + 1] = -signal(position + i);
  }
  return samples;
}

// Feeds frames of signal from start in blocks of blockFrames; returns the
// output as one array and the position of its first frame.
function run(resampler, signal, { start = 0, frames, blockFrames }) {
  const out = [];
  let first = null;
  let expected = null;
  for (let at = start; at < start + frames; at += blockFrames) {
    const block = resampler.push(blockOf(signal, at, blockFrames), at);
    if (!block) continue;
    if (expected !== null) assert.equal(block.position, expected, 'output blocks follow on');
    first ??= block.position;
    expected = block.position + block.samples.length / CHANNELS;
    out.push(...block.samples);
  }
  return { samples: out, position: first };
}

const cases = [
  { from: 44100, to: 48000, blockFrames: 256 },
  { from: 96000, to: 48000, blockFrames: 256 },
  { from: 48000, to: 44100, blockFrames: 480 },
  { from: 88200, to: 48000, blockFrames: 256 },
  { from: 22050, to: 48000, blockFrames: 256 },
];

test('a tone comes out as the same tone at the output\'s own positions, without a seam between blocks', () => {
  for (const { from, to, blockFrames } of cases) {
    const frequency = 1000;
    const resampler = new Resampler(from, to);
    const { samples, position } = run(resampler, tone(frequency, from), { start: 12345, frames: from / 2, blockFrames });
    const expected = tone(frequency, to);
    let worst = 0;
    for (let k = 0; k < samples.length / CHANNELS; k++) {
      worst = Math.max(worst, Math.abs(samples[k * 2] - expected(position + k)), Math.abs(samples[k * 2 + 1] + expected(position + k)));
    }
    // 0.5 full scale; an error 60 dB under it is inaudible on a tone.
    assert.ok(worst < 0.5e-3, `${from} -> ${to}: worst error ${worst}`);
    assert.ok(Math.abs(position - ((12345 * to) / from)) < 40, `${from} -> ${to}: starts at ${position}`);
  }
});

test('what lies above the output\'s Nyquist rate is filtered out, not folded back', () => {
  const resampler = new Resampler(96000, 48000);
  const { samples } = run(resampler, tone(30000, 96000), { frames: 48000, blockFrames: 256 });
  const rms = Math.sqrt(samples.reduce((sum, v) => sum + v * v, 0) / samples.length);
  assert.ok(20 * Math.log10(rms / (0.5 / Math.SQRT2)) < -60, `30 kHz at ${(20 * Math.log10(rms / 0.3536)).toFixed(1)} dB`);
});

test('a block that does not follow on starts a new run at its own position', () => {
  const resampler = new Resampler(44100, 48000);
  run(resampler, tone(440, 44100), { frames: 4410, blockFrames: 256 });
  const after = 44100 * 10;
  const first = resampler.push(blockOf(tone(440, 44100), after, 256), after);
  assert.ok(first.position >= (after * 48000) / 44100, `restarted at ${first.position}`);
  assert.ok(first.position < ((after + 256) * 48000) / 44100);
});

test('the same rate passes blocks through as they are', () => {
  const resampler = new Resampler(48000, 48000);
  const samples = blockOf(tone(440, 48000), 7, 256);
  assert.deepEqual(resampler.push(samples, 7), { samples, position: 7 });
});
