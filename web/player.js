// The listener page: connects to the room's WebSocket, keeps the stream's
// timing across lost packets, and plays it through an AudioWorklet after the
// listener presses Listen. window.orraStats exposes what it does (for people
// debugging and for the end-to-end test).
import { splitPackets, CHANNELS, FRAMES_PER_PACKET } from './packet.js';
import { FrameRing } from './ring.js';
import { StreamAssembler } from './assembler.js';

// No packet for this long means the source has gone quiet: at 48 kHz that
// is some 28 packets, far more than a healthy stream ever goes without.
const SOURCE_QUIET_MS = 150;
const NOTICE_MS = 4000;

const room = location.pathname.replace(/^\/quelto\//, '').replace(/\/$/, '');
const $ = (id) => document.getElementById(id);
const ui = {
  room: $('room-code'), listen: $('listen'), state: $('state'), notice: $('notice'), meterBar: $('meter-bar'),
  level: $('level'), delay: $('delay'), lost: $('lost'), rate: $('rate'), volume: $('volume'), volumeValue: $('volume-value'),
};

const stats = {
  room, state: 'Connecting', notice: '', connected: false, live: false, sourceStopped: false, listening: false,
  playing: false, sampleRate: 0, packets: 0, lost: 0, lostSeconds: 0, malformed: 0, reconnects: 0, streamRestarts: 0,
  underruns: 0, trims: 0, grows: 0, rms: 0, frequency: 0, largestStep: 0, bufferedMs: 0, delayMs: 0, targetMs: 0,
  jitterMs: 0, playedFramePosition: -1, playedAtEpochMs: 0, outputLatencyMs: 0, restarts: 0,
  lastPacketPosition: -1, lastPacketAtEpochMs: 0,
};
window.orraStats = stats;
ui.room.textContent = room;

// ---------------------------------------------------------------- stream state
let socket = null;
let backoffMs = 500;
let everConnected = false;
const assembler = new StreamAssembler(room);
let quietTimer = 0;
let noticeTimer = 0;

function setState(state) {
  stats.state = state;
  if (ui.state.textContent !== state) ui.state.textContent = state;
}

// "Playing" only while the worklet says stream audio is coming out.
function describeState() {
  if (!stats.connected) return everConnected ? 'Reconnecting' : 'Connecting';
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

function sourceWentQuiet() {
  stats.sourceStopped = true;
  assembler.startOver();
  setState(describeState());
}

function connect() {
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  socket = new WebSocket(`${scheme}//${location.host}/quelto/${room}/ws`);
  socket.binaryType = 'arraybuffer';
  setState(describeState());

  socket.onopen = () => {
    everConnected = true;
    stats.connected = true;
    backoffMs = 500;
    setState(describeState());
  };
  socket.onmessage = (event) => {
    if (typeof event.data === 'string') handleText(event.data);
    else for (const packet of splitPackets(event.data)) handlePacket(packet);
  };
  socket.onclose = () => {
    stats.connected = false;
    stats.live = false;
    stats.sourceStopped = false;
    clearTimeout(quietTimer);
    assembler.startOver();
    setState(describeState());
    const delay = backoffMs + Math.random() * 250;
    backoffMs = Math.min(backoffMs * 2, 8000);
    stats.reconnects++;
    setTimeout(connect, delay);
  };
}

function handleText(text) {
  let message;
  try {
    message = JSON.parse(text);
  } catch {
    stats.malformed++;
    return;
  }
  if (message?.type !== 'hello') return;
  stats.live = message.live === true;
  if (message.sampleRate > 0) useSampleRate(message.sampleRate);
  if (!stats.live) assembler.startOver();
  setState(describeState());
}

const describeRate = (rate) => `${(rate / 1000).toFixed(rate % 1000 ? 1 : 0)} kHz`;

function handlePacket(data) {
  const result = assembler.push(data);
  stats.malformed = assembler.malformed;
  if (!result) return;

  const now = performance.now();
  clearTimeout(quietTimer);
  quietTimer = setTimeout(sourceWentQuiet, SOURCE_QUIET_MS);
  stats.packets = assembler.packets;
  stats.lostSeconds += ((assembler.lost - stats.lost) * FRAMES_PER_PACKET) / assembler.sampleRate;
  stats.lost = assembler.lost;
  stats.lastPacketPosition = assembler.lastPosition;
  stats.lastPacketAtEpochMs = performance.timeOrigin + now;
  if (result.restarted) {
    stats.streamRestarts++;
    notify(result.rateChanged ? `The stream restarted at ${describeRate(assembler.sampleRate)}`
      : 'The stream restarted');
  }
  if (result.rateChanged) useSampleRate(assembler.sampleRate);

  for (const block of result.blocks) writeFrames(block.samples, block.framePosition);
  stats.live = true;
  stats.sourceStopped = false;
  setState(describeState());
}

// ---------------------------------------------------------------- audio
let audio = null; // { context, node, gain, ring, written, positions }

function useSampleRate(rate) {
  if (rate === stats.sampleRate) return;
  stats.sampleRate = rate;
  ui.rate.textContent = describeRate(rate);
  if (audio) restartAudio(); // the graph must run at the stream's rate
}

function writeFrames(interleaved, framePosition) {
  if (!audio) return;
  audio.positions.push([audio.written, framePosition]);
  if (audio.positions.length > 4096) audio.positions.splice(0, 2048);
  const frames = interleaved.length / CHANNELS;
  if (audio.ring) audio.ring.write(interleaved, frames);
  else audio.node.port.postMessage({ type: 'frames', samples: interleaved });
  audio.written += frames;
}

function positionOfFrame(framesRead) {
  const positions = audio.positions;
  for (let i = positions.length - 1; i >= 0; i--) {
    if (positions[i][0] <= framesRead) return positions[i][1] + (framesRead - positions[i][0]);
  }
  return -1;
}

async function startAudio() {
  const rate = stats.sampleRate || 48000;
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
  const started = { context, node, gain, ring: ringBuffer ? new FrameRing(ringBuffer, capacityFrames) : null, written: 0, positions: [] };
  node.port.onmessage = (event) => handleWorkletStats(started, event.data);
  await context.resume();
  audio = started;
  assembler.startOver(); // start from the next packet
  stats.listening = true;
  ui.listen.textContent = 'Stop listening';
  setState(describeState());
}

async function stopAudio() {
  const old = audio;
  audio = null;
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
  stats.outputLatencyMs = ((audio.context.outputLatency || 0) + (audio.context.baseLatency || 0)) * 1000;
  // How far behind the source the listener is, as far as the page can tell:
  // a packet's worth of capture, the wait in the buffer, the device's own
  // latency (the network's one-way time is not known here).
  stats.delayMs = ms(message.delayFrames + FRAMES_PER_PACKET) + stats.outputLatencyMs;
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
  ui.delay.textContent = audio && stats.playing ? `≈ ${Math.round(stats.delayMs)} ms` : '–';
  ui.lost.textContent = stats.lost > 0 ? `${stats.lost} (${formatSeconds(stats.lostSeconds)})` : '0';
}, 100);

function formatSeconds(seconds) {
  return seconds < 1 ? `${Math.round(seconds * 1000)} ms` : `${seconds.toFixed(1)} s`;
}

connect();
