// SPDX-License-Identifier: AGPL-3.0-or-later
// The page's side of the compressed tiers: the Opus frame message, the
// timeline that joins one tier's stream to another's, and Auto quality.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { parseOpusFrame, splitPackets, isOpusFrame, CHANNELS } from '../../web/packet.js';
import { Timeline } from '../../web/timeline.js';
import { concealLostFrames, MAX_CONCEALED_FRAMES } from '../../web/decoder.js';
import { OpusDecoder } from '../../web/node_modules/opus-decoder/index.js';
import { AutoQuality, originalFits } from '../../web/quality.js';
import { concat, encode, fixture, fromHex } from './encode.mjs';
import { readFileSync } from 'node:fs';

test('parses the Opus frame examples and rejects the malformed rows with their reasons', () => {
  for (const example of fixture.opusFrames.examples) {
    const { frame, error } = parseOpusFrame(fromHex(example.hex));
    assert.equal(error, undefined, example.name);
    assert.equal(frame.newStream, example.newStream, example.name);
    assert.equal(frame.sequence, example.sequence, example.name);
    assert.equal(frame.framePosition, example.framePosition, example.name);
    assert.deepEqual(Array.from(frame.payload), Array.from(new Uint8Array(fromHex(example.payloadHex))), example.name);
  }
  for (const row of fixture.opusFrames.malformed) assert.equal(parseOpusFrame(fromHex(row.hex)).error, row.reason, row.name);
});

test('a message of packets and frames back to back splits into each', () => {
  const [first, second] = fixture.opusFrames.examples.map((e) => fromHex(e.hex));
  const pieces = splitPackets(concat(first, encode({ sequence: 3 }), second));
  assert.deepEqual(pieces.map(isOpusFrame), [true, false, true]);
  assert.equal(parseOpusFrame(pieces[2]).frame.sequence, 4294967295);
});

// A 440 Hz tone by stream position, as both tiers would deliver it (the
// "other" stream a little off in level and phase, as a codec leaves it).
const RATE = 48000;
const tone = (position, gain = 0.5, phase = 0) => gain * Math.sin((2 * Math.PI * 440 * position) / RATE + phase);
function block(position, frames, other = false) {
  const samples = new Float32Array(frames * CHANNELS);
  for (let i = 0; i < frames; i++) {
    const value = other ? tone(position + i, 0.49, 0.5) : tone(position + i);
    samples[i * 2] = value;
    samples[i * 2 + 1] = value;
  }
  return samples;
}

// Runs blocks through a timeline; returns the left channel written, its
// positions checked to run on without a hole or an overlap.
function written(blocks) {
  const timeline = new Timeline();
  const left = [];
  let next = null;
  for (const [position, frames, other, joined] of blocks) {
    for (const piece of timeline.place(block(position, frames, other), position, joined)) {
      if (next !== null) assert.equal(piece.position, next, 'what is written runs on');
      for (let i = 0; i < piece.samples.length; i += 2) left.push(piece.samples[i]);
      next = piece.position + piece.samples.length / 2;
    }
  }
  return left;
}

const largestStep = (left, from = 1) => {
  let largest = 0;
  for (let i = Math.max(1, from); i < left.length; i++) largest = Math.max(largest, Math.abs(left[i] - left[i - 1]));
  return largest;
};
const ownStep = 0.5 * 2 * Math.sin((Math.PI * 440) / RATE);

