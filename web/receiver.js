// SPDX-License-Identifier: AGPL-3.0-or-later
// Receives the room's stream on a thread of its own: the WebSocket, the
// stream assembler, the Opus decoder of the compressed tiers and the writes
// into the frame ring the worklet plays from. Nothing the page's main thread
// does (layout, garbage collection, a busy tab) can then hold a packet back
// from the speaker. The page gets what it shows as messages.
//
// From the page: { type: 'listen', ringBuffer, capacityFrames } (ringBuffer
// null: no shared memory, frames go to the page for the worklet),
// { type: 'stop' } and { type: 'tier', tier }. To the page: 'status' (on
// every change of state and ten times a second), 'anchor' (which stream
// position a ring frame holds, when that changes), 'restarted', 'asking' (a
// tier is being asked for now), 'tier' (the relay moved this listener),
// 'notice', 'frames' (without shared memory).
import {
  splitPackets, isOpusFrame, parseOpusFrame, FRAMES_PER_PACKET, CHANNELS, OPUS_SAMPLE_RATE,
} from './packet.js';
import { FrameRing } from './ring.js';
import { StreamAssembler } from './assembler.js';
import { Timeline } from './timeline.js';
import { createOpusDecoder } from './decoder.js';
import { readListenerMessage } from './messages.js';

// No packet for this long means the source has gone quiet: at 48 kHz that
// is some 28 packets, far more than a healthy stream ever goes without.
const SOURCE_QUIET_MS = 150;
const OPUS_FRAME_MS = 10;

const params = new URL(self.location.href).searchParams;
const room = params.get('room');
const socketUrl = params.get('socket');
let requestedTier = params.get('tier') || 'original';
const assembler = new StreamAssembler(room);
const timeline = new Timeline();
const status = {
  connected: false, everConnected: false, live: false, sourceStopped: false, sampleRate: 0, playRate: 0, packets: 0,
  lost: 0, lostSeconds: 0, malformed: 0, reconnects: 0, lastPacketPosition: -1, lastPacketAtEpochMs: 0,
  tier: 'original', tiers: [], decoder: '', decoderErrors: 0, concealedFrames: 0,
};
let socket = null;
let backoffMs = 500;
let quietTimer = 0;
let output = null; // { ring } or { forward: true } while the page listens
let written = 0; // frames handed to the current output
let anchorOffset = null; // stream position minus ring frame index, in played frames
let decoder = null; // the Opus decoder, once made
let decoderReady = null; // its making
const waitingFrames = []; // Opus frames that came while it was being made
let opusExpected = null; // the next Opus frame's sequence
let opusLost = 0;
let joinNext = false; // the next block written comes from another stream than the last
let preSkipAt = null; // position of a new codec stream's first frame, whose warm-up is dropped
let preSkip = 0;
let otherMalformed = 0; // text and Opus frames (the assembler counts packets)

function report() {
  status.concealedFrames = assembler.concealedFrames + timeline.concealedFrames;
  self.postMessage({ type: 'status', ...status });
}

function startOver() {
  assembler.startOver();
  timeline.startOver();
  opusExpected = null;
}

function sourceWentQuiet() {
  status.sourceStopped = true;
  startOver();
  report();
}

function connect() {
  const url = new URL(socketUrl);
  url.searchParams.set('tier', requestedTier);
  socket = new WebSocket(url);
  socket.binaryType = 'arraybuffer';
  socket.onopen = () => {
    status.everConnected = true;
    status.connected = true;
    backoffMs = 500;
    report();
  };
  socket.onmessage = (event) => {
    if (typeof event.data === 'string') handleText(event.data);
    else for (const piece of splitPackets(event.data)) (isOpusFrame(piece) ? handleOpusFrame : handlePacket)(piece);
  };
  socket.onclose = () => {
    socket = null;
    status.connected = false;
    status.live = false;
    status.sourceStopped = false;
    clearTimeout(quietTimer);
    startOver();
    status.reconnects++;
    report();
    const delay = backoffMs + Math.random() * 250;
    backoffMs = Math.min(backoffMs * 2, 8000);
    setTimeout(connect, delay);
  };
}

function handleText(text) {
  const message = readListenerMessage(text);
  if (message === null) {
    status.malformed = assembler.malformed + ++otherMalformed;
    return;
  }
  if (message.type === 'hello') {
    status.live = message.live;
    status.tiers = message.tiers;
    // The original's packets say their rate themselves; Opus frames need the hello's.
    const rate = message.sampleRate;
    if (rate > 0 && (!status.sampleRate || (status.tier !== 'original' && rate !== status.sampleRate))) {
      if (status.sampleRate) startOver();
      useRates(rate, status.tier);
    }
    if (!status.live) startOver();
    report();
  } else if (message.type === 'tier') {
    useTier(message);
  } else if (message.type === 'error') {
    self.postMessage({ type: 'notice', text: message.message || 'The relay refused a request' });
  }
}

// The graph plays the original at the source's rate and Opus at 48 kHz.
function useRates(sampleRate, tier) {
  const playRate = tier === 'original' ? sampleRate : OPUS_SAMPLE_RATE;
  const changed = status.playRate !== 0 && playRate !== status.playRate;
  status.sampleRate = sampleRate;
  status.playRate = playRate;
  if (changed) {
    // The page rebuilds its audio graph at the new rate and listens again.
    output = null;
    startOver();
  }
}

// The relay says which tier this listener is on (on joining, and on every change).
function useTier({ tier, reason, preSkip: warmUp = 0 }) {
  const previous = status.tier;
  status.tier = tier;
  preSkip = warmUp;
  if (tier !== previous) {
    joinNext = true;
    if (tier === 'original') {
      assembler.resync();
    } else {
      decoder?.reset(); // another codec stream
      opusExpected = null;
    }
  }
  if (tier !== 'original') ensureDecoder();
  if (status.sampleRate) useRates(status.sampleRate, tier);
  self.postMessage({ type: 'tier', tier, previous, reason });
  report();
}

