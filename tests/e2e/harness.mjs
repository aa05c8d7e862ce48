// Loopback rig shared by the end-to-end test and the latency benchmark: the
// relay and orra-quelto-stream as child processes on ephemeral ports, and
// Debian's Chromium driven by Playwright.
import { spawn } from 'node:child_process';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
export const buildDir = process.env.ORRA_BUILD_DIR ?? resolve(repo, 'build');
const relayBinary = resolve(buildDir, 'relay/orra-quelto-relay');
const streamBinary = resolve(buildDir, 'tools/orra-quelto-stream');

const children = new Set();

function waitForLine(child, pattern, what, timeoutMs = 15000) {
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

function launch(binary, args) {
  const child = spawn(binary, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  children.add(child);
  child.once('exit', () => children.delete(child));
  child.stdout.resume();
  child.stderr.resume();
  return child;
}

export async function stop(child) {
  if (!child || child.exitCode !== null) return;
  const exited = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  await exited;
}

export async function stopAll() {
  for (const child of [...children]) await stop(child);
}

// binary: another relay build (a benchmark's baseline serves its own page);
// extraArgs: more flags.
export async function startRelay(udpPort = 0, httpPort = 0, binary = relayBinary, extraArgs = []) {
  const child = launch(binary, [
    '--udp-address', '127.0.0.1', '--udp-port', String(udpPort),
    '--http-address', '127.0.0.1', '--http-port', String(httpPort), '--admin-port', '0', ...extraArgs,
  ]);
  const match = await waitForLine(child, /udp 127\.0\.0\.1:(\d+), listeners on http 127\.0\.0\.1:(\d+).*admin on http 127\.0\.0\.1:(\d+)/, 'relay');
  return { child, udpPort: Number(match[1]), httpPort: Number(match[2]), adminPort: Number(match[3]) };
}

// A 440 Hz tone, the demo tune (demo: true), or a WAV file (played in a loop at its own rate).
export async function startStream({ room, udpPort, rate = 48000, amplitude = 0.5, wav = null, demo = false }) {
  const signal = wav ? ['--signal', 'wav', '--wav', wav]
    : ['--signal', demo ? 'demo' : 'tone', '--frequency', '440', '--amplitude', String(amplitude), '--rate', String(rate)];
  const child = launch(streamBinary, [
    '--room', room, ...signal, '--block', '256', '--relay-address', '127.0.0.1', '--relay-port', String(udpPort),
  ]);
  const match = await waitForLine(child, /start_epoch_ms=(\d+)/, 'stream');
  return { child, startEpochMs: Number(match[1]), rate };
}

// env: the browser's environment (PULSE_SERVER picks the sound server);
// audible: keep the output unmuted (Playwright mutes headless browsers);
// extraArgs: more of Chromium's switches.
export function launchChromium({ env, audible = false, extraArgs = [] } = {}) {
  return chromium.launch({
    env,
    ignoreDefaultArgs: audible ? ['--mute-audio'] : [],
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-quic', '--autoplay-policy=no-user-gesture-required',
      ...extraArgs,
    ],
  });
}

export const stats = (page) => page.evaluate(() => ({ ...window.orraStats }));

export async function waitForState(page, state, timeout = 20000) {
  await page.waitForFunction((s) => window.orraStats?.state === s, state, { timeout, polling: 50 });
}

// Opens the room's page, picks a quality when asked to, presses Listen and
// waits for the first audio: the worklet's first report of playing a frame
// of the stream, timed from the click.
export async function listen(browser, httpPort, room, quality = null) {
  const page = await browser.newPage();
  await page.goto(`http://127.0.0.1:${httpPort}/quelto/${room}`);
  if (quality) {
    await page.selectOption('#quality', quality);
    await page.waitForFunction((tier) => window.orraStats.tier === tier, quality, { timeout: 10000 });
  }
  await waitForState(page, 'Live: press Listen');
  const clicked = Date.now();
  await page.click('#listen');
  await page.waitForFunction(() => window.orraStats.playedFramePosition >= 0, null, { timeout: 10000, polling: 10 });
  return { page, firstAudioMs: Date.now() - clicked };
}

// Samples the worklet's reports every 100 ms for a while.
export async function sample(page, durationMs) {
  const samples = [];
  const end = Date.now() + durationMs;
  while (Date.now() < end) {
    samples.push(await stats(page));
    await page.waitForTimeout(100);
  }
  return samples;
}

export const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// Capture to playout, from samples: when the frame the worklet renders was fed
// to the engine, against when it rendered it; and when the newest packet
// reached the page, against when its last frame was fed.
export function latency(samples, stream) {
  const fedAt = (position) => stream.startEpochMs + (position / stream.rate) * 1000;
  const last = samples.at(-1);
  const toWorklet = median(samples.filter((s) => s.playedFramePosition >= 0)
    .map((s) => s.playedAtEpochMs - fedAt(s.playedFramePosition)));
  const toPage = median(samples.map((s) => s.lastPacketAtEpochMs - fedAt(s.lastPacketPosition)));
  return {
    toPage,
    toWorklet,
    withOutput: toWorklet + last.outputLatencyMs,
    outputLatencyMs: last.outputLatencyMs,
    targetMs: last.targetMs,
    bufferedMs: last.bufferedMs,
  };
}
