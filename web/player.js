// SPDX-License-Identifier: AGPL-3.0-or-later
// The listener page: starts the receiver (a worker that holds the room's
// WebSocket and writes the stream into the frame ring), plays the ring
// through an AudioWorklet after the listener presses Listen, and shows what
// both report. window.orraStats exposes it (for people debugging and for
// the end-to-end test).
import { FRAMES_PER_PACKET } from './packet.js';
import { FrameRing } from './ring.js';
import { AutoQuality } from './quality.js';

const NOTICE_MS = 4000;
const QUALITY_KEY = 'orra-quelto.quality';
const TIER_LABELS = { original: 'Original', high: 'High', low: 'Data saver' };

const room = location.pathname.replace(/^\/quelto\//, '').replace(/\/$/, '');
const $ = (id) => document.getElementById(id);
const ui = {
  room: $('room-code'), listen: $('listen'), state: $('state'), notice: $('notice'), meterBar: $('meter-bar'),
  level: $('level'), delay: $('delay'), lost: $('lost'), rate: $('rate'), volume: $('volume'), volumeValue: $('volume-value'),
  quality: $('quality'), qualityValue: $('quality-value'),
};

const stats = {
  room, state: 'Connecting', notice: '', connected: false, everConnected: false, live: false, sourceStopped: false,
  listening: false, playing: false, sampleRate: 0, packets: 0, lost: 0, lostSeconds: 0, malformed: 0, reconnects: 0,
  streamRestarts: 0, underruns: 0, trims: 0, grows: 0, rms: 0, frequency: 0, largestStep: 0, bufferedMs: 0,
  delayMs: 0, targetMs: 0, jitterMs: 0, playedFramePosition: -1, playedAtEpochMs: 0, outputLatencyMs: 0,
  outputLatencyKnown: false, restarts: 0,
  lastPacketPosition: -1, lastPacketAtEpochMs: 0, playRate: 0, tier: 'original', tiers: [], decoder: '',
  decoderErrors: 0, quality: 'auto', autoMoves: 0,
};
window.orraStats = stats;
ui.room.textContent = room;

// ---------------------------------------------------------------- stream state
let noticeTimer = 0;

function setState(state) {
  stats.state = state;
  if (ui.state.textContent !== state) ui.state.textContent = state;
}

// "Playing" only while the worklet says stream audio is coming out.
function describeState() {
  if (!stats.connected) return stats.everConnected ? 'Reconnecting' : 'Connecting';
  if (stats.sourceStopped) return 'Source stopped';
  if (!stats.live) return 'Waiting for the stream';
  if (!stats.listening) return 'Live: press Listen';
  return stats.playing ? 'Playing' : 'Buffering';
}

// A short line under the state for what just happened (a restart).
function notify(text) {
  stats.notice = text;
  ui.notice.textContent = text;
  clearTimeout(noticeTimer);
  noticeTimer = setTimeout(() => notify(''), NOTICE_MS);
}

const describeRate = (rate) => `${(rate / 1000).toFixed(rate % 1000 ? 1 : 0)} kHz`;

// ---------------------------------------------------------------- quality
function storedQuality() {
  try {
    const stored = localStorage.getItem(QUALITY_KEY);
    return ['auto', 'original', 'high', 'low'].includes(stored) ? stored : 'auto';
  } catch {
    return 'auto'; // storage may be off
  }
}

const tierFor = (quality) => (quality === 'auto' ? 'original' : quality);

function describeBitrate(bitsPerSecond) {
  return bitsPerSecond >= 1e6 ? `${(bitsPerSecond / 1e6).toFixed(1)} Mb/s` : `${Math.round(bitsPerSecond / 1000)} kb/s`;
}

function tierBitrate(tier) {
  return stats.tiers.find((t) => t.name === tier)?.bitrate ?? 0;
}

// Called on every report of the receiver; the control changes only with what it shows.
let shownQuality = '';
function showQuality() {
  const shown = JSON.stringify([stats.tiers, stats.tier, stats.decoder]);
  if (shown === shownQuality) return;
  shownQuality = shown;
  for (const option of ui.quality.options) {
    const bitrate = tierBitrate(option.value);
    option.textContent = option.value === 'auto' ? 'Auto'
      : `${TIER_LABELS[option.value]}${bitrate ? ` (${describeBitrate(bitrate)})` : ''}`;
    option.disabled = stats.tiers.find((t) => t.name === option.value)?.available === false;
  }
  const bitrate = tierBitrate(stats.tier);
  const decoder = stats.tier !== 'original' && stats.decoder ? `, ${stats.decoder === 'wasm' ? 'WebAssembly' : 'WebCodecs'}` : '';
  ui.qualityValue.textContent = `${TIER_LABELS[stats.tier] ?? stats.tier}${bitrate ? ` · ${describeBitrate(bitrate)}` : ''}${decoder}`;
}

function chooseQuality(quality) {
  stats.quality = quality;
  ui.quality.value = quality;
  try {
    localStorage.setItem(QUALITY_KEY, quality);
  } catch { /* not remembered, still used */ }
  askForTier(tierFor(quality));
}

// The receiver knows what it last asked the relay for; the tier shown here
// may not have caught up yet.
function askForTier(tier) {
  receiver.postMessage({ type: 'tier', tier });
}

// Auto: a listener on the original whose connection keeps losing packets or
// running dry is moved to High, and back once High has kept up; told each time.
const autoQuality = new AutoQuality();
function watchForAuto() {
  const move = autoQuality.observe(performance.now(), stats);
  if (!move) return;
  stats.autoMoves++;
  if (move.tier === 'high') {
    const high = describeBitrate(tierBitrate('high') || 256000);
    notify(`Auto: moved to High (${high}): the original kept ${move.reason === 'lost' ? 'losing packets' : 'running dry'}`);
  } else {
    const seconds = Math.round(autoQuality.waitBeforeUpMs / 1000);
    notify(`Auto: back to the original: High played ${seconds} s without a loss or a gap`);
  }
  askForTier(move.tier);
}

stats.quality = storedQuality();
ui.quality.value = stats.quality;
ui.quality.addEventListener('change', () => chooseQuality(ui.quality.value));

const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
const receiverUrl = new URL('/static/receiver.js', location.href);
receiverUrl.searchParams.set('room', room);
receiverUrl.searchParams.set('tier', tierFor(stats.quality));
receiverUrl.searchParams.set('socket', `${scheme}//${location.host}/quelto/${room}/ws`);
const receiver = new Worker(receiverUrl, { type: 'module' });

receiver.onmessage = (event) => {
  const message = event.data;
  if (message.type === 'status') {
    const { type, ...status } = message;
    Object.assign(stats, status);
    if (status.sampleRate) showRate(status.sampleRate);
    if (status.playRate) useSampleRate(status.playRate);
    showQuality();
    setState(describeState());
  } else if (message.type === 'tier') {
    stats.tier = message.tier;
    if (message.reason === 'encoder_failed') notify(`${TIER_LABELS[message.previous]} stopped at the relay: playing the original`);
    else if (message.reason === 'tier_unavailable') notify('That quality is not available for this stream now');
    showQuality();
  } else if (message.type === 'notice') {
    notify(message.text);
  } else if (message.type === 'anchor') {
    if (!audio) return;
    audio.anchors.push([message.written, message.framePosition, message.sourcePerPlayed]);
    if (audio.anchors.length > 256) audio.anchors.splice(0, 128);
  } else if (message.type === 'restarted') {
    stats.streamRestarts++;
    notify(message.rateChanged ? `The stream restarted at ${describeRate(message.sampleRate)}` : 'The stream restarted');
  }
};

// ---------------------------------------------------------------- audio
let audio = null; // { context, node, gain, anchors, rate }
let shownRate = 0;

function showRate(rate) {
  if (rate === shownRate) return;
  shownRate = rate;
  ui.rate.textContent = describeRate(rate);
}

// The graph must run at the rate the tier plays at (the source's for the
// original, 48 kHz for Opus): a new rate rebuilds it.
function useSampleRate(rate) {
  if (audio && audio.rate !== rate) restartAudio();
}

// The stream position of a ring frame, from the receiver's anchors.
function positionOfFrame(framesRead) {
  const anchors = audio.anchors;
  for (let i = anchors.length - 1; i >= 0; i--) {
    const [written, framePosition, sourcePerPlayed] = anchors[i];
    if (written <= framesRead) return framePosition + (framesRead - written) * sourcePerPlayed;
  }
  return -1;
}

async function startAudio() {
  const rate = stats.playRate || 48000;
  // 'interactive', not the smallest buffer the device allows: on PulseAudio
  // a 1 ms hint took 17 ms off Chromium's output path, but the sink then
  // ran dry several times a minute.
  const context = new AudioContext({ sampleRate: rate, latencyHint: 'interactive' });
  await context.audioWorklet.addModule('/static/worklet.js');
  const capacityFrames = rate * 2;
  const ringBuffer = self.crossOriginIsolated ? new SharedArrayBuffer(FrameRing.bytesFor(capacityFrames)) : null;
  const node = new AudioWorkletNode(context, 'orra-player', {
    numberOfInputs: 0,
    outputChannelCount: [2],
    processorOptions: { ringBuffer, capacityFrames },
  });
  const gain = new GainNode(context, { gain: volume() });
  node.connect(gain).connect(context.destination);
  const started = { context, node, gain, rate, anchors: [] };
  stats.outputLatencyMs = 0; // this context's is read once it has settled
  stats.outputLatencyKnown = false;
  node.port.onmessage = (event) => handleWorkletStats(started, event.data);
  await context.resume();
  audio = started;
  // The receiver and the worklet talk directly: frames without shared
  // memory, and the playout's growing before a change of tier.
  const channel = new MessageChannel();
  node.port.postMessage({ type: 'receiver', port: channel.port1 }, [channel.port1]);
  receiver.postMessage({ type: 'listen', ringBuffer, capacityFrames, worklet: channel.port2 }, [channel.port2]);
  stats.listening = true;
  ui.listen.textContent = 'Stop listening';
  setState(describeState());
}

async function stopAudio() {
  const old = audio;
  audio = null;
  receiver.postMessage({ type: 'stop' });
  stats.listening = false;
  stats.playing = false;
  ui.listen.textContent = 'Listen';
  setState(describeState());
  if (!old) return;
  // Fade out before the graph goes, so stopping never clicks.
  old.gain.gain.setTargetAtTime(0, old.context.currentTime, 0.005);
  await new Promise((resolve) => { setTimeout(resolve, 40); });
  await old.context.close();
}

async function restartAudio() {
  stats.restarts++;
  await stopAudio();
  await startAudio();
}

// The device's own latency, read rarely and only once audio has played
// steadily for a while: Firefox with PulseAudio can deadlock its tab and
// audio threads when outputLatency is read while audio is starting, so
// there it is not read at all and the delay figure says it leaves it out.
const LATENCY_SETTLE_MS = 2000;
const LATENCY_REREAD_MS = 10000;
const latencyReadIsSafe = !/\bFirefox\//.test(navigator.userAgent);

function readOutputLatency(owner, playing) {
  const now = performance.now();
  if (!playing) {
    owner.playingSince = 0;
    return;
  }
  owner.playingSince ||= now;
  if (!latencyReadIsSafe || now - owner.playingSince < LATENCY_SETTLE_MS
      || now - (owner.latencyReadAt ?? -Infinity) < LATENCY_REREAD_MS) return;
  owner.latencyReadAt = now;
  stats.outputLatencyMs = ((owner.context.outputLatency || 0) + (owner.context.baseLatency || 0)) * 1000;
  stats.outputLatencyKnown = true;
}

function handleWorkletStats(owner, message) {
  if (owner !== audio || message?.type !== 'stats') return;
  const rate = audio.context.sampleRate;
  const ms = (frames) => (frames / rate) * 1000;
  stats.rms = message.rms;
  stats.frequency = message.frequency;
  stats.largestStep = Math.max(stats.largestStep, message.largestStep);
  stats.bufferedMs = ms(message.bufferedFrames);
  stats.targetMs = ms(message.targetFrames);
  stats.jitterMs = ms(message.jitterFrames);
  stats.underruns = message.underruns;
  stats.trims = message.trims;
  stats.grows = message.grows;
  stats.playedFramePosition = message.playing ? positionOfFrame(message.framesRead) : -1;
  stats.playedAtEpochMs = performance.timeOrigin + performance.now();
  readOutputLatency(owner, message.playing);
  // How far behind the source the listener is, as far as the page can tell:
  // a packet's worth of capture (and Opus's frame and lookahead), the wait
  // in the buffer, the device's own latency (the network's one-way time is
  // not known here).
  const codecMs = stats.tier === 'original' ? 0 : 12.5;
  stats.delayMs = ms(message.delayFrames + FRAMES_PER_PACKET) + codecMs + stats.outputLatencyMs;
  if (message.playing !== stats.playing) {
    stats.playing = message.playing;
    setState(describeState());
  }
}

// ---------------------------------------------------------------- page
ui.listen.addEventListener('click', async () => {
  ui.listen.disabled = true;
  try {
    if (audio) await stopAudio();
    else await startAudio();
  } catch (error) {
    setState(`Cannot play audio: ${error.message}`);
  } finally {
    ui.listen.disabled = false;
  }
});

// The slider is linear gain, 0 to 1: full scale plays what was sent.
const volume = () => Number(ui.volume.value);

function showVolume() {
  const gain = volume();
  ui.volumeValue.textContent = gain > 0 ? `${Math.round(gain * 100)}% (${(20 * Math.log10(gain)).toFixed(1)} dB)` : 'Muted';
}

ui.volume.addEventListener('input', () => {
  showVolume();
  if (audio) audio.gain.gain.setTargetAtTime(volume(), audio.context.currentTime, 0.02);
});
showVolume();

setInterval(() => {
  // The meter shows what is being played, nothing else.
  const level = audio ? stats.rms : 0;
  const db = level > 0.00001 ? 20 * Math.log10(level) : -100;
  ui.meterBar.style.width = `${Math.min(100, level * 100)}%`;
  ui.level.textContent = db <= -99 ? '-inf dB' : `${db.toFixed(1)} dB`;
  ui.delay.textContent = !(audio && stats.playing) ? '–'
    : stats.outputLatencyKnown ? `≈ ${Math.round(stats.delayMs)} ms` : `≈ ${Math.round(stats.delayMs)} ms + device`;
  ui.lost.textContent = stats.lost > 0 ? `${stats.lost} (${formatSeconds(stats.lostSeconds)})` : '0';
  watchForAuto();
}, 100);

function formatSeconds(seconds) {
  return seconds < 1 ? `${Math.round(seconds * 1000)} ms` : `${seconds.toFixed(1)} s`;
}

