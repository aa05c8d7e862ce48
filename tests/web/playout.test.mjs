// Unit tests of the worklet's side: the frame ring and playout.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { FRAMES_PER_PACKET } from '../../web/packet.js';
import { FrameRing } from '../../web/ring.js';
import { Playout, concealment } from '../../web/playout.js';

test('the ring keeps order across its wrap and never writes outside its region', () => {
  const capacity = 300;
  const buffer = new ArrayBuffer(FrameRing.bytesFor(capacity) + 16);
  const canary = new Float32Array(buffer, FrameRing.bytesFor(capacity), 4);
  canary.fill(123);
  const ring = new FrameRing(buffer, capacity);
  const left = new Float32Array(400);
  const right = new Float32Array(400);
  let next = 0;
  let expected = 0;
  for (let round = 0; round < 20; round++) {
    const chunk = new Float32Array(2 * 97);
    for (let f = 0; f < 97; f++) { chunk[f * 2] = next; chunk[f * 2 + 1] = -next; next++; }
    assert.equal(ring.write(chunk), 97);
    const got = ring.read(left, right, 0, 97);
    for (let f = 0; f < got; f++) {
      assert.equal(left[f], expected);
      assert.equal(right[f], -expected);
      expected++;
    }
  }
  assert.ok(canary.every((v) => v === 123));
  // Full: a write stores only what fits and keeps what is waiting.
  assert.equal(ring.write(new Float32Array(2 * 400)), capacity - 1);
  assert.equal(ring.availableRead(), capacity - 1);
});

function feed(ring, frames, value = 0.5) {
  const chunk = new Float32Array(frames * 2).fill(value);
  ring.write(chunk);
}

const rate = 48000;

// A playout over a ring of ringSeconds, rendering 128-frame blocks.
function playoutRig(options, ringSeconds = 1) {
  const ring = new FrameRing(new ArrayBuffer(FrameRing.bytesFor(rate * ringSeconds)), rate * ringSeconds);
  return { ring, playout: new Playout(ring, rate, options), left: new Float32Array(128), right: new Float32Array(128) };
}

test('playout waits for its target, counts underruns and raises the target', () => {
  const { ring, playout, left, right } = playoutRig({ startTargetMs: 30, startCushionMs: 10, startGraceMs: 0 });

  feed(ring, 1500);
  assert.equal(playout.render(left, right), false, 'below the 1440-frame target and the 480-frame start cushion');
  assert.ok(left.every((v) => v === 0));

  feed(ring, 1000);
  assert.equal(playout.render(left, right), true);
  assert.equal(left[0], 0, 'playback starts with a fade-in');
  assert.equal(left[32], 0.25);
  assert.equal(left[127], 0.5);

  const targetBefore = playout.target;
  while (playout.render(left, right)) { /* drain */ }
  assert.equal(playout.underruns, 1);
  assert.ok(playout.target > targetBefore);
  for (let i = 1; i < 128; i++) {
    assert.ok(Math.abs(left[i] - left[i - 1]) <= 0.5 / 64 + 1e-6, 'an underrun fades out instead of clicking');
  }
});

test('one underrun in the first second re-arms the start cushion; later ones raise the target', () => {
  const { ring, playout, left, right } = playoutRig({ startTargetMs: 30, startCushionMs: 10, stableMsToShrink: 60000 });
  const target = playout.target;
  const drain = () => { while (playout.render(left, right)) { /* drain */ } };

  feed(ring, 2000);
  drain();
  assert.equal(playout.underruns, 1);
  assert.equal(playout.target, target, 'a start-up underrun keeps the target');
  feed(ring, target);
  assert.equal(playout.render(left, right), false, 'and waits for the cushion again');

  feed(ring, rate / 2);
  assert.equal(playout.render(left, right), true);
  for (let i = 0; i < 400; i++) {
    feed(ring, 128);
    playout.render(left, right);
  }
  drain();
  assert.equal(playout.underruns, 2);
  assert.ok(playout.target > target, 'an underrun after the first second raises it');
});

test('playout catches up when far over target and shrinks the target when stable', () => {
  const { ring, playout, left, right } = playoutRig({ startTargetMs: 40, minTargetMs: 20, stableMsToShrink: 100 }, 2);

  feed(ring, rate); // a second of backlog
  playout.render(left, right);
  assert.equal(playout.catchUps, 1);
  assert.ok(ring.availableRead() <= playout.target);

  const target = playout.target;
  for (let i = 0; i < 100; i++) {
    feed(ring, 128);
    playout.render(left, right);
  }
  assert.ok(playout.target < target, 'the target shrinks after a stable stretch');
  assert.ok(playout.target >= Math.round(0.02 * rate));
});

test('concealment fades the last frame to silence', () => {
  const out = concealment(1, -1, 2 * FRAMES_PER_PACKET);
  assert.equal(out.length, 2 * 2 * FRAMES_PER_PACKET);
  assert.ok(out[0] < 1 && out[0] > 0.9);
  assert.equal(out[2 * 63], 0);
  assert.ok(out.slice(2 * 64).every((v) => v === 0));
});

test('playout drops a steady excess over its target after a second', () => {
  const { ring, playout, left, right } = playoutRig({ startTargetMs: 30, startCushionMs: 0, stableMsToShrink: 60000 });

  feed(ring, playout.target + Math.round(0.05 * rate)); // 50 ms too much, below the hard catch-up
  for (let i = 0; i < 400; i++) {
    feed(ring, 128);
    playout.render(left, right);
  }
  assert.equal(playout.catchUps, 1);
  assert.ok(ring.availableRead() - playout.target < Math.round(0.01 * rate), `left ${ring.availableRead()} over ${playout.target}`);
  assert.equal(playout.underruns, 0);
});
