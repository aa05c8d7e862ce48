// SPDX-License-Identifier: AGPL-3.0-or-later
// The listener page: starts the receiver (a worker that holds the room's
// WebSocket and writes the stream into the frame ring), plays the ring
// through an AudioWorklet after the listener presses Listen, and shows what
// both report. window.orraStats exposes it (for people debugging and for
// the end-to-end test).
import { FrameRing } from './ring.js';
import { startRoomView } from './roomview.js';
import { startNotes } from './notes.js';
import { cannotPlayReason, messageBatching, sharedMemory } from './device.js';
import { DelayFigure } from './delay.js';
import { AudioRunning } from './audiorunning.js';
import { startMediaSession } from './mediasession.js';
import { startQualityControl } from './qualitycontrol.js';

const NOTICE_MS = 4000;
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
  streamRestarts: 0, underruns: 0, deviceHolds: 0, trims: 0, grows: 0, rms: 0, frequency: 0, largestStep: 0, bufferedMs: 0,
  delayMs: 0, playoutDelayMs: 0, targetMs: 0, jitterMs: 0, settled: false,
  playedFramePosition: -1, lastPlayedFramePosition: -1, playedAtEpochMs: 0, playedAtContextTime: 0, outputLatencyMs: 0,
  outputLatencyKnown: false, contextState: 'none', cannotPlay: null, contexts: 0, interruptions: 0, sharedMemory: false,
  lastPacketPosition: -1, lastPacketAtEpochMs: 0, playRate: 0, tier: 'original', tiers: [], decoder: '', opusPlayable: true, deadConnections: 0,
  decoderErrors: 0, quality: 'auto', autoMoves: 0, roomView: false, roomViewOpen: false, room: null, reportsRefused: 0,
  timeline: null,
};
window.orraStats = stats;
// The listening session's audio context, for people debugging and for the tests.
window.orraAudioContext = () => audio?.context ?? null;
ui.room.textContent = room;

// ---------------------------------------------------------------- stream state
let noticeTimer = 0;

function setState(state) {
  stats.state = state;
  if (ui.state.textContent !== state) ui.state.textContent = state;
}

const AWAY_STATES = { paused: 'Paused', interrupted: 'Paused by the device: press Resume' };