test('a change of tier joins the streams without a step the tone does not make', () => {
  // frames: 256 a packet, or fewer once resampled to a slower device (235 at 44.1 kHz).
  const original = (from, count, frames = 256) => Array.from({ length: count }, (_, i) => [from + i * frames, frames, false, false]);
  const opus = (from, count, joined) => Array.from({ length: count }, (_, i) => [from + i * 480, 480, true, joined && i === 0]);
  const cases = [
    // To Opus: its frames start behind what the original already gave.
    ['original to Opus (overlap)', [...original(0, 20), ...opus(5120 - 600, 10, true)]],
    // Back to the original, which is ahead: a hole of 300 frames.
    ['Opus to original (hole)', [...opus(0, 10, false), ...original(4800 + 300, 10).map((b, i) => (i === 0 ? [...b.slice(0, 3), true] : b))]],
    // Between Opus tiers: a new codec stream a little later.
    ['High to Data saver (new stream)', [...opus(0, 10, false), ...opus(4800 + 104, 10, true)]],
    // A switch while packets are missing: the hole and the join in one.
    ['a switch during a gap', [...original(0, 20), ...opus(5120 + 1500, 10, true)]],
    // A join that follows on exactly still crossfades.
    ['a new stream that follows on', [...original(0, 20), ...opus(5120, 10, true)]],
    // Opus's first frame brings only a sliver past what the original gave:
    // too short to crossfade over.
    ['original to Opus, a sliver new', [...original(0, 20), ...opus(5120 - 470, 10, true)]],
    // The original resampled to a 44.1 kHz device comes in blocks shorter than a crossfade.
    ['Opus to the resampled original', [...opus(0, 10, false), ...original(4800 + 300, 10, 235).map((b, i) => (i === 0 ? [...b.slice(0, 3), true] : b))]],
  ];
  for (const [name, blocks] of cases) {
    const left = written(blocks);
    const [lastPosition, lastFrames] = blocks.at(-1);
    assert.equal(left.length, lastPosition + lastFrames, `${name}: written up to the last block's end`);
    assert.ok(largestStep(left, 300) < 1.5 * ownStep, `${name}: largest step ${largestStep(left, 300).toFixed(4)}, the tone's own ${ownStep.toFixed(4)}`);
  }
});

test('what was already written is skipped, and a long hole starts over with a fade-in', () => {
  const timeline = new Timeline({ maxGapFrames: 1000 });
  assert.equal(timeline.place(block(0, 480), 0).length, 1);
  assert.deepEqual(timeline.place(block(0, 480, true), 0, true), [], 'all of it already written');
  const [restart] = timeline.place(block(5000, 480), 5000);
  assert.equal(restart.position, 5000);
  assert.ok(Math.abs(restart.samples[0]) < 0.01, 'faded in from silence');
  assert.equal(timeline.concealedFrames, 0);
});

test('a run cut off before the player got to its end fades out before the next run fades in', () => {
  const timeline = new Timeline({ maxGapFrames: 1000 });
  timeline.place(block(0, 480), 0);
  const [tail, next] = timeline.place(block(5000, 480), 5000, false, true);
  assert.equal(tail.position, 480, 'the tail follows on where the run was cut');
  const tailFrames = tail.samples.length / CHANNELS;
  const ownStep = 0.5 * 2 * Math.sin((Math.PI * 440) / RATE);
  assert.ok(Math.abs(tail.samples[0] - tone(479)) < 1.5 * ownStep, `joins the cut: ${tail.samples[0]} after ${tone(479)}`);
  assert.ok(Math.abs(tail.samples.at(-1)) < 0.01, 'and fades to silence');
  assert.equal(next.position, 5000);
  assert.ok(Math.abs(next.samples[0]) < 0.01);
  assert.equal(tailFrames, 480);
  // After a start over (a restart), the same; once played to its end, no tail.
  timeline.startOver();
  assert.equal(timeline.place(block(0, 480), 0, false, true).length, 2);
  timeline.startOver();
  assert.equal(timeline.place(block(0, 480), 0, false, false).length, 1);
  // Positions that start again far behind (a source restarted under an Opus
  // tier, which nobody told the timeline about) are a new run, not a repeat.
  timeline.place(block(50000, 480), 50000);
  const restarted = timeline.place(block(0, 480), 0);
  assert.deepEqual(restarted.map((b) => b.position), [0]);
  assert.ok(Math.abs(restarted[0].samples[0]) < 0.01, 'faded in');
});

