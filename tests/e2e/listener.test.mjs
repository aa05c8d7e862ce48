// End to end on loopback: the plug-in's engine (orra-quelto-stream) sends a
// 440 Hz tone to the relay, and Debian's Chromium plays the listener page.
// What the page's audio worklet actually played is checked, then the source
// and the relay are stopped and started again under the page's feet.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const buildDir = process.env.ORRA_BUILD_DIR ?? resolve(repo, 'build');
const outputDir = resolve(buildDir, 'e2e');
const relayBinary = resolve(buildDir, 'relay/orra-quelto-relay');
const streamBinary = resolve(buildDir, 'tools/orra-quelto-stream');
const room = 'e2e-tone';
const amplitude = 0.5;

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

async function stop(child) {
  if (!child || child.exitCode !== null) return;
  const exited = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  await exited;
}

async function startRelay(udpPort = 0, httpPort = 0) {
  const child = launch(relayBinary, [
    '--udp-address', '127.0.0.1', '--udp-port', String(udpPort),
    '--http-address', '127.0.0.1', '--http-port', String(httpPort),
  ]);
  const match = await waitForLine(child, /udp 127\.0\.0\.1:(\d+), listeners on http 127\.0\.0\.1:(\d+)/, 'relay');
  return { child, udpPort: Number(match[1]), httpPort: Number(match[2]) };
}

async function startStream(udpPort, rate = 48000) {
  const child = launch(streamBinary, [
    '--room', room, '--signal', 'tone', '--frequency', '440', '--amplitude', String(amplitude),
    '--rate', String(rate), '--block', '256', '--relay-address', '127.0.0.1', '--relay-port', String(udpPort),
  ]);
  const match = await waitForLine(child, /start_epoch_ms=(\d+)/, 'stream');
  return { child, startEpochMs: Number(match[1]), rate };
}

const stats = (page) => page.evaluate(() => ({ ...window.orraStats }));

async function waitForState(page, state, timeout = 20000) {
  await page.waitForFunction((s) => window.orraStats?.state === s, state, { timeout, polling: 50 });
}

// Samples the worklet's reports for a while and returns them.
async function sample(page, durationMs) {
  const samples = [];
  const end = Date.now() + durationMs;
  while (Date.now() < end) {
    samples.push(await stats(page));
    await page.waitForTimeout(100);
  }
  return samples;
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

test('a listener hears the stream, and the page rides out source and relay restarts', { timeout: 180000 }, async (t) => {
  mkdirSync(outputDir, { recursive: true });
  let relay = await startRelay();
  let stream = await startStream(relay.udpPort);

  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-quic', '--autoplay-policy=no-user-gesture-required',
    ],
  });
  t.after(async () => {
    await browser.close();
    for (const child of [...children]) await stop(child);
  });

  const page = await browser.newPage({ viewport: { width: 420, height: 820 } });
  const pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(error.message));
  await page.goto(`http://127.0.0.1:${relay.httpPort}/quelto/${room}`);

  await t.test('the page finds the live stream and plays it after Listen', async () => {
    await waitForState(page, 'Live: press Listen');
    assert.equal(await page.textContent('#room-code'), room);
    await page.click('#listen');
    await waitForState(page, 'Playing');
    await page.waitForFunction(() => window.orraStats.playedFramePosition >= 0, null, { timeout: 10000 });
    assert.equal(await page.evaluate(() => self.crossOriginIsolated), true, 'the page shares its ring with the worklet');
  });

  await t.test('what the worklet plays is a 440 Hz tone at the sent level, without underruns', async () => {
    await page.waitForTimeout(1500); // let the jitter buffer settle
    const before = await stats(page);
    const samples = await sample(page, 4000);
    const after = samples.at(-1);

    const frequency = median(samples.map((s) => s.frequency));
    const rms = median(samples.map((s) => s.rms));
    assert.ok(Math.abs(frequency - 440) < 10, `frequency ${frequency}`);
    assert.ok(Math.abs(rms - amplitude / Math.SQRT2) < 0.05, `rms ${rms}`);
    assert.equal(after.underruns, before.underruns, 'no underrun after the start');
    assert.equal(after.lost, 0, 'no packet lost on loopback');

    // Capture to playout: when the frame the worklet renders now was fed to
    // the engine, against now; then the browser's own output latency on top.
    const toWorklet = median(samples
      .filter((s) => s.playedFramePosition >= 0)
      .map((s) => s.playedAtEpochMs - (stream.startEpochMs + (s.playedFramePosition / stream.rate) * 1000)));
    const toPage = median(samples.map((s) => s.lastPacketAtEpochMs - (stream.startEpochMs + (s.lastPacketPosition / stream.rate) * 1000)));
    t.diagnostic(`arrival at the page: ${toPage.toFixed(1)} ms after the packet's last frame was fed in; clock skew ${(await page.evaluate(() => Date.now() - (performance.timeOrigin + performance.now()))).toFixed(1)} ms`);
    const total = toWorklet + after.outputLatencyMs;
    const report = `capture-to-playout on loopback: ${toWorklet.toFixed(1)} ms to the worklet's output, `
      + `${total.toFixed(1)} ms with the browser's reported output latency (${after.outputLatencyMs.toFixed(1)} ms); `
      + `jitter target ${after.targetMs.toFixed(1)} ms, buffered ${after.bufferedMs.toFixed(1)} ms`;
    t.diagnostic(report);
    t.diagnostic(`underruns ${after.underruns}, catch-ups ${after.catchUps}, restarts ${after.restarts}`);
    writeFileSync(resolve(outputDir, 'latency.txt'), `${report}\n`);
    assert.ok(toWorklet < 50, report);

    await page.screenshot({ path: resolve(outputDir, 'listener-page.png') });
  });

  await t.test('when the source stops the page waits, and plays again when it returns', async () => {
    await stop(stream.child);
    await waitForState(page, 'Waiting for the stream');
    stream = await startStream(relay.udpPort);
    await waitForState(page, 'Playing');
    await page.waitForTimeout(1500);
    const frequency = median((await sample(page, 1500)).map((s) => s.frequency));
    assert.ok(Math.abs(frequency - 440) < 10, `frequency ${frequency}`);
  });

  await t.test('when the relay goes away the page reconnects to its successor', async () => {
    const { udpPort, httpPort } = relay;
    await stop(relay.child);
    await waitForState(page, 'Reconnecting');
    relay = await startRelay(udpPort, httpPort);
    await waitForState(page, 'Playing', 30000);
  });

  await t.test('a change of sample rate restarts the audio graph at the new rate', async () => {
    const restarts = (await stats(page)).restarts;
    await stop(stream.child);
    stream = await startStream(relay.udpPort, 96000);
    await page.waitForFunction(() => window.orraStats.sampleRate === 96000 && window.orraStats.state === 'Playing', null, { timeout: 20000 });
    await page.waitForTimeout(2000);
    const after = await stats(page);
    assert.ok(after.restarts > restarts);
    const frequency = median((await sample(page, 1500)).map((s) => s.frequency));
    assert.ok(Math.abs(frequency - 440) < 10, `frequency at 96 kHz ${frequency}`);
  });

  await t.test('a room nobody streams to says so', async () => {
    const empty = await browser.newPage();
    await empty.goto(`http://127.0.0.1:${relay.httpPort}/quelto/nobody-here`);
    await waitForState(empty, 'Waiting for the stream');
    await empty.close();
  });

  assert.deepEqual(pageErrors, []);
});