// "Playing" only while the worklet says stream audio is coming out; "Source
// stopped" once the receiver has heard nothing for a moment while the page's
// own audio ran (not while the page itself stood still).
function describeState() {
  if (stats.cannotPlay) return stats.cannotPlay;
  if (!stats.connected) return stats.everConnected ? 'Reconnecting' : 'Connecting';
  if (stats.sourceStopped && (!audio || audio.running.ranThroughQuiet(performance.now()))) return 'Source stopped';
  if (!stats.live) return 'Waiting for the stream';
  if (!stats.listening) return 'Live: press Listen';
  if (stats.contextState !== 'running') return AWAY_STATES[audio?.away] ?? 'Starting audio';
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
// The receiver knows what it last asked the relay for; the tier shown here
// may not have caught up yet.
const quality = startQualityControl({
  ui, stats, tierLabels: TIER_LABELS, notify, askForTier: (tier) => receiver.postMessage({ type: 'tier', tier }),
});

const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
const receiverUrl = new URL('/static/receiver.js', location.href);
receiverUrl.searchParams.set('room', room);
receiverUrl.searchParams.set('tier', quality.tierFor(stats.quality));
receiverUrl.searchParams.set('socket', `${scheme}//${location.host}/quelto/${room}/ws`);
const receiver = new Worker(receiverUrl, { type: 'module' });

// What this page tells the room view of how it hears the stream.
function listenerFigures() {
  let state = 'idle';
  if (stats.listening) {
    if (!stats.live || audio?.away) state = 'stopped';
    else state = stats.playing ? 'playing' : 'buffering';
  }
  return {
    state, delayMs: state === 'playing' ? stats.delayMs : null, glitches: stats.underruns, lost: stats.lost,
  };
}
const roomView = startRoomView({ receiver, stats, listener: listenerFigures, tierLabels: TIER_LABELS });
const notes = startNotes({
  receiver, stats, name: () => document.getElementById('listener-name').value, notify: (text) => notify(text),
  contextTimeAtOutput: () => (audio ? audio.delay.contextTimeAtOutput(audio.context) : null),
});
window.orraNotes = notes; // for the tests and the console: the notes as kept, and their exports

receiver.onmessage = (event) => {
  const message = event.data;
  if (message.type === 'status') {
    const wasPlayable = stats.opusPlayable;
    const { type, ...status } = message;
    Object.assign(stats, status);
    // No Opus decoder here: a chosen compressed quality falls back to Auto
    // (on the original), and the control offers what can play.
    if (wasPlayable && !stats.opusPlayable && stats.quality !== 'auto' && stats.quality !== 'original') quality.chooseQuality('auto');
    if (status.sampleRate) showRate(status.sampleRate);
    roomView.setAvailable(stats.roomView);
    notes.setAvailable(stats.notes);
    quality.showQuality();
    setState(describeState());
  } else if (message.type === 'tier') {
    stats.tier = message.tier;
    if (message.reason === 'encoder_failed') notify(`${TIER_LABELS[message.previous]} stopped at the relay: playing the original`);
    else if (message.reason === 'tier_unavailable') notify('That quality is not available for this stream now');
    quality.showQuality();
  } else if (message.type === 'notice') {
    notify(message.text);
  } else if (message.type === 'anchor') {
    if (!audio) return;
    audio.anchors.push([message.written, message.framePosition, message.sourcePerPlayed]);
    if (audio.anchors.length > 256) audio.anchors.splice(0, 128);
  } else if (message.type === 'room') {
    roomView.show(message.room);
  } else if (message.type === 'notes') {
    notes.take(message.notes);
  } else if (message.type === 'note-refused') {
    notes.refused();
    notify(message.text);
  } else if (message.type === 'timeline') {
    const { type, ...timeline } = message;
    stats.timeline = timeline; // the latest: where the producer's transport stood, at a stream frame
  } else if (message.type === 'restarted') {
    stats.streamRestarts++;
    notify(message.rateChanged ? `The stream restarted at ${describeRate(message.sampleRate)}` : 'The stream restarted');
  }
};

// ---------------------------------------------------------------- audio
// One audio context per listening session, made and resumed inside the
// listener's tap (Safari and WebKit start audio nowhere else), at the
// device's own rate: the receiver resamples every tier to it, so a change of
// tier or of the source's rate never rebuilds it.
// away: why the context is not running while the page listens ('paused',
// 'interrupted'), or null.
let audio = null; // { context, node, gain, anchors, away } while listening

let shownRate = 0;

function showRate(rate) {
  if (rate === shownRate) return;
  shownRate = rate;
  ui.rate.textContent = describeRate(rate);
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

// Runs inside the tap up to its first await: the context is made and asked
// to resume there.
async function startAudio() {
  // iOS plays Web Audio as 'ambient' by default, which the ring/silent switch mutes.
  try {
    if (navigator.audioSession) navigator.audioSession.type = 'playback';
  } catch { /* older WebKit: the switch still mutes */ }
  // 'interactive', not the smallest buffer the device allows: on PulseAudio
  // a 1 ms hint took 17 ms off Chromium's output path, but the sink then
  // ran dry several times a minute.
  const context = new AudioContext({ latencyHint: 'interactive' });
  const resumed = context.resume();
  receiver.postMessage({ type: 'prepare' });
  stats.contexts++;
  const started = { context, node: null, gain: null, anchors: [], delay: new DelayFigure(), running: new AudioRunning() };
  audio = started;
  stats.listening = true;
  stats.contextState = context.state;
  context.onstatechange = () => contextStateChanged(started);
  try {
    await context.audioWorklet.addModule('/static/worklet.js');
    started.gain = new GainNode(context, { gain: volume() });
    started.gain.connect(context.destination);
    connectPlayer(started);
    await resumed;
  } catch (error) {
    if (audio === started) audio = null;
    receiver.postMessage({ type: 'stop' });
    stats.listening = false;
    context.close().catch(() => {});
    throw error;
  }
  stats.playRate = context.sampleRate;
  ui.listen.textContent = 'Stop listening';
  showMediaSession('playing');
  contextStateChanged(started);
}

// A worklet node and a fresh ring, fed by the receiver from the next packet
// on: listening starts, or starts again at the live edge.
function connectPlayer(owner) {
  const { context } = owner;
  const capacityFrames = context.sampleRate * 2;
  const ringBuffer = sharedMemory() ? new SharedArrayBuffer(FrameRing.bytesFor(capacityFrames)) : null;
  const node = new AudioWorkletNode(context, 'orra-player', {
    numberOfInputs: 0,
    outputChannelCount: [2],
    processorOptions: {
      ringBuffer,
      capacityFrames,
      playout: ringBuffer ? {} : { jitter: { batchMs: (1000 * messageBatching().frames) / context.sampleRate } },
    },
  });
  stats.sharedMemory = ringBuffer !== null;
  owner.node?.disconnect();
  owner.node = node;
  owner.anchors = [];
  node.connect(owner.gain);
  stats.playing = false;
  stats.settled = false;
  owner.delay.restart(); // this node's latency is read once it has settled
  stats.outputLatencyMs = 0;
  stats.outputLatencyKnown = false;
  node.port.onmessage = (event) => handleWorkletStats(owner, node, event.data);
  // The receiver and the worklet talk directly: frames without shared
  // memory, and the playout's growing before a change of tier.
  const channel = new MessageChannel();
  node.port.postMessage({ type: 'receiver', port: channel.port1 }, [channel.port1]);
  receiver.postMessage({
    type: 'listen', ringBuffer, capacityFrames, playRate: context.sampleRate, worklet: channel.port2,
  }, [channel.port2]);
}

// Something outside the page took the audio away; the page itself never
// suspends its context.
//  - Suspended: the listener paused from the lock screen, the headphones or
//    the notification. That is their pause, and it holds: "Paused", and one
//    press plays again.
//  - Interrupted (iOS: a call, Siri): "Paused by the device". The page asks
//    to resume at once and whenever the state changes again, so the stream
//    comes back by itself when the device allows; a press does it too.
//  - Closed: listening ends.
// While away no audio is sent to the page; it comes back at the live edge.
function contextStateChanged(owner) {
  if (owner !== audio) return;
  const { state } = owner.context;
  const was = stats.contextState;
  stats.contextState = state;
  if (state === 'closed') {
    audio = null;
    stats.listening = false;
    stats.playing = false;
    receiver.postMessage({ type: 'stop' });
    ui.listen.textContent = 'Listen';
    notify('The device stopped the audio: press Listen to hear the stream again');
    showMediaSession('paused');
  } else if (state === 'running') {
    ui.listen.textContent = 'Stop listening';
    if (was !== 'running' && owner.away) {
      owner.away = null;
      connectPlayer(owner); // the live edge, not what queued up meanwhile
    }
    showMediaSession('playing');
  } else {
    // An interruption that ends leaves the context suspended: still the device's doing.
    const away = state === 'interrupted' || owner.away === 'interrupted' ? 'interrupted' : 'paused';
    if (!owner.away) {
      stats.interruptions++;
      receiver.postMessage({ type: 'stop' });
    }
    owner.away = away;
    stats.playing = false;
    ui.listen.textContent = away === 'paused' ? 'Play' : 'Resume';
    if (away === 'interrupted') resumeAudio(owner);
    showMediaSession('paused');
  }
  setState(describeState());
}

// Asks the context to run again. iOS may hold the answer for as long as a
// call lasts: nothing waits on it, so the button stays pressable and the
// state change says when the audio is back.
function resumeAudio(owner) {
  owner.context.resume().catch(() => {
    if (owner === audio && owner.away === 'paused') notify('The device did not give the audio back: press Play again');
  });
}

async function stopAudio() {
  const old = audio;
  audio = null;
  receiver.postMessage({ type: 'stop' });
  stats.listening = false;
  stats.playing = false;
  ui.listen.textContent = 'Listen';
  showMediaSession('paused');
  setState(describeState());
  if (!old) return;
  // Fade out before the graph goes, so stopping never clicks.
  if (old.gain && old.context.state === 'running') {
    old.gain.gain.setTargetAtTime(0, old.context.currentTime, 0.005);
    await new Promise((resolve) => { setTimeout(resolve, 40); });
  }
  await old.context.close().catch(() => {});
}

function handleWorkletStats(owner, node, message) {
  if (owner !== audio || node !== owner.node || message?.type !== 'stats') return;
  owner.running.reported(performance.now());
  const rate = audio.context.sampleRate;
  const ms = (frames) => (frames / rate) * 1000;
  stats.rms = message.rms;
  stats.frequency = message.frequency;
  stats.largestStep = Math.max(stats.largestStep, message.largestStep);
  stats.bufferedMs = ms(message.bufferedFrames);
  stats.targetMs = ms(message.targetFrames);
  stats.playoutDelayMs = ms(message.delayFrames);
  stats.jitterMs = ms(message.jitterFrames);
  stats.underruns = message.underruns;
  stats.deviceHolds = message.deviceHolds;
  stats.settled = message.settled;
  stats.trims = message.trims;
  stats.grows = message.grows;
  stats.playedFramePosition = message.playing ? positionOfFrame(message.framesRead) : -1;
  if (message.playing) stats.lastPlayedFramePosition = stats.playedFramePosition;
  stats.playedAtEpochMs = performance.timeOrigin + performance.now();
  stats.playedAtContextTime = message.framesReadAt;
  stats.delayMs = owner.delay.observe(owner.context, message, stats.tier);
  stats.outputLatencyMs = owner.delay.outputLatencyMs;
  stats.outputLatencyKnown = owner.delay.outputLatencyKnown;
  // On every report: a quiet put off while the page's audio stood still
  // shows once the audio has run through it.
  stats.playing = message.playing;
  setState(describeState());
}

// ---------------------------------------------------------------- page
// Everything up to the first await runs inside the tap.
async function toggleListening() {
  ui.listen.disabled = true;
  try {
    if (audio?.away) resumeAudio(audio);
    else if (audio) await stopAudio();
    else await startAudio();
  } catch (error) {
    setState(`Cannot play audio: ${error.message}`);
  } finally {
    ui.listen.disabled = false;
  }
}
ui.listen.addEventListener('click', toggleListening);

const showMediaSession = startMediaSession(room, {
  play: () => { if (!audio || audio.away) toggleListening(); },
  pause: () => { if (audio) stopAudio(); },
});

// Said before anyone presses Listen, and Listen then does nothing.
const unplayable = cannotPlayReason();
if (unplayable) {
  ui.listen.disabled = true;
  stats.cannotPlay = unplayable;
  setState(describeState());
}

// A page put in the back/forward cache or frozen gives its audio up; its
// socket is gone too, so the receiver reconnects when the page is back.
addEventListener('pagehide', (event) => {
  if (event.persisted && audio) stopAudio();
});
addEventListener('pageshow', (event) => {
  if (event.persisted) receiver.postMessage({ type: 'wake' });
});
document.addEventListener('resume', () => receiver.postMessage({ type: 'wake' }));
addEventListener('online', () => receiver.postMessage({ type: 'online' }));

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
  ui.meterBar.style.transform = `scaleX(${Math.min(1, level)})`;
  ui.level.textContent = db <= -99 ? '-inf dB' : `${db.toFixed(1)} dB`;
  ui.delay.textContent = !(audio && stats.playing) ? '–'
    : stats.outputLatencyKnown ? `≈ ${Math.round(stats.delayMs)} ms` : `≈ ${Math.round(stats.delayMs)} ms + device`;
  ui.lost.textContent = stats.lost > 0 ? `${stats.lost} (${formatSeconds(stats.lostSeconds)})` : '0';
  quality.watchForAuto();
}, 100);

function formatSeconds(seconds) {
  return seconds < 1 ? `${Math.round(seconds * 1000)} ms` : `${seconds.toFixed(1)} s`;
}

