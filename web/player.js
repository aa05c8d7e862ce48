// The listener page: connects to the room's WebSocket, keeps the stream's
// timing across lost packets, and plays it through an AudioWorklet after the
// listener presses Listen. window.orraStats exposes what it does (for people
// debugging and for the end-to-end test).
import { splitPackets, CHANNELS } from './packet.js';
import { FrameRing } from './ring.js';
import { StreamAssembler } from './assembler.js';

const STREAM_SILENT_MS = 2000;

const room = location.pathname.replace(/^\/quelto\//, '').replace(/\/$/, '');
const $ = (id) => document.getElementById(id);
const ui = {
  room: $('room-code'), listen: $('listen'), state: $('state'), meterBar: $('meter-bar'), level: $('level'),
  buffered: $('buffered'), lost: $('lost'), rate: $('rate'), volume: $('volume'),
};

const stats = {
  room, state: 'Connecting', connected: false, live: false, listening: false, sampleRate: 0,
  packets: 0, lost: 0, malformed: 0, reconnects: 0, underruns: 0, catchUps: 0, rms: 0, frequency: 0,
  bufferedMs: 0, targetMs: 0, playedFramePosition: -1, playedAtEpochMs: 0, outputLatencyMs: 0, restarts: 0,
  lastPacketPosition: -1, lastPacketAtEpochMs: 0,
};
window.orraStats = stats;
ui.room.textContent = room;

// ---------------------------------------------------------------- stream state
let socket = null;
let backoffMs = 500;
let everConnected = false;
const assembler = new StreamAssembler(room);
let lastPacketAt = 0;

function setState(state) {
  stats.state = state;
  ui.state.textContent = state;
}

function describeState() {
  if (!stats.connected) return everConnected ? 'Reconnecting' : 'Connecting';
  if (!stats.live) return 'Waiting for the stream';
  if (!stats.listening) return 'Live: press Listen';
  return 'Playing';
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

function handlePacket(data) {
  const result = assembler.push(data);
  stats.malformed = assembler.malformed;
  if (!result) return;

  stats.packets = assembler.packets;
  stats.lost = assembler.lost;
  lastPacketAt = performance.now();
  stats.lastPacketPosition = assembler.lastPosition;
  stats.lastPacketAtEpochMs = performance.timeOrigin + lastPacketAt;
  if (result.rateChanged) useSampleRate(assembler.sampleRate);

  for (const block of result.blocks) writeFrames(block.samples, block.framePosition);
  stats.live = true;
  setState(describeState());
}

// ---------------------------------------------------------------- audio
let audio = null; // { context, node, gain, ring, written, positions }

function useSampleRate(rate) {
  if (rate === stats.sampleRate) return;
  stats.sampleRate = rate;
  ui.rate.textContent = `${(rate / 1000).toFixed(rate % 1000 ? 1 : 0)} kHz`;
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
  const gain = new GainNode(context, { gain: Number(ui.volume.value) });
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
  ui.listen.textContent = 'Listen';
  if (old) await old.context.close();
  setState(describeState());
}

async function restartAudio() {
  stats.restarts++;
  await stopAudio();
  await startAudio();
}

function handleWorkletStats(owner, message) {
  if (owner !== audio || message?.type !== 'stats') return;
  const rate = audio.context.sampleRate;
  stats.rms = message.rms;
  stats.frequency = message.frequency;
  stats.bufferedMs = (message.bufferedFrames / rate) * 1000;
  stats.targetMs = (message.targetFrames / rate) * 1000;
  stats.underruns = message.underruns;
  stats.catchUps = message.catchUps;
  stats.playedFramePosition = message.playing ? positionOfFrame(message.framesRead) : -1;
  stats.playedAtEpochMs = performance.timeOrigin + performance.now();
  stats.outputLatencyMs = ((audio.context.outputLatency || 0) + (audio.context.baseLatency || 0)) * 1000;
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

ui.volume.addEventListener('input', () => {
  if (audio) audio.gain.gain.setTargetAtTime(Number(ui.volume.value), audio.context.currentTime, 0.02);
});

setInterval(() => {
  if (stats.live && performance.now() - lastPacketAt > STREAM_SILENT_MS) {
    stats.live = false;
    assembler.startOver();
    setState(describeState());
  }
  const level = audio ? stats.rms : stats.live ? assembler.level : 0;
  const db = level > 0.00001 ? 20 * Math.log10(level) : -100;
  ui.meterBar.style.width = `${Math.min(100, level * 100)}%`;
  ui.level.textContent = db <= -99 ? '-inf dB' : `${db.toFixed(1)} dB`;
  ui.buffered.textContent = `${Math.round(audio ? stats.bufferedMs : 0)} ms`;
  ui.lost.textContent = String(stats.lost);
}, 100);

connect();
