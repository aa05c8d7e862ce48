// SPDX-License-Identifier: AGPL-3.0-or-later
// The playout of two revisions of the page over the same random traces:
// network stalls and audio devices that stand still, alone or with their
// whole page, and race through the time they missed. Prints, per kind of
// trace, the underruns the page counted, its holds for the device, the
// seconds it played more than 50 ms above its target, its mean delay while
// playing, and the traces with a click, for the baseline, the candidate and
// their ratio.
//
//   node bench/playout-sweep.mjs BASELINE_WEB_DIR [CANDIDATE_WEB_DIR] [--traces N]
//
// A baseline is another revision's web/, e.g.
//   git archive <rev> web | tar -x -C /tmp/base   (then /tmp/base/web)
import path from 'node:path';
import { parseArgs } from 'node:util';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { block, random, simulate, worstStep } from '../tests/web/simulation.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const { values, positionals } = parseArgs({ allowPositionals: true, options: { traces: { type: 'string', default: '180' } } });
if (positionals.length < 1) {
  console.error('usage: node bench/playout-sweep.mjs BASELINE_WEB_DIR [CANDIDATE_WEB_DIR] [--traces N]');
  process.exit(2);
}
const [baselineDir, candidateDir = path.join(here, '..', 'web')] = positionals;
const traceCount = Number(values.traces);

async function modulesFrom(dir) {
  const load = (file) => import(pathToFileURL(path.resolve(dir, file)).href);
  const [{ FrameRing, RingWriter }, { Playout }, { StreamAssembler }] = await Promise.all(['ring.js', 'playout.js', 'assembler.js'].map(load));
  return { FrameRing, RingWriter, Playout, StreamAssembler };
}

// A stand-still every 3 to 9 s of 150 to 1350 ms, of the kind's share:
// whole: the page stands with the device (nothing comes until it is back);
// partial: the worker runs for 10 to 60% of it; device: the stream keeps
// coming; each followed by a race in 1 to 6 bursts 20 ms apart, but for
// `device` without `racing`. The rest are network stalls of a third as
// long whose backlog comes in pieces.
const kinds = [
  { name: 'device stand-stills, no race', whole: 0, partial: 0, device: 0.8, racing: false },
  { name: 'device stand-stills, racing after', whole: 0, partial: 0, device: 0.8, racing: true },
  { name: 'whole-page stand-stills 30%, racing', whole: 0.3, partial: 0, device: 0.5, racing: false },
  { name: 'partial stand-stills 40%, racing', whole: 0, partial: 0.4, device: 0.4, racing: false },
];

function trace(seed, kind) {
  const next = random(seed * 7919);
  const sharedMemory = next() < 0.5;
  const deviceStalls = [];
  const stalls = [];
  const race = () => ({ catchUp: true, racePieces: 1 + Math.floor(next() * 6), raceGapMs: 20 });
  for (let atMs = 4000 + next() * 3000; atMs < 36000; atMs += 3000 + next() * 6000) {
    const forMs = 150 + next() * 1200;
    const roll = next();
    if (roll < kind.whole) {
      stalls.push({ atMs, forMs: forMs + 10, pieces: 1 + Math.floor(next() * 3), overMs: 20 });
      deviceStalls.push({ atMs, forMs, ...race() });
    } else if (roll < kind.whole + kind.partial) {
      const part = forMs * (0.1 + next() * 0.5);
      stalls.push({ atMs, forMs: part }, { atMs: atMs + part + 1, forMs: forMs - part + 10, pieces: 2, overMs: 20 });
      deviceStalls.push({ atMs, forMs, ...race() });
    } else if (roll < kind.whole + kind.partial + kind.device) {
      deviceStalls.push({ atMs, forMs, ...(kind.racing ? race() : {}) });
    } else {
      stalls.push({ atMs, forMs: forMs / 3, pieces: 1 + Math.floor(next() * 3), overMs: 60 });
    }
  }
  const batchMs = next() < 0.5 ? 0 : 40;
  return {
    runs: [{ fromMs: 0, toMs: 40000 }], seconds: 40, seed, stalls, deviceStalls, sharedMemory,
    delayMs: (n) => 1 + n() * 4, playoutOptions: sharedMemory ? {} : { jitter: { batchMs } },
  };
}

function measure(modules, kind) {
  const totals = { underruns: 0, holds: 0, secondsAbove: 0, clicks: 0, delayMs: 0 };
  let playingBlocks = 0;
  for (let seed = 0; seed < traceCount; seed++) {
    const { graphs } = simulate({ ...trace(seed, kind), modules });
    for (const graph of graphs) if (worstStep(graph.output, graph.rate) >= 1.5) totals.clicks++;
    const { playout, timeline, rate } = graphs.at(-1);
    totals.underruns += playout.underruns;
    totals.holds += playout.holds ?? 0;
    totals.secondsAbove += (timeline.filter((t) => t.playing && t.delayMs - t.targetMs > 50).length * block) / rate;
    for (const t of timeline) {
      if (!t.playing) continue;
      totals.delayMs += t.delayMs;
      playingBlocks++;
    }
  }
  totals.delayMs /= playingBlocks;
  return totals;
}

const [baseline, candidate] = await Promise.all([modulesFrom(baselineDir), modulesFrom(candidateDir)]);
const ratio = (a, b) => (a === 0 ? (b === 0 ? '1.00x' : '-') : `${(b / a).toFixed(2)}x`);
console.log(`${traceCount} traces of 40 s per kind; baseline ${baselineDir}, candidate ${candidateDir}`);
console.log('| | underruns | holds for the device | seconds > 50 ms above the target | mean delay (ms) | traces with a click |');
console.log('|---|---|---|---|---|---|');
for (const kind of kinds) {
  const a = measure(baseline, kind);
  const b = measure(candidate, kind);
  const cell = (key, digits = 0) => `${a[key].toFixed(digits)} → ${b[key].toFixed(digits)} (${ratio(a[key], b[key])})`;
  console.log(`| ${kind.name} | ${cell('underruns')} | ${cell('holds')} | ${cell('secondsAbove', 1)} | ${cell('delayMs', 1)} | ${a.clicks} → ${b.clicks} |`);
}