function ensureDecoder() {
  decoderReady ??= createOpusDecoder(placeDecoded, (text) => {
    status.decoderErrors++;
    self.postMessage({ type: 'notice', text });
  }).then((made) => {
    decoder = made;
    status.decoder = made.kind;
    for (const frame of waitingFrames.splice(0)) decodeFrame(frame);
    report();
  });
  return decoderReady;
}

function handlePacket(data) {
  const result = assembler.push(data);
  status.malformed = assembler.malformed + otherMalformed;
  if (!result) return;
  if (status.tier !== 'original') return; // sent before the switch reached the relay
  arrived(assembler.lastPosition);
  if (result.restarted) {
    self.postMessage({ type: 'restarted', sampleRate: assembler.sampleRate, rateChanged: result.rateChanged });
  }
  if (result.rateChanged) useRates(assembler.sampleRate, 'original');
  for (const block of result.blocks) placeBlock(block.samples, block.framePosition, 1);
  countLoss();
}

function handleOpusFrame(data) {
  const { frame, error } = parseOpusFrame(data);
  if (error) {
    status.malformed = assembler.malformed + ++otherMalformed;
    return;
  }
  if (status.tier === 'original' || !status.sampleRate) return; // sent before the switch reached the relay
  if (opusExpected !== null && !frame.newStream) {
    const missing = (frame.sequence - opusExpected) | 0;
    if (missing < 0) return; // stale
    opusLost += missing;
  }
  opusExpected = (frame.sequence + 1) >>> 0;
  status.packets++;
  const framesPerOpusFrame = (status.sampleRate * OPUS_FRAME_MS) / 1000;
  arrived(frame.framePosition + framesPerOpusFrame);
  countLoss();
  if (decoder) {
    decodeFrame(frame);
  } else {
    waitingFrames.push(frame);
    ensureDecoder();
  }
}

function decodeFrame(frame) {
  const position = Math.round((frame.framePosition * OPUS_SAMPLE_RATE) / status.sampleRate);
  if (frame.newStream) {
    decoder.reset();
    preSkipAt = position;
  }
  decoder.decode(frame.payload, position);
}

// A decoded Opus frame: 48 kHz frames whose first plays position (in 48 kHz
// frames). A new codec stream's first frame starts with the codec's warm-up,
// not with the stream: that part is dropped.
function placeDecoded(samples, position) {
  if (status.tier === 'original') return;
  if (position === preSkipAt) {
    preSkipAt = null;
    joinNext = true;
    if (preSkip * CHANNELS >= samples.length) return;
    samples = samples.subarray(preSkip * CHANNELS);
    position += preSkip;
  }
  placeBlock(samples, position, status.sampleRate / OPUS_SAMPLE_RATE);
}

function placeBlock(samples, position, sourcePerPlayed) {
  const pieces = timeline.place(samples, position, joinNext);
  if (pieces.length > 0) joinNext = false;
  for (const piece of pieces) write(piece, sourcePerPlayed);
}

// The source is sending: keeps the quiet timer and the page's figures.
function arrived(endPosition) {
  clearTimeout(quietTimer);
  quietTimer = setTimeout(sourceWentQuiet, SOURCE_QUIET_MS);
  const changed = !status.live || status.sourceStopped;
  status.lastPacketPosition = endPosition;
  status.lastPacketAtEpochMs = performance.timeOrigin + performance.now();
  status.live = true;
  status.sourceStopped = false;
  if (changed) report();
}

function countLoss() {
  const lost = assembler.lost + opusLost;
  const frameMs = status.tier === 'original' ? (FRAMES_PER_PACKET / (assembler.sampleRate || 48000)) * 1000 : OPUS_FRAME_MS;
  status.lostSeconds += ((lost - status.lost) * frameMs) / 1000;
  status.lost = lost;
  if (status.tier === 'original') status.packets = assembler.packets;
}

// Writes one block from the timeline; sourcePerPlayed is the source's frames
// per played frame, for the page's anchors.
function write({ samples: interleaved, position: start }, sourcePerPlayed) {
  if (!output) return;
  const frames = interleaved.length / CHANNELS;
  if (start - written !== anchorOffset) {
    anchorOffset = start - written;
    self.postMessage({ type: 'anchor', written, framePosition: start * sourcePerPlayed, sourcePerPlayed });
  }
  if (output.ring) {
    output.ring.write(interleaved, frames);
  } else {
    const copy = interleaved.slice();
    self.postMessage({ type: 'frames', samples: copy }, [copy.buffer]);
  }
  written += frames;
}

self.onmessage = async (event) => {
  const message = event.data;
  if (message.type === 'listen') {
    output = message.ringBuffer ? { ring: new FrameRing(message.ringBuffer, message.capacityFrames) } : { forward: true };
    written = 0;
    anchorOffset = null;
    startOver(); // start from the next packet
  } else if (message.type === 'stop') {
    output = null;
  } else if (message.type === 'tier') {
    requestedTier = message.tier;
    // The decoder first, while the current tier plays on.
    if (message.tier !== 'original') await ensureDecoder();
    if (requestedTier !== message.tier) return; // changed again meanwhile
    if (socket?.readyState !== WebSocket.OPEN) return;
    self.postMessage({ type: 'asking', from: status.tier, tier: message.tier });
    socket.send(JSON.stringify({ type: 'tier', tier: message.tier }));
  }
};

setInterval(report, 100);
connect();