// A 440 Hz tone as the relay encodes it (tests/data/make_opus_tone.py),
// decoded frame by frame as the worker does, with the frames in lost never
// arriving; returns the left channel by position, NaN where nothing was decoded.
const opusTone = JSON.parse(readFileSync(new URL('../data/opus-tone.json', import.meta.url)));
const OPUS_FRAME = 480;
async function decodeTone(lost) {
  const wasm = new OpusDecoder({ channels: CHANNELS, sampleRate: RATE, preSkip: 0 });
  await wasm.ready;
  const left = new Float32Array(opusTone.frames.length * OPUS_FRAME).fill(NaN);
  const decoder = {
    decode(payload, position) {
      const { channelData, samplesDecoded } = wasm.decodeFrame(payload);
      left.set(channelData[0].subarray(0, samplesDecoded), position);
    },
  };
  let missing = 0;
  opusTone.frames.forEach((hex, index) => {
    if (lost.includes(index)) {
      missing++;
      return;
    }
    concealLostFrames(decoder, missing, index * OPUS_FRAME);
    missing = 0;
    decoder.decode(new Uint8Array(fromHex(hex)), index * OPUS_FRAME);
  });
  wasm.free();
  return left;
}

test('lost Opus frames are played as the decoder conceals them, and the stream goes on without a step', async () => {
  const rms = (samples) => Math.sqrt(samples.reduce((sum, v) => sum + v * v, 0) / samples.length);
  const toneRms = opusTone.amplitude / Math.SQRT2;
  const first = 20;
  for (let count = 1; count <= MAX_CONCEALED_FRAMES; count += 2) {
    const left = await decodeTone(Array.from({ length: count }, (_, i) => first + i));
    const around = left.subarray((first - 1) * OPUS_FRAME, (first + count + 6) * OPUS_FRAME);
    assert.ok(around.every((v) => !Number.isNaN(v)), `${count} lost: every position is played`);
    assert.ok(largestStep(Array.from(around)) < 1.5 * ownStep, `${count} lost: largest step ${largestStep(Array.from(around))}`);
    const gap = rms(left.subarray(first * OPUS_FRAME, (first + count) * OPUS_FRAME));
    assert.ok(gap > 0.5 * toneRms, `${count} lost: the concealment fades no further than half (${gap.toFixed(3)})`);
    const after = rms(left.subarray((first + count + 2) * OPUS_FRAME, (first + count + 6) * OPUS_FRAME));
    assert.ok(Math.abs(20 * Math.log10(after / toneRms)) < 1, `${count} lost: the tone comes back at its level (${after.toFixed(3)})`);
  }
  // A longer gap is left for the timeline to fade out and start over.
  const long = await decodeTone(Array.from({ length: MAX_CONCEALED_FRAMES + 1 }, (_, i) => first + i));
  assert.ok(long.subarray(first * OPUS_FRAME, (first + MAX_CONCEALED_FRAMES + 1) * OPUS_FRAME).every(Number.isNaN));
});

test('Auto moves a listener on the original to High only for real trouble', () => {
  const watch = (steps) => {
    const auto = new AutoQuality({ windowMs: 10000, maxLost: 20, maxUnderruns: 3 });
    return steps.map(([now, figures]) => auto.observe(now, { quality: 'auto', tier: 'original', playing: true, ...figures })?.reason ?? null);
  };
  assert.deepEqual(watch([[0, { lost: 0, underruns: 0 }], [3000, { lost: 25, underruns: 0 }]]), [null, 'lost']);
  assert.deepEqual(watch([[0, { lost: 0, underruns: 1 }], [5000, { lost: 0, underruns: 4 }]]), [null, 'underruns']);
  // A trickle spread over windows is not trouble.
  assert.deepEqual(watch([[0, { lost: 0, underruns: 0 }], [9000, { lost: 15, underruns: 2 }], [11000, { lost: 15, underruns: 2 }],
    [19000, { lost: 30, underruns: 4 }]]), [null, null, null, null]);
  // A listener who chose a tier keeps it.
  const auto = new AutoQuality();
  assert.equal(auto.observe(0, { quality: 'original', tier: 'original', playing: true, lost: 0, underruns: 0 }), null);
  assert.equal(auto.observe(1000, { quality: 'original', tier: 'original', playing: true, lost: 100, underruns: 9 }), null);
  assert.equal(auto.observe(2000, { quality: 'high', tier: 'high', playing: true, lost: 100, underruns: 9 }), null);
  assert.equal(auto.observe(90000, { quality: 'high', tier: 'high', playing: true, lost: 100, underruns: 9 }), null);
});

