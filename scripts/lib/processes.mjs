// SPDX-License-Identifier: AGPL-3.0-or-later
// Starting and stopping the relay and orra-quelto-stream as child processes
// on loopback, for the end-to-end tests, the cluster tests, the benchmarks and
// scripts/cluster. Needs nothing from npm.
import { spawn } from 'node:child_process';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export const repo = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
export const buildDir = process.env.ORRA_BUILD_DIR ?? resolve(repo, 'build');
const relayBinary = resolve(buildDir, 'relay/orra-quelto-relay');
const streamBinary = resolve(buildDir, 'tools/orra-quelto-stream');

const children = new Set();

export function waitForLine(child, pattern, what, timeoutMs = 15000) {
  return new Promise((resolvePromise, reject) => {
    let seen = '';
    const timer = setTimeout(() => reject(new Error(`${what}: no line matching ${pattern} in ${timeoutMs} ms\n${seen}`)), timeoutMs);
    const onData = (chunk) => {
      seen += chunk.toString();
      const match = seen.match(pattern);
      if (match) {
        clearTimeout(timer);
        child.stdout?.off('data', onData);
        child.stderr?.off('data', onData);
        resolvePromise(match);
      }
    };
    child.stdout?.on('data', onData);
    child.stderr?.on('data', onData);
    child.once('exit', (code) => reject(new Error(`${what} exited with ${code}\n${seen}`)));
  });
}

export function launch(binary, args) {
  const child = spawn(binary, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  children.add(child);
  child.once('exit', () => children.delete(child));
  child.stdout.resume();
  child.stderr.resume();
  return child;
}

// signal: SIGKILL for a crash. A process that ignores SIGTERM for 15 s is
// killed and reported, rather than left to hang whoever waits for it.
export async function stop(child, signal = 'SIGTERM') {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((r) => child.once('exit', r));
  child.kill(signal);
  let timer;
  const stuck = await Promise.race([exited.then(() => false),
    new Promise((r) => { timer = setTimeout(() => r(true), 15000); })]);
  clearTimeout(timer);
  if (!stuck) return;
  child.kill('SIGKILL');
  await exited;
  throw new Error(`${child.spawnfile} ${child.spawnargs.slice(1).join(' ')} did not stop on ${signal} within 15 s`);
}

export async function stopAll() {
  const results = await Promise.allSettled([...children].map((child) => stop(child)));
  const failed = results.find((r) => r.status === 'rejected');
  if (failed) throw failed.reason;
}

// binary: another relay build (a benchmark's baseline serves its own page);
// extraArgs: more flags. One event loop unless extraArgs says otherwise: on a
// 2-core machine whose cores Chromium also uses, a second loop made the tier
// switching test underrun in half its runs (none in three on one loop); the
// relay's own tests and the cluster tests cover several loops.
export async function startRelay(udpPort = 0, httpPort = 0, binary = relayBinary, extraArgs = []) {
  const child = launch(binary, [
    '--udp-address', '127.0.0.1', '--udp-port', String(udpPort),
    '--http-address', '127.0.0.1', '--http-port', String(httpPort), '--admin-port', '0',
    ...(extraArgs.includes('--threads') ? [] : ['--threads', '1']), ...extraArgs,
  ]);
  const match = await waitForLine(child, /udp 127\.0\.0\.1:(\d+), listeners on http 127\.0\.0\.1:(\d+).*admin on http 127\.0\.0\.1:(\d+)/, 'relay');
  return { child, udpPort: Number(match[1]), httpPort: Number(match[2]), adminPort: Number(match[3]) };
}

// A 440 Hz tone, the demo tune (demo: true), or a WAV file (played in a loop at its own rate).
// args: more of the streamer's options (its simulated transport, say).
export async function startStream({ room, udpPort, rate = 48000, amplitude = 0.5, wav = null, demo = false, args = [] }) {
  const signal = wav ? ['--signal', 'wav', '--wav', wav]
    : ['--signal', demo ? 'demo' : 'tone', '--frequency', '440', '--amplitude', String(amplitude), '--rate', String(rate)];
  const child = launch(streamBinary, [
    '--room', room, ...signal, '--block', '256', '--relay-address', '127.0.0.1', '--relay-port', String(udpPort), ...args,
  ]);
  const match = await waitForLine(child, /start_epoch_ms=(\d+)/, 'stream');
  return { child, startEpochMs: Number(match[1]), rate };
}

