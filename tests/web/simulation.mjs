// SPDX-License-Identifier: AGPL-3.0-or-later
// The page's playout on a simulated network and audio device: a tone's
// packets through the assembler, the ring and the playout as the page wires
// them, rendering on an audio clock. The playout tests check traces of it;
// bench/playout-sweep.mjs runs random ones against another revision.
import { FRAMES_PER_PACKET } from '../../web/packet.js';
import { FrameRing, RingWriter } from '../../web/ring.js';
import { Playout } from '../../web/playout.js';
import { StreamAssembler } from '../../web/assembler.js';
import { encode } from './encode.mjs';

const pageModules = { FrameRing, RingWriter, Playout, StreamAssembler };

export const amplitude = 0.5;
export const frequency = 440;
export const block = 128;

export function random(seed) {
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
// assembler -> ring -> playout, a fresh audio graph on a rate change; with
// shared memory the ring is written from another thread (blocks wait there
// for room), without it the worklet writes it itself. wallStep sets the wall
// clock the worklet reads by byMs from atMs on. modules: the page's classes
// to run (another revision's, for a comparison).
export function simulate({
  runs, seconds, delayMs = () => 1, stalls = [], lostMs = [Infinity, Infinity], burst = 1, renderSpeed = 1, seed = 1,
  deviceStartMs = 0, deviceStalls = [], sharedMemory = true, playoutOptions = {},
  wallStep = { atMs: Infinity, byMs: 0 }, modules = pageModules,
}) {
  const next = random(seed);
  let previous = 0;
  const arrivals = sourcePackets(runs).filter((p) => p.sendMs < lostMs[0] || p.sendMs >= lostMs[1]).map((packet) => {
    let at = Math.max(previous, packet.sendMs + delayMs(next));
    // What a stall held back comes at its end, or in `pieces` over `overMs`.
    for (const { atMs, forMs, pieces = 1, overMs = 0 } of stalls) {
      const piece = Math.floor(((packet.sendMs - atMs) * pieces) / forMs);
      if (at >= atMs && at < atMs + forMs) at = atMs + forMs;
      if (at === atMs + forMs && piece >= 0 && piece < pieces) at += (piece * overMs) / pieces;
    }
    previous = at;
    return { ...packet, at, reconnected: packet.sendMs >= lostMs[1] && previous < lostMs[1] + 1000 };
  });

  const { FrameRing, RingWriter, Playout, StreamAssembler } = modules;
  const assembler = new StreamAssembler('default');
  let rate = runs[0].rate ?? 48000;
  let graph = null;
  const graphs = [];
  const newGraph = () => {
    const ring = new FrameRing(new ArrayBuffer(FrameRing.bytesFor(rate * 2)), rate * 2);
    const playout = new Playout(ring, rate, playoutOptions);
    const writer = new RingWriter(ring, rate * 2);
    const write = sharedMemory
      ? (samples) => writer.write(samples)
      : (samples) => { playout.makeRoom(samples.length / 2); ring.write(samples); };
    graph = { rate, ring, writer, write, playout, output: [], timeline: [], startMs: 0, held: [] };
    graphs.push(graph);
  };
  newGraph();

  // A device stall with `pieces` over `overMs`: what arrived while it stood
  // still reaches the ring in that many parts after it, spread over overMs
  // (the worklet's thread, held too, catching up on the blocks posted to it).
  const inPieces = deviceStalls.filter((s) => s.pieces).map((s) => ({ ...s, released: 0 }));
  const holding = (ms) => inPieces.some(({ atMs, forMs, overMs }) => ms >= atMs && ms < atMs + forMs + overMs);
  const releasePieces = (ms) => {
    for (const stall of inPieces) {
      const { atMs, forMs, overMs, pieces } = stall;
      const since = ms - atMs - forMs;
      if (since < 0 || stall.released > pieces) continue;
      // Piece k is due overMs / pieces after piece k - 1; past the window,
      // whatever is still held goes.
      const due = since >= overMs ? pieces : Math.floor((since * pieces) / overMs);
      if (due < stall.released) continue;
      const share = due >= pieces ? graph.held.length : Math.ceil(graph.held.length / (pieces - due));
      for (const samples of graph.held.splice(0, share)) graph.write(samples);
      stall.released = due + 1;
    }
  };

  // A device stall with `catchUp` ends with the device rendering the time
  // it stood still as fast as it can (WebKit's audio thread as it starts),
  // at once or in `racePieces` bursts `raceGapMs` apart.
  const catchUps = deviceStalls.filter((s) => s.catchUp).map((s) => {
    const racePieces = s.racePieces ?? 1;
    return { ...s, racePieces, raceGapMs: s.raceGapMs ?? 0, piecesLeft: racePieces };
  });

  const left = new Float32Array(block);
  const right = new Float32Array(block);
  let nowMs = 0;
  let delivered = 0;
  while (nowMs < seconds * 1000) {
    // A device that asks for `burst` blocks at a time renders them together.
    const blocks = burst;
    let racing = 0;
    for (const stall of catchUps) {
      const { atMs, forMs, racePieces, raceGapMs } = stall;
      const piece = racePieces - stall.piecesLeft;
      if (stall.piecesLeft === 0 || nowMs < atMs + forMs + piece * raceGapMs) continue;
      racing += Math.round((forMs / 1000) * graph.rate / block / racePieces);
      stall.piecesLeft--;
    }
    releasePieces(nowMs);
    while (delivered < arrivals.length && arrivals[delivered].at <= nowMs) {
      const arrival = arrivals[delivered++];
      if (arrival.reconnected && !arrivals[delivered - 2]?.reconnected) assembler.startOver();
      const result = assembler.push(arrival.bytes);
      if (result.rateChanged && assembler.sampleRate !== graph.rate) {
        rate = assembler.sampleRate;
        newGraph();
        graph.startMs = nowMs;
      }
      for (const b of result.blocks) (holding(nowMs) ? graph.held.push(b.samples) : graph.write(b.samples));
    }
    graph.writer.drain();
    // A device still starting, or held up, renders nothing: frames wait in the ring.
    if (nowMs < deviceStartMs || deviceStalls.some(({ atMs, forMs }) => nowMs >= atMs && nowMs < atMs + forMs)) {
      nowMs += (block * 1000) / graph.rate;
      continue;
    }
    for (let i = 0; i < blocks + racing; i++) {
      const { playout } = graph;
      const wallMs = nowMs + (nowMs >= wallStep.atMs ? wallStep.byMs : 0);
      const playing = playout.render(left, right, wallMs);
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
export function worstStep(output, rate) {
  const own = amplitude * 2 * Math.sin(Math.PI * frequency / rate);
  let worst = 0;
  for (let i = 1; i < output.length; i++) worst = Math.max(worst, Math.abs(output[i] - output[i - 1]));
  return worst / own;
}

export const at = (timeline, ms) => timeline.find((t) => t.ms >= ms);
export const underrunsAfter = (timeline, ms) => timeline.filter((t, i) => i > 0 && t.ms >= ms && timeline[i - 1].playing && !t.playing).length;

export const uniform = (spreadMs) => (next) => 1 + next() * spreadMs;

// count stalls of forMs, the first at fromMs, one every everyMs.
export const periodicStalls = (count, fromMs, everyMs, forMs) => Array.from({ length: count }, (_, i) => ({ atMs: fromMs + i * everyMs, forMs }));

// A machine whose other work holds the page's threads up now and then.
export function busyCore(untilMs, seed) {
  const next = random(seed);
  const stalls = [];
  for (let atMs = 1000; atMs < untilMs; atMs += 300 + next() * 1700) stalls.push({ atMs, forMs: 5 + next() * 35 });
  return stalls;
}