test('Auto takes the original only where the device has room for it', () => {
  const desktop = { saveData: false, phone: false };
  const cases = [
    ['a desktop browser that says nothing of its connection', desktop, true],
    ['a desktop on 4G-class Wi-Fi', { ...desktop, effectiveType: '4g', connectionType: 'wifi' }, true],
    ['a 3G connection', { ...desktop, effectiveType: '3g' }, false],
    ['a cellular connection', { ...desktop, connectionType: 'cellular', effectiveType: '4g' }, false],
    ['the listener saves data', { ...desktop, saveData: true }, false],
    ['a phone on Wi-Fi', { ...desktop, phone: true, connectionType: 'wifi', effectiveType: '4g' }, false],
  ];
  for (const [name, device, fits] of cases) assert.equal(originalFits(device), fits, name);

  // Where it does not fit, Auto leaves High alone and moves off the original.
  const auto = new AutoQuality({ upAfterMs: 1000 });
  const figures = { quality: 'auto', playing: true, lost: 0, underruns: 0 };
  assert.deepEqual(auto.observe(0, { ...figures, tier: 'original', fits: false }), { tier: 'high', reason: 'metered' });
  assert.equal(auto.observe(60000, { ...figures, tier: 'high', fits: false }), null, 'stays on High while it does not fit');
  assert.equal(auto.observe(61000, { ...figures, tier: 'high', fits: true })?.tier, 'original', 'back once it fits again');
  // Without an Opus decoder the original is all there is.
  assert.equal(new AutoQuality().observe(0, { ...figures, tier: 'original', fits: false, opusPlayable: false }), null);
});

// Drives Auto through a connection's story, one figure a second, following
// its moves; returns the tier it chose each second.
function followAuto(auto, trouble, seconds) {
  let tier = 'original';
  let lost = 0;
  const tiers = [];
  for (let s = 0; s < seconds; s++) {
    if (trouble(s, tier)) lost += 25;
    const move = auto.observe(s * 1000, { quality: 'auto', tier, playing: true, lost, underruns: 0 });
    if (move) tier = move.tier;
    tiers.push(tier);
  }
  return tiers;
}

test('Auto moves back to the original once High has kept up, and waits longer after each try that fails', () => {
  const options = { upAfterMs: 30000, maxUpAfterMs: 240000, failedWithinMs: 120000 };
  // Trouble for ten seconds, then a clean line: back up 30 s after the last loss, and it stays.
  const recovered = followAuto(new AutoQuality(options), (s) => s >= 5 && s < 15, 200);
  assert.equal(recovered[5], 'high');
  assert.equal(recovered.indexOf('original', 5), 44, 'up 30 s after the last loss on High');
  assert.ok(recovered.slice(44).every((t) => t === 'original'));

  // The original fails whenever it is tried, High never does: each try waits
  // twice as long as the last, up to the cap, so the moves thin out.
  const edge = followAuto(new AutoQuality(options), (s, tier) => tier === 'original', 1200);
  const upsAt = edge.flatMap((t, s) => (t === 'original' && edge[s - 1] === 'high' ? [s] : []));
  const waits = upsAt.map((s, i) => s - (i ? upsAt[i - 1] : 0));
  assert.deepEqual(waits.slice(0, 4), [30, 61, 121, 241], 'seconds between tries');
  assert.ok(waits.slice(4).every((w) => w === 241), `capped: ${waits}`);
});
