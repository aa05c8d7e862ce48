// SPDX-License-Identifier: AGPL-3.0-or-later
// A listener through a busy spell, heard at the sink: the page plays a steady
// tone on the original for a quiet spell, then a busy loop is pinned to one
// of the cores the benchmark runs on, then the loop stops and the page plays
// on. Each phase's glitches are counted at the sink, and the page's delay
// (capture to output, from the worklet's reports and the output latency) is
// sampled every second, to see how soon it comes back to its quiet value.
// Usage: taskset -c 0,1 node bench/listener-under-load.mjs; ORRA_BROWSERS
// picks the browsers; ORRA_QUIET_SECONDS, ORRA_LOAD_SECONDS and
// ORRA_AFTER_SECONDS the phases (120, 300, 120); ORRA_HOG_CPU the busy
// loop's core (else the first this process may run on); ORRA_TIER the tier
// (original); ORRA_WEB_DIR another revision's page to serve.
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import {
  listen, median, sleep, startRelay, startStream, stats, stopAll,
} from '../tests/e2e/harness.mjs';
import { atTheSink, glitches, pageRelayArgs, rate, record } from './sink.mjs';

const seconds = (name, fallback) => Number(process.env[name] ?? fallback);
const phases = {
  quiet: seconds('ORRA_QUIET_SECONDS', 120),
  load: seconds('ORRA_LOAD_SECONDS', 300),
  after: seconds('ORRA_AFTER_SECONDS', 120),
};
const withinMs = 5;
const tier = process.env.ORRA_TIER ?? 'original';

function hogCpu() {
  if (process.env.ORRA_HOG_CPU) return process.env.ORRA_HOG_CPU;
  const allowed = readFileSync('/proc/self/status', 'utf8').match(/^Cpus_allowed_list:\s*(\d+)/m);
  return allowed ? allowed[1] : '0';
}

function startHog(cpu) {
  return spawn('taskset', ['-c', cpu, 'sh', '-c', 'while :; do :; done'], { stdio: 'ignore' });
}

// Samples the page once a second until the phase ends: its capture-to-output
// delay and its counters.
async function samplePhase(page, stream, phase, lengthS, into) {
  const end = Date.now() + lengthS * 1000;
  const startedAt = Date.now();
  while (Date.now() < end) {
    const now = await stats(page);
    const fedAt = stream.startEpochMs + (now.playedFramePosition / stream.rate) * 1000;
    into.push({
      phase,
      atS: (Date.now() - startedAt) / 1000,
      delayMs: now.playedAtEpochMs - fedAt + now.outputLatencyMs,
      targetMs: now.targetMs,
      underruns: now.underruns,
    });
    await sleep(1000);
  }
}

async function underLoad(browser, pulse, cpu) {
  const relay = await startRelay(0, 0, undefined, pageRelayArgs);
  const stream = await startStream({ room: 'load', udpPort: relay.udpPort, amplitude: 0.5 });
  const { page } = await listen(browser, relay.httpPort, 'load', tier);
  await sleep(5000); // past the fade-in
  const recorder = record(pulse.server);
  const samples = [];
  const recordedFrom = Date.now();
  const boundaries = {};
  let hog = null;
  try {
    await samplePhase(page, stream, 'quiet', phases.quiet, samples);
    boundaries.load = (Date.now() - recordedFrom) / 1000;
    hog = startHog(cpu);
    await samplePhase(page, stream, 'load', phases.load, samples);
    hog.kill();
    hog = null;
    boundaries.after = (Date.now() - recordedFrom) / 1000;
    await samplePhase(page, stream, 'after', phases.after, samples);
  } finally {
    hog?.kill();
  }
  const times = glitches(recorder.stop().samples, 0.5);
  await page.close();
  await stopAll();
  return { samples, times, boundaries };
}

function describePhase(samples, phase) {
  const own = samples.filter((s) => s.phase === phase);
  if (!own.length) return null;
  return {
    delayMs: median(own.map((s) => s.delayMs)),
    targetMs: median(own.map((s) => s.targetMs)),
    underruns: own.at(-1).underruns - own[0].underruns,
  };
}

// Seconds after the load ended until the delay came within withinMs of its
// quiet value and stayed there; null if it never did.
function recovery(samples, quietMs) {
  const after = samples.filter((s) => s.phase === 'after');
  let since = null;
  for (const s of after) {
    if (s.delayMs <= quietMs + withinMs) since ??= s.atS;
    else since = null;
  }
  return since;
}

const cpu = hogCpu();
const results = [];
await atTheSink(async (engine, browser, { pulse }) => {
  results.push({ engine, version: await browser.version(), ...await underLoad(browser, pulse, cpu) });
});

console.log(`a steady tone at the sink, ${rate / 1000} kHz, on ${tier}: ${phases.quiet} s quiet, ${phases.load} s with a busy loop `
  + `on core ${cpu}, ${phases.after} s after it`);
for (const { version, samples, times, boundaries } of results) {
  // The quiet value: its last half, once the page has settled.
  const quietSamples = samples.filter((s) => s.phase === 'quiet' && s.atS >= phases.quiet / 2);
  const quietMs = median(quietSamples.map((s) => s.delayMs));
  const inPhase = (from, to) => times.filter((t) => t >= from && t < to);
  const glitchesIn = {
    quiet: inPhase(0, boundaries.load),
    load: inPhase(boundaries.load, boundaries.after),
    after: inPhase(boundaries.after, Infinity),
  };
  console.log(`${version}:`);
  for (const phase of Object.keys(phases)) {
    const described = describePhase(samples, phase);
    if (!described) continue;
    const { delayMs, targetMs, underruns } = described;
    const heard = glitchesIn[phase];
    console.log(`  ${phase.padEnd(6)} delay ${delayMs.toFixed(1)} ms (median), target ${targetMs.toFixed(1)} ms, `
      + `${heard.length} glitches${heard.length ? ` (at ${heard.map((t) => `${t.toFixed(1)} s`).join(', ')})` : ''}, `
      + `${underruns} underruns the page counted`);
  }
  const back = recovery(samples, quietMs);
  const atMinute = samples.filter((s) => s.phase === 'after' && Math.abs(s.atS - 60) <= 5);
  console.log(`  quiet delay ${quietMs.toFixed(1)} ms; after the load: `
    + `${back === null ? `not back within ${withinMs} ms` : `back within ${withinMs} ms after ${back.toFixed(0)} s`}, `
    + `${atMinute.length ? `${(median(atMinute.map((s) => s.delayMs)) - quietMs).toFixed(1)} ms above it a minute on` : ''}`);
  console.log(`  delay every 10 s: ${samples.filter((_, i) => i % 10 === 0)
    .map((s) => `${s.phase[0]}${s.delayMs.toFixed(0)}`).join(' ')}`);
}
