// SPDX-License-Identifier: AGPL-3.0-or-later
// Loopback rig shared by the end-to-end tests and the listener benchmarks:
// the relay and orra-quelto-stream as child processes on ephemeral ports,
// and real browsers: Debian's Chromium over the DevTools protocol and Debian's
// Firefox ESR over WebDriver BiDi, both through puppeteer-core, and Debian's
// WebKitGTK over W3C WebDriver (webkit.mjs).
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { connect, createServer } from 'node:net';
import puppeteer from 'puppeteer-core';
import { startPulse } from './pulse.mjs';
import { launchWebKit } from './webkit.mjs';
import {
  buildDir, launch, startRelay, startStream, stop, stopAll, waitForLine,
} from '../../scripts/lib/processes.mjs';

export {
  buildDir, launch, startRelay, startStream, stop, stopAll, waitForLine,
};

// The engines the browser tests run in; ORRA_BROWSERS="chromium" picks one.
export const engines = (process.env.ORRA_BROWSERS ?? 'chromium firefox webkit').split(/[\s,]+/).filter(Boolean);

export const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

// env: the browser's environment (PULSE_SERVER picks the sound server);
// audible: Chromium's output unmuted (headless Chromium is muted). Firefox
// and WebKit play nothing without a sound server, so without PULSE_SERVER
// they get a PulseAudio null sink of their own, gone with the browser.
// args: more Chromium flags.
export async function launchBrowser(engine, { env = process.env, audible = false, args = [] } = {}) {
  if (engine === 'chromium') {
    return puppeteer.launch({
      browser: 'chrome',
      executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
      headless: true,
      env,
      ignoreDefaultArgs: audible ? ['--mute-audio'] : [],
      args: [
        '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update',
        '--disable-sync', '--disable-quic', '--autoplay-policy=no-user-gesture-required', ...args,
      ],
    });
  }
  if (engine !== 'firefox' && engine !== 'webkit') throw new Error(`unknown browser engine ${engine}`);
  let pulse = null;
  let dir = null;
  if (!env.PULSE_SERVER) {
    dir = mkdtempSync(join(tmpdir(), `orra-${engine}-`));
    pulse = await startPulse(dir);
    env = { ...env, PULSE_SERVER: pulse.server };
  }
  const browser = engine === 'webkit' ? await launchWebKit({ env }) : await puppeteer.launch({
    browser: 'firefox',
    executablePath: process.env.FIREFOX ?? '/usr/bin/firefox-esr',
    headless: true,
    env,
    extraPrefsFirefox: { 'media.autoplay.default': 0, 'media.autoplay.blocking_policy': 0 },
  });
  if (pulse) {
    browser.once('disconnected', () => {
      pulse.child.kill();
      rmSync(dir, { recursive: true, force: true });
    });
  }
  return browser;
}

// A relay, the engine streaming a tone into room, and a browser; all of them
// stopped once test t is over. relayArgs: the relay's extra flags; args: Chromium's;
// streamArgs: the streamer's.
export async function toneToBrowser(t, engine, { room, amplitude, rate, relayArgs = [], args = [], streamArgs = [] }) {
  const relay = await startRelay(0, 0, undefined, relayArgs);
  await startStream({ room, udpPort: relay.udpPort, amplitude, rate, args: streamArgs });
  const browser = await launchBrowser(engine, { args });
  t.after(async () => {
    await browser.close();
    await stopAll();
  });
  return { relay, browser };
}

// Every look at the page's figures checks that it never says "Playing"
// while its audio context is not running.
export async function stats(page) {
  const now = await page.evaluate(() => ({ ...window.orraStats }));
  if (now.state === 'Playing' && now.contextState !== 'running') {
    throw new Error(`the page says Playing while its audio context is ${now.contextState}`);
  }
  return now;
}
export const text = (page, selector) => page.$eval(selector, (element) => element.textContent);
export const value = (page, selector) => page.$eval(selector, (element) => element.value);

// Waits until fn(arg) is true in the page.
export function until(page, fn, arg, { timeout = 10000, polling = 50 } = {}) {
  return page.waitForFunction(fn, { timeout, polling }, arg);
}

// Fails at once if the page says "Playing" while its context is not running.
export function waitForState(page, state, timeout = 20000) {
  return until(page, (s) => {
    const now = window.orraStats;
    if (now?.state === 'Playing' && now.contextState !== 'running') {
      throw new Error(`the page says Playing while its audio context is ${now.contextState}`);
    }
    return now?.state === s;
  }, state, { timeout });
}

export async function chooseQuality(page, quality) {
  await page.select('#quality', quality);
  await until(page, (tier) => window.orraStats.tier === tier, quality);
}

// Opens the room's page, picks a quality when asked to, presses Listen and
// waits for the first audio: the worklet's first report of playing a frame
// of the stream, timed from the click.
export async function listen(browser, httpPort, room, quality = null) {
  const page = await browser.newPage();
  await page.goto(`http://127.0.0.1:${httpPort}/quelto/${room}`);
  if (quality) await chooseQuality(page, quality);
  await waitForState(page, 'Live: press Listen');
  const clicked = Date.now();
  await page.click('#listen');
  await until(page, () => window.orraStats.playedFramePosition >= 0, null, { polling: 10 });
  return { page, firstAudioMs: Date.now() - clicked };
}

// Samples the worklet's reports every 100 ms for a while.
export async function sample(page, durationMs) {
  const samples = [];
  const end = Date.now() + durationMs;
  while (Date.now() < end) {
    samples.push(await stats(page));
    await sleep(100);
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

// A TCP proxy on loopback in front of the relay's listener port. fail()
// makes every connection open now go silent, as a connection does after a
// handover from Wi-Fi to cellular: nothing more is forwarded either way and
// nothing is closed. Connections made later are forwarded as usual.
// stall(ms) holds what the relay sends for a while, then lets it all through
// at once, as a congested network does. received() counts the bytes that
// reached the page.
export async function startSilencingProxy(targetPort) {
  const open = new Set();
  let refusing = false;
  let toClients = 0;
  const server = createServer((client) => {
    if (refusing) {
      client.destroy();
      return;
    }
    const upstream = connect(targetPort, '127.0.0.1');
    const pair = { client, upstream, silent: false, held: null };
    open.add(pair);
    const forward = (from, to) => from.on('data', (chunk) => {
      if (pair.silent) return;
      if (to === client) toClients += chunk.length;
      if (pair.held && to === client) pair.held.push(chunk);
      else to.write(chunk);
    });
    forward(client, upstream);
    forward(upstream, client);
    const end = () => {
      open.delete(pair);
      client.destroy();
      upstream.destroy();
    };
    client.on('error', end).on('close', end);
    upstream.on('error', end).on('close', end);
  });
  await new Promise((resolve) => { server.listen(0, '127.0.0.1', resolve); });
  return {
    port: server.address().port,
    received: () => toClients,
    fail() {
      for (const pair of open) pair.silent = true;
    },
    // The network gone: connections are cut and new ones refused, until refuse(false).
    refuse(on) {
      refusing = on;
      if (!on) return;
      for (const pair of open) {
        pair.client.destroy();
        pair.upstream.destroy();
      }
    },
    async stall(ms) {
      for (const pair of open) pair.held = [];
      await sleep(ms);
      for (const pair of open) {
        const held = pair.held ?? [];
        pair.held = null;
        if (held.length > 0) pair.client.write(Buffer.concat(held));
      }
    },
    close() {
      for (const pair of open) {
        pair.client.destroy();
        pair.upstream.destroy();
      }
      return new Promise((resolve) => { server.close(resolve); });
    },
  };
}
