// SPDX-License-Identifier: AGPL-3.0-or-later
// Unit tests of the worklet's side: the frame ring, playout driven by
// synthetic arrival traces (simulation.mjs) through the assembler, the ring
// and the playout as the page wires them, rendering on an audio clock, and
// what the worklet measures of its output.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { FrameRing, RingWriter } from '../../web/ring.js';
import { Playout } from '../../web/playout.js';
import { OutputMeter } from '../../web/outputmeter.js';
import {
  amplitude, at, block, busyCore, periodicStalls, random, simulate, underrunsAfter, uniform, worstStep,
} from './simulation.mjs';

test('the ring keeps order across its wrap, peeks without consuming and never writes outside its region', () => {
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
    assert.equal(ring.peek(left, right, 0, 90, 20), 7, 'a peek past the end gets what is there');
    assert.equal(left[0], expected + 90);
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

test('a ring writer keeps what finds no room waiting in order, asks for room, and past its limit lets the oldest go and fades in what leads', () => {
  const capacity = 301; // holds 300
  const ring = new FrameRing(new ArrayBuffer(FrameRing.bytesFor(capacity)), capacity);
  const handed = [];
  const writer = new RingWriter(ring, 200, (tag, frames) => handed.push([tag, frames]));
  const block = (value, frames = 100) => new Float32Array(2 * frames).fill(value);
  for (let i = 0; i < 3; i++) assert.equal(writer.write(block(i + 1), i), 0);
  assert.equal(writer.write(block(4), 3), 100, 'no room: the block waits');
  assert.equal(ring.roomWanted(), 100);
  writer.write(block(5), 4);
  writer.write(block(6), 5); // 300 waiting, past the 200 kept: block 4 goes
  assert.equal(writer.dropped, 100);
  assert.equal(ring.roomWanted(), 200);

  // The reader makes room; a wish made since stands.
  ring.skip(250);
  ring.roomMade(100);
  assert.equal(ring.roomWanted(), 200);
  ring.roomMade(200);
  assert.equal(ring.roomWanted(), 0);
  assert.equal(writer.drain(), 0);
  assert.deepEqual(handed.map(([tag]) => tag), [0, 1, 2, 4, 5]);
  const left = new Float32Array(capacity);
  const right = new Float32Array(capacity);
  const got = ring.read(left, right, 0, capacity);
  assert.equal(got, 250);
  assert.equal(left[49], 3, 'the last of what was written before');
  assert.ok(left[50] > 0 && left[50] < 0.01 && left[149] > 4.99, 'the block that leads after the drop fades in');
  assert.equal(left[249], 6);
});

// ---------------------------------------------------------------- simulation

const traces = [
  {
    name: 'a device that renders eight blocks at a time, through a long stall and a short one',
    run: { runs: [{ fromMs: 0, toMs: 20000 }], seconds: 20, burst: 8, stalls: [{ atMs: 4000, forMs: 300 }, { atMs: 8000, forMs: 200 }] },
    expect: { underrunsAfterMs: [1000, 1] },
  },
  {
    name: 'steady arrivals play at a small delay without an underrun',
    run: { runs: [{ fromMs: 0, toMs: 20000 }], seconds: 20 },
    expect: { maxDelayMs: 12, underrunsAfterMs: [1000, 0] },
  },
  {
    name: 'a device that renders four blocks at a time is covered',
    run: { runs: [{ fromMs: 0, toMs: 20000 }], seconds: 20, burst: 4 },
    expect: { maxDelayMs: 20, underrunsAfterMs: [1000, 0] },
  },
  ...[0.992, 1.008].map((renderSpeed) => ({
    name: `a device clock ${renderSpeed < 1 ? 'slower' : 'faster'} than the source by 0.8% is followed, not taken for jitter`,
    run: { runs: [{ fromMs: 0, toMs: 40000 }], seconds: 40, renderSpeed },
    expect: { maxDelayMs: 12, underrunsAfterMs: [10000, 0] },
  })),
  ...[5, 20, 60].map((spreadMs) => ({
    name: `jitter spread over ${spreadMs} ms is covered by the delay, no more`,
    run: { runs: [{ fromMs: 0, toMs: 25000 }], seconds: 25, delayMs: uniform(spreadMs), seed: spreadMs },
    expect: { coversNetworkSpread: true, underrunsAfterMs: [12000, 0] },
  })),
  {
    name: 'a burst after a stall: one smooth gap, and the same stall again is covered',
    run: { runs: [{ fromMs: 0, toMs: 20000 }], seconds: 20, stalls: [{ atMs: 8000, forMs: 150 }, { atMs: 12000, forMs: 150 }] },
    expect: { underrunsAfterMs: [1000, 1], backToTargetByMs: 10000 },
  },
  {
    name: 'a stall leaves a floor: the same stall 12 s later, past the window, is covered',
    run: { runs: [{ fromMs: 0, toMs: 20000 }], seconds: 20, stalls: [{ atMs: 3000, forMs: 100 }, { atMs: 15000, forMs: 100 }] },
    expect: { underrunsAfterMs: [1000, 1] },
  },
  {
    name: 'a stall that comes back every 40 s holds the floor longer each time, until it is covered',
    run: {
      runs: [{ fromMs: 0, toMs: 200000 }],
      seconds: 200,
      stalls: [10000, 50000, 90000, 130000, 170000].map((atMs) => ({ atMs, forMs: 120 })),
    },
    expect: { underrunsAfterMs: [60000, 0] },
  },
  {
    name: 'the floor a one-off stall left decays, and the delay comes back down by stretching',
    run: { runs: [{ fromMs: 0, toMs: 100000 }], seconds: 100, stalls: [{ atMs: 3000, forMs: 150 }] },
    expect: { underrunsAfterMs: [1000, 1], maxDelayMs: 20 },
  },
  {
    name: 'a stall in the page\'s first seconds is covered by the delay it starts with, which then comes down',
    run: { runs: [{ fromMs: 0, toMs: 22000 }], seconds: 22, stalls: [{ atMs: 4000, forMs: 25 }] },
    expect: { underrunsAfterMs: [1000, 0], maxDelayMs: 12 },
  },
  {
    name: 'a stall that comes back less often than the window is covered once it has come back',
    run: {
      runs: [{ fromMs: 0, toMs: 50000 }],
      seconds: 50,
      stalls: [12000, 27000, 42000].map((atMs) => ({ atMs, forMs: 40 })),
    },
    expect: { underrunsAfterMs: [30000, 0] },
  },
  {
    name: 'stalls that stop coming back are forgotten within minutes, and the delay comes back down',
    run: {
      runs: [{ fromMs: 0, toMs: 240000 }],
      seconds: 240,
      stalls: periodicStalls(10, 3000, 3000, 30),
    },
    expect: { underrunsAfterMs: [1000, 0], maxDelayMs: 12 },
  },
  {
    name: 'stalls that recur are jitter: the delay grows to cover them',
    run: {
      runs: [{ fromMs: 0, toMs: 30000 }],
      seconds: 30,
      stalls: periodicStalls(90, 3000, 300, 40),
    },
    expect: { underrunsAfterMs: [20000, 0], coversNetworkSpread: true },
  },
  {
    name: 'a busy core: stalls of 5 to 40 ms at random, every 0.3 to 2 s, are covered once the page has seen them',
    run: { runs: [{ fromMs: 0, toMs: 60000 }], seconds: 60, stalls: busyCore(60000, 7) },
    expect: { underrunsAfterMs: [20000, 0] },
  },
  {
    name: 'a busy spell of three minutes is forgotten within a minute of its end, without an underrun after it',
    run: {
      runs: [{ fromMs: 0, toMs: 300000 }],
      seconds: 300,
      stalls: busyCore(240000, 11).filter(({ atMs }) => atMs >= 60000),
      delayMs: uniform(2),
    },
    expect: { underrunsAfterMs: [240000, 0], maxDelayMs: 12 },
  },
  {
    name: 'a busy spell\'s stalls are forgotten within a minute of its end on a machine whose own spikes reach most of what their floor decays to',
    run: {
      runs: [{ fromMs: 0, toMs: 215000 }],
      seconds: 215,
      // The machine's own: 18 ms every 25 s; the spell's, 60 to 150 s: 24 and 60 ms.
      stalls: [
        ...periodicStalls(9, 7000, 25000, 18),
        ...[[70000, 24], [80000, 60], [100000, 24], [120000, 60], [130000, 24]].map(([atMs, forMs]) => ({ atMs, forMs })),
      ].sort((a, b) => a.atMs - b.atMs),
      delayMs: uniform(8),
      seed: 5,
    },
    expect: { underrunsAfterMs: [150000, 0], maxDelayMs: 32 },
  },
  {
    name: 'stalls too long for the histogram, every 3 s for two minutes, hold the floor while they come, not for minutes after',
    run: {
      runs: [{ fromMs: 0, toMs: 220000 }],
      seconds: 220,
      stalls: periodicStalls(40, 10000, 3000, 110),
    },
    expect: { underrunsAfterMs: [130000, 0], maxDelayMs: 12 },
  },
  {
    name: 'a device that takes 1.4 s to start (PulseAudio, a Bluetooth headset) starts the stream at the live edge, not behind it',
    run: { runs: [{ fromMs: 0, toMs: 20000 }], seconds: 20, deviceStartMs: 1400 },
    expect: { underrunsAfterMs: [1000, 0], backToTargetByMs: 1600, maxDelayMs: 12 },
  },
  {
    name: 'a device held up for 600 ms while playing skips what piled up, at once and without a click',
    run: { runs: [{ fromMs: 0, toMs: 20000 }], seconds: 20, deviceStalls: [{ atMs: 6000, forMs: 600 }] },
    expect: { underrunsAfterMs: [1000, 0], backToTargetByMs: 6800, maxDelayMs: 12 },
  },
  {
    name: 'a device held up while an underrun is concealed skips what piled up and leaves the concealment its own source',
    run: {
      runs: [{ fromMs: 0, toMs: 10000 }],
      seconds: 10,
      stalls: [{ atMs: 1430, forMs: 135 }],
      deviceStalls: [{ atMs: 1500, forMs: 400 }],
      delayMs: uniform(30),
      seed: 77,
    },
    expect: { backToTargetByMs: 6000 },
  },
  ...[true, false].map((sharedMemory) => ({
    name: `a device held up for 2.5 s, longer than the ring holds, comes back at the live edge without a click (${sharedMemory ? 'shared memory' : 'frames posted'})`,
    run: { runs: [{ fromMs: 0, toMs: 22000 }], seconds: 22, deviceStalls: [{ atMs: 6000, forMs: 2500 }], sharedMemory },
    expect: { underrunsAfterMs: [1000, 0], backToTargetByMs: 10000, maxDelayMs: 12 },
  })),
  ...[true, false].map((sharedMemory) => ({
    name: `a device held up for 1.5 s at a delay of 0.8 s, more than the ring holds, comes back without a click (${sharedMemory ? 'shared memory' : 'frames posted'})`,
    run: {
      runs: [{ fromMs: 0, toMs: 20000 }],
      seconds: 20,
      stalls: periodicStalls(3, 4000, 4000, 800),
      deviceStalls: [{ atMs: 13500, forMs: 1500 }],
      sharedMemory,
    },
    expect: { underrunsAfterMs: [5000, 0], backToTargetByMs: 17000 },
  })),
  {
    name: 'a device held up for 900 ms as it starts, then racing through that time, holds instead of playing the ring dry (frames posted in 40 ms batches)',
    run: {
      runs: [{ fromMs: 0, toMs: 20000 }],
      seconds: 20,
      deviceStalls: [{ atMs: 100, forMs: 900, catchUp: true }],
      sharedMemory: false,
      playoutOptions: { jitter: { batchMs: 40 } },
    },
    expect: { underrunsCounted: 0, underrunsAfterMs: [1100, 0], backToTargetByMs: 3000, maxDelayMs: 12 },
  },
  {
    name: 'the wall clock set back 30 s while the starting device races: the hold ends with the race, not when the clock has caught up',
    run: {
      runs: [{ fromMs: 0, toMs: 20000 }],
      seconds: 20,
      deviceStalls: [{ atMs: 100, forMs: 900, catchUp: true }],
      wallStep: { atMs: 1005, byMs: -30000 },
      sharedMemory: false,
      playoutOptions: { jitter: { batchMs: 40 } },
    },
    expect: { underrunsCounted: 0, underrunsAfterMs: [1100, 0], backToTargetByMs: 3000, maxDelayMs: 12 },
  },
  {
    name: 'a device held up for 3 s while the backlog of a network stall still comes in, more than the ring holds, comes back at the live edge without a click (shared memory)',
    run: {
      runs: [{ fromMs: 0, toMs: 15000 }],
      seconds: 15,
      stalls: [{ atMs: 2000, forMs: 820, pieces: 2, overMs: 110 }],
      deviceStalls: [{ atMs: 3000, forMs: 3000 }],
    },
    expect: { underrunsAfterMs: [3000, 0], backToTargetByMs: 9000 },
  },
  // The whole page stands: nothing reaches the ring until just after the
  // device is back, in pieces or (more than the ring holds) at once.
  ...[
    { forMs: 1000, pieces: 2 },
    { forMs: 2300, pieces: 1 },
    { forMs: 900, pieces: 2, racePieces: 6, raceGapMs: 20 },
  ].map(({ forMs, pieces, racePieces = 1, raceGapMs = 0 }) => ({
    name: `a page that stands still for ${forMs} ms while playing, its device then racing through that time${racePieces > 1 ? ` in ${racePieces} bursts ${raceGapMs} ms apart` : ''}, holds instead of playing the ring dry (frames posted in 40 ms batches)`,
    run: {
      runs: [{ fromMs: 0, toMs: 25000 }],
      seconds: 25,
      stalls: [{ atMs: 6000, forMs: forMs + 10, pieces, overMs: 20 }],
      deviceStalls: [{ atMs: 6000, forMs, catchUp: true, racePieces, raceGapMs }],
      sharedMemory: false,
      playoutOptions: { jitter: { batchMs: 40 } },
    },
    expect: { underrunsCounted: 0, backToTargetByMs: 10000, maxDelayMs: 12 },
  })),
  // A device stands still alone while the stream keeps coming, then races
  // through that time (at once, or slowly: each burst below a race, the
  // clock outrunning the stream the whole time).
  ...[
    {
      what: 'stands still for 900 ms while the stream keeps coming, then races through that time: the race eats into the backlog, not the target',
      stall: { forMs: 900 }, seconds: 25, expect: { backToTargetByMs: 10000, maxDelayMs: 12 },
    },
    {
      what: 'stands still for 150 ms, then races: what came while the playout held is skipped, not carried',
      stall: { forMs: 150 }, seconds: 20, expect: { backToTargetByMs: 7500 },
    },
    {
      what: 'stands still for 900 ms, then races through that time in 3 bursts 20 ms apart: what came while the playout held for the race is skipped, not carried',
      stall: { forMs: 900, racePieces: 3, raceGapMs: 20 }, seconds: 20, expect: { backToTargetByMs: 8400 },
    },
    {
      what: 'stands still for 240 ms once its target is down to a few milliseconds, then races through that time in 5 bursts 20 ms apart: a burst the ring cannot cover is held, not played dry',
      stall: { atMs: 11600, forMs: 240, racePieces: 5, raceGapMs: 20 }, seconds: 20,
    },
    {
      what: 'stands still for 1 s, then catches up on that time in 20 bursts 150 ms apart: the playout holds what it renders beyond the wall clock instead of running the ring dry again and again',
      stall: { forMs: 1000, racePieces: 20, raceGapMs: 150 }, seconds: 25, expect: { backToTargetByMs: 10000 },
    },
  ].flatMap(({ what, stall, seconds, expect }) => [true, false].map((sharedMemory) => ({
    name: `a device that ${what} (${sharedMemory ? 'shared memory' : 'frames posted'})`,
    run: {
      runs: [{ fromMs: 0, toMs: seconds * 1000 }],
      seconds,
      deviceStalls: [{ atMs: 6000, catchUp: true, ...stall }],
      sharedMemory,
    },
    expect: { underrunsCounted: 0, ...expect },
  }))),
  ...[true, false].map((sharedMemory) => ({
    // Played, the catch-up ran the ring dry 17 times and left 126 ms of delay.
    name: `a device that starts 900 ms late and catches up on that time in 20 bursts 50 ms apart: the playout holds what it renders beyond the wall clock (${sharedMemory ? 'shared memory' : 'frames posted in 40 ms batches'})`,
    run: {
      runs: [{ fromMs: 0, toMs: 20000 }],
      seconds: 20,
      deviceStalls: [{ atMs: 0, forMs: 900, catchUp: true, racePieces: 20, raceGapMs: 50 }],
      sharedMemory,
      playoutOptions: sharedMemory ? {} : { jitter: { batchMs: 40 } },
    },
    expect: { underrunsAfterMs: [1900, 0], backToTargetByMs: 3000, maxDelayMs: sharedMemory ? 60 : 12 },
  })),
  // Part of the stream came while the page stood, too much for the
  // immediate hold.
  ...[1, 6].map((racePieces) => ({
    name: `a page that stands still for 958 ms while playing, its worker running for the first 304 ms of it, its device then racing${racePieces > 1 ? ` in ${racePieces} bursts 20 ms apart` : ''}: the race eats into the backlog, not the target (frames posted)`,
    run: {
      runs: [{ fromMs: 0, toMs: 25000 }],
      seconds: 25,
      stalls: [{ atMs: 6000, forMs: 304 }, { atMs: 6305, forMs: 660, pieces: 2, overMs: 20 }],
      deviceStalls: [{ atMs: 6000, forMs: 958, catchUp: true, racePieces, raceGapMs: 20 }],
      sharedMemory: false,
    },
    expect: { underrunsCounted: 0, backToTargetByMs: 10000, maxDelayMs: 12 },
  })),
  ...[true, false].map((sharedMemory) => ({
    name: `a device held up for 640 ms whose backlog then comes in pieces skips what piled up (${sharedMemory ? 'shared memory' : 'frames posted'})`,
    run: {
      runs: [{ fromMs: 0, toMs: 25000 }],
      seconds: 25,
      deviceStalls: [{ atMs: 6000, forMs: 640, pieces: 4, overMs: 150 }],
      sharedMemory,
    },
    expect: { underrunsAfterMs: [1000, 0], backToTargetByMs: 8500, maxDelayMs: 12 },
  })),
  {
    name: 'a network stall whose backlog comes in pieces is not taken for a device stall: the same stall again is covered',
    run: {
      runs: [{ fromMs: 0, toMs: 20000 }],
      seconds: 20,
      stalls: [6000, 12000].map((atMs) => ({ atMs, forMs: 800, pieces: 2, overMs: 100 })),
    },
    expect: { underrunsAfterMs: [8000, 0] },
  },
  {
    name: 'an underrun one packet after the start, too soon to find a period, fades out what played without a click',
    run: { runs: [{ fromMs: 0, toMs: 10000 }], seconds: 10, stalls: [{ atMs: 7, forMs: 150 }] },
    expect: { underrunsAfterMs: [1000, 0] },
  },
  {
    name: 'an outage of 3 s (relay away, source on) keeps the target and counts what was lost',
    run: { runs: [{ fromMs: 0, toMs: 20000 }], seconds: 20, lostMs: [6000, 9000] },
    expect: { targetUnchangedAcross: [5500, 11000], backToTargetByMs: 11000, lostPackets: 562 },
  },
  {
    name: 'a source restart at sequence 0 after 3 s of silence keeps the target',
    run: { runs: [{ fromMs: 0, toMs: 6000 }, { fromMs: 9000, toMs: 20000 }], seconds: 20 },
    expect: { targetUnchangedAcross: [5500, 11000], backToTargetByMs: 11000, restarts: 1, lostPackets: 0 },
  },
  {
    name: 'a rate change starts a fresh graph that fades in at the new rate',
    run: { runs: [{ fromMs: 0, toMs: 5000 }, { fromMs: 5000, toMs: 12000, rate: 96000 }], seconds: 12 },
    expect: { graphs: 2, restarts: 1, underrunsAfterMs: [7000, 0] },
  },
];

test('playout over arrival traces: no click at any adjustment, targets from jitter, honest counts', () => {
  for (const { name, run, expect } of traces) {
    const { assembler, graphs, networkSpreadMs } = simulate(run);

    for (const graph of graphs) {
      const step = worstStep(graph.output, graph.rate);
      assert.ok(step < 1.5, `${name}: a step of ${step.toFixed(2)}x the tone's own at ${graph.rate} Hz`);
    }
    const { timeline } = graphs.at(-1);
    if (expect.graphs) assert.equal(graphs.length, expect.graphs, `${name}: graphs`);
    if (expect.restarts !== undefined) assert.equal(assembler.restarts, expect.restarts, `${name}: restarts`);
    if (expect.lostPackets !== undefined) {
      assert.ok(Math.abs(assembler.lost - expect.lostPackets) <= 2, `${name}: lost ${assembler.lost}`);
    }
    if (expect.underrunsCounted !== undefined) {
      assert.equal(graphs.at(-1).playout.underruns, expect.underrunsCounted, `${name}: underruns the page counted`);
    }
    if (expect.underrunsAfterMs) {
      const [from, count] = expect.underrunsAfterMs;
      assert.equal(underrunsAfter(timeline, from), count, `${name}: underruns after ${from} ms`);
    }
    const settled = timeline.filter((t) => t.playing && t.ms > timeline.at(-1).ms - 5000);
    if (expect.maxDelayMs) {
      const worst = Math.max(...settled.map((t) => t.delayMs));
      assert.ok(worst <= expect.maxDelayMs, `${name}: delay ${worst.toFixed(1)} ms`);
    }
    if (expect.coversNetworkSpread) {
      // Close to what the network did (the underrun count says whether it
      // covers it), plus at most a packet, a block and the margin.
      const delay = settled.at(-1).delayMs;
      const low = networkSpreadMs - 5;
      const high = networkSpreadMs + 10;
      assert.ok(delay >= low && delay <= high, `${name}: delay ${delay.toFixed(1)} ms for a spread of ${low.toFixed(1)} ms`);
    }
    if (expect.targetUnchangedAcross) {
      const [before, after] = expect.targetUnchangedAcross.map((ms) => at(timeline, ms).targetMs);
      assert.ok(Math.abs(after - before) < 1, `${name}: target ${before.toFixed(1)} ms before, ${after.toFixed(1)} ms after`);
    }
    if (expect.backToTargetByMs) {
      const point = at(timeline, expect.backToTargetByMs);
      assert.ok(point.playing, `${name}: playing again`);
      assert.ok(Math.abs(point.delayMs - point.targetMs) < 4, `${name}: delay ${point.delayMs.toFixed(1)} ms, target ${point.targetMs.toFixed(1)} ms`);
    }
  }
});

// ------------------------------------------------------------------ stretch

const stretchRate = 48000;
const stretched = [
  { name: 'a 440 Hz sine', at: (t) => 0.5 * Math.sin(2 * Math.PI * 440 * t) },
  {
    name: 'a C major chord',
    at: (t) => (Math.sin(2 * Math.PI * 261.63 * t) + Math.sin(2 * Math.PI * 329.63 * t) + Math.sin(2 * Math.PI * 392 * t)) / 6,
  },
];
const moves = [
  { name: 'grown by 30 ms', fromMs: 20, toMs: 50 },
  { name: 'trimmed by 30 ms', fromMs: 50, toMs: 20 },
];

// Plays a signal that is always there to read at a target delay of fromMs,
// then at toMs, and returns the output with the delay and step counts.
function stretchRun(signal, { fromMs, toMs }) {
  const frames = (ms) => Math.round((ms / 1000) * stretchRate);
  const ring = new FrameRing(new ArrayBuffer(FrameRing.bytesFor(stretchRate)), stretchRate);
  const playout = new Playout(ring, stretchRate);
  let target = frames(fromMs);
  playout.targetDelay = () => target;
  const source = new Float32Array(12 * stretchRate);
  for (let i = 0; i < source.length; i++) source[i] = signal.at(i / stretchRate);
  let written = 0;
  const write = (until) => {
    const chunk = new Float32Array(2 * (until - written));
    for (let i = 0; i < until - written; i++) chunk[2 * i] = chunk[2 * i + 1] = source[written + i];
    ring.write(chunk);
    written = until;
  };
  const left = new Float32Array(block);
  const right = new Float32Array(block);
  const output = [];
  let movedAt = 0;
  let reachedAt = -1;
  for (let clock = 0; clock < 10 * stretchRate; clock += block) {
    write(Math.min(source.length, clock + frames(60)));
    if (clock >= 3 * stretchRate && movedAt === 0) {
      target = frames(toMs);
      movedAt = clock;
    }
    playout.render(left, right);
    output.push(...left);
    if (movedAt && reachedAt < 0 && Math.abs(playout.delay() - target) <= playout.hysteresis) reachedAt = clock;
  }
  return { playout, source, output, movedAt, reachedAt, target };
}

test('a stretch of a few percent grows or trims a sine and a chord without a step the signal does not make, and plays on in place', () => {
  for (const signal of stretched) {
    let own = 0;
    for (let i = 1; i < stretchRate; i++) own = Math.max(own, Math.abs(signal.at(i / stretchRate) - signal.at((i - 1) / stretchRate)));
    for (const move of moves) {
      const what = `${signal.name} ${move.name}`;
      const { playout, source, output, movedAt, reachedAt, target } = stretchRun(signal, move);
      assert.equal(playout.underruns, 0, `${what}: underruns`);
      let worst = 0;
      for (let i = stretchRate; i < output.length; i++) worst = Math.max(worst, Math.abs(output[i] - output[i - 1]));
      assert.ok(worst < 1.5 * own, `${what}: a step of ${(worst / own).toFixed(2)}x the signal's own`);

      // No faster than the rate (a step's overshoot aside), and there.
      const movedBy = Math.abs(move.toMs - move.fromMs) / 1000 * stretchRate;
      assert.ok(reachedAt > 0, `${what}: the delay reached its target`);
      const took = reachedAt - movedAt;
      // A grow far from its target may go faster, up to maxGrowRate.
      const fastest = move.toMs > move.fromMs ? playout.maxGrowRate : playout.stretchRate;
      assert.ok(took >= (movedBy - playout.hysteresis - playout.maxStep) / fastest, `${what}: ${movedBy} frames in ${took}`);
      assert.ok(took <= 1.5 * movedBy / playout.stretchRate + playout.trimAfter, `${what}: ${movedBy} frames in ${took}`);
      assert.ok(Math.abs(playout.delay() - target) <= playout.hysteresis, `${what}: delay ${playout.delay()} for ${target}`);

      // Once the stretch is done the output is the stream itself, to the
      // frame, at the delay the playout counts.
      const clock = output.length;
      for (let i = clock - 2000; i < clock; i++) {
        const frame = i - playout.delay();
        assert.equal(output[i], source[frame], `${what}: output frame ${i} is stream frame ${frame}`);
      }
    }
  }
});

test('an underrun continues the tone it cut off without a step the tone does not make, then fades it out', () => {
  for (const rate of [44100, 48000]) {
    for (const hz of [440, 1000, 97]) {
      const ring = new FrameRing(new ArrayBuffer(FrameRing.bytesFor(rate)), rate);
      const playout = new Playout(ring, rate);
      const w = (2 * Math.PI * hz) / rate;
      const tone = new Float32Array(2 * rate / 2);
      for (let f = 0; f < rate / 2; f++) tone[2 * f] = tone[2 * f + 1] = amplitude * Math.sin(w * f);
      ring.write(tone);
      const left = new Float32Array(block);
      const right = new Float32Array(block);
      const output = [];
      for (let clock = 0; clock < rate; clock += block) {
        playout.render(left, right);
        output.push(...left);
      }
      assert.equal(playout.underruns, 1, `${hz} Hz at ${rate} Hz: underruns`);
      const own = amplitude * 2 * Math.sin(w / 2);
      let worst = 0;
      for (let i = 1; i < output.length; i++) worst = Math.max(worst, Math.abs(output[i] - output[i - 1]));
      assert.ok(worst < 1.2 * own, `${hz} Hz at ${rate} Hz: a step of ${(worst / own).toFixed(2)}x the tone's own`);
      const concealedMs = (playout.concealedFrames / rate) * 1000;
      assert.ok(concealedMs >= 30 && concealedMs <= 50, `${hz} Hz at ${rate} Hz: concealed for ${concealedMs.toFixed(1)} ms`);
      assert.equal(output.at(-1), 0, 'then silence');
    }
  }
});

test('an underrun while the stream is still fading back in continues from what was heard, without a click', () => {
  for (const rate of [44100, 48000]) {
    const ring = new FrameRing(new ArrayBuffer(FrameRing.bytesFor(rate)), rate);
    const playout = new Playout(ring, rate);
    const w = (2 * Math.PI * 440) / rate;
    let written = 0;
    const write = (frames) => {
      const chunk = new Float32Array(2 * frames);
      for (let f = 0; f < frames; f++) chunk[2 * f] = chunk[2 * f + 1] = amplitude * Math.sin(w * (written + f));
      ring.write(chunk);
      written += frames;
    };
    const left = new Float32Array(block);
    const right = new Float32Array(block);
    const output = [];
    const render = (blocks) => {
      for (let i = 0; i < blocks; i++) {
        playout.render(left, right);
        output.push(...left);
      }
    };
    write(rate / 2);
    render(Math.ceil(rate / 2 / block) + 20); // runs dry
    // Back for a moment only: the stream fades in and runs dry again within its fade.
    for (const frames of [block + 40, block + 90, 2 * block + 10]) {
      render(30);
      write(frames);
      render(3);
    }
    assert.ok(playout.underruns >= 3, `${rate} Hz: underruns ${playout.underruns}`);
    const own = amplitude * 2 * Math.sin(w / 2);
    let worst = 0;
    for (let i = 1; i < output.length; i++) worst = Math.max(worst, Math.abs(output[i] - output[i - 1]));
    assert.ok(worst < 1.5 * own, `${rate} Hz: a step of ${(worst / own).toFixed(2)}x the tone's own`);
  }
});

test('the output meter reads the tone\'s frequency through blocks that held for the device', () => {
  const rate = 44100;
  const meter = new OutputMeter(rate);
  const left = new Float32Array(block);
  const right = new Float32Array(block);
  let phase = 0;
  const play = (seconds, playing) => {
    for (let b = 0; b < Math.round((seconds * rate) / block); b++) {
      for (let i = 0; i < block; i++) left[i] = right[i] = playing ? amplitude * Math.sin((2 * Math.PI * 440 * phase++) / rate) : 0;
      meter.measure(left, right, playing);
    }
  };
  // A device racing through held frames renders half a second of silence
  // within a block or two of the wall clock; the tone plays on each side.
  for (const [seconds, playing] of [[0.6, true], [0.3, false], [0.25, true], [0.5, false], [0.4, true]]) {
    play(seconds, playing);
    assert.ok(Math.abs(meter.frequency - 440) < 2, `after ${seconds} s ${playing ? 'playing' : 'held'}: ${meter.frequency} Hz`);
  }
  assert.ok(meter.rms() < amplitude / Math.SQRT2, 'the level counts the silence: it is what was played');
});
