// SPDX-License-Identifier: AGPL-3.0-or-later
// Loopback rig shared by the end-to-end test and the latency benchmark: the
// relay and orra-quelto-stream as child processes on ephemeral ports, and
// Debian's Chromium driven by Playwright.
import { chromium } from 'playwright-core';

export {
  buildDir, launch, startRelay, startStream, stop, stopAll, waitForLine,
} from '../../scripts/lib/processes.mjs';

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
