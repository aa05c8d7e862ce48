// SPDX-License-Identifier: AGPL-3.0-or-later
// Unit tests of the worklet's side: the frame ring, and playout driven by
// synthetic arrival traces through the assembler, the ring and the playout
// as the page wires them, rendering on an audio clock.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { FRAMES_PER_PACKET } from '../../web/packet.js';
import { FrameRing } from '../../web/ring.js';
import { Playout } from '../../web/playout.js';
import { StreamAssembler } from '../../web/assembler.js';
import { encode } from './encode.mjs';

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

// ---------------------------------------------------------------- simulation

const amplitude = 0.5;
const frequency = 440;
const block = 128;

function random(seed) {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// The source's packets: runs of a tone, each run starting at sequence 0 (a
// start or restart of the source), at its rate. A packet leaves when its
// last frame was captured.
function sourcePackets(runs) {
  const packets = [];
  for (const { fromMs, toMs, rate = 48000 } of runs) {
    const packetMs = (FRAMES_PER_PACKET / rate) * 1000;
    for (let sequence = 0; fromMs + (sequence + 1) * packetMs <= toMs; sequence++) {
      const first = sequence * FRAMES_PER_PACKET;
      const w = (2 * Math.PI * frequency) / rate;
      packets.push({
        sendMs: fromMs + (sequence + 1) * packetMs,
        bytes: encode({ sequence, rate, fill: (i) => amplitude * Math.sin(w * (first + (i >> 1))) }),
      });
    }
  }
  return packets;
}

// Renders `seconds` of output while the packets arrive as the network
// delivers them: each packet's own delay, in order (one TCP stream), and
// held back over stalls; packets sent while the relay is away (lostMs) never
// arrive, and the page reconnects before the next. The page's wiring:
// assembler -> ring -> playout, a fresh audio graph on a rate change.
function simulate({
  runs, seconds, delayMs = () => 1, stalls = [], lostMs = [Infinity, Infinity], burst = 1, renderSpeed = 1, seed = 1,
}) {
  const next = random(seed);
  let previous = 0;
  const arrivals = sourcePackets(runs).filter((p) => p.sendMs < lostMs[0] || p.sendMs >= lostMs[1]).map((packet) => {
    let at = Math.max(previous, packet.sendMs + delayMs(next));
    for (const { atMs, forMs } of stalls) if (at >= atMs && at < atMs + forMs) at = atMs + forMs;
    previous = at;
    return { ...packet, at, reconnected: packet.sendMs >= lostMs[1] && previous < lostMs[1] + 1000 };
  });

  const assembler = new StreamAssembler('default');
  let rate = runs[0].rate ?? 48000;
  let graph = null;
  const graphs = [];
  const newGraph = () => {
    const ring = new FrameRing(new ArrayBuffer(FrameRing.bytesFor(rate * 2)), rate * 2);
    graph = { rate, ring, playout: new Playout(ring, rate), output: [], timeline: [], startMs: 0 };
    graphs.push(graph);
  };
  newGraph();

  const left = new Float32Array(block);
  const right = new Float32Array(block);
  let nowMs = 0;
  let delivered = 0;
  while (nowMs < seconds * 1000) {
    // A device that asks for `burst` blocks at a time renders them together.
    const blocks = burst;
    while (delivered < arrivals.length && arrivals[delivered].at <= nowMs) {
      const arrival = arrivals[delivered++];
      if (arrival.reconnected && !arrivals[delivered - 2]?.reconnected) assembler.startOver();
      const result = assembler.push(arrival.bytes);
      if (result.rateChanged && assembler.sampleRate !== graph.rate) {
        rate = assembler.sampleRate;
        newGraph();
        graph.startMs = nowMs;
      }
      for (const b of result.blocks) graph.ring.write(b.samples);
    }
    for (let i = 0; i < blocks; i++) {
      const { playout } = graph;
      const playing = playout.render(left, right);
      graph.output.push(...left);
      graph.timeline.push({
        ms: nowMs,
        playing,
        delayMs: ((playout.delay() - playout.jitter.base) / graph.rate) * 1000,
        targetMs: ((playout.targetDelay(block) - playout.jitter.base) / graph.rate) * 1000,
      });
    }
    nowMs += (blocks * block * 1000) / graph.rate / renderSpeed;
  }
  // What the network did: the spread of packet lateness (arrival minus
  // capture) over the last 10 s, the latest above the earliest.
  const recent = arrivals.filter((a) => a.at > seconds * 1000 - 10000).map((a) => a.at - a.sendMs);
  const networkSpreadMs = recent.length ? Math.max(...recent) - Math.min(...recent) : 0;
  return { assembler, graphs, networkSpreadMs };
}

// The largest sample-to-sample step, against the tone's own largest step.
function worstStep(output, rate) {
  const own = amplitude * 2 * Math.sin(Math.PI * frequency / rate);
  let worst = 0;
  for (let i = 1; i < output.length; i++) worst = Math.max(worst, Math.abs(output[i] - output[i - 1]));
  return worst / own;
}

const at = (timeline, ms) => timeline.find((t) => t.ms >= ms);
const underrunsAfter = (timeline, ms) => timeline.filter((t, i) => i > 0 && t.ms >= ms && timeline[i - 1].playing && !t.playing).length;

const uniform = (spreadMs) => (next) => 1 + next() * spreadMs;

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
    name: 'a one-off stall is forgotten after the window, and the delay comes back down',
    run: { runs: [{ fromMs: 0, toMs: 20000 }], seconds: 20, stalls: [{ atMs: 3000, forMs: 150 }] },
    expect: { underrunsAfterMs: [1000, 1], maxDelayMs: 12 },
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
    name: 'stalls that recur are jitter: the delay grows to cover them',
    run: {
      runs: [{ fromMs: 0, toMs: 30000 }],
      seconds: 30,
      stalls: Array.from({ length: 90 }, (_, i) => ({ atMs: 3000 + i * 300, forMs: 40 })),
    },
    expect: { underrunsAfterMs: [20000, 0], coversNetworkSpread: true },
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
