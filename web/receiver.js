// SPDX-License-Identifier: AGPL-3.0-or-later
// Receives the room's stream on a thread of its own: the WebSocket, the
// stream assembler, the Opus decoder of the compressed tiers and the writes
// into the frame ring the worklet plays from. Nothing the page's main thread
// does (layout, garbage collection, a busy tab) can then hold a packet back
// from the speaker. The page gets what it shows as messages.
//
// From the page: { type: 'listen', ringBuffer, capacityFrames, worklet }
// (worklet: a port straight to the audio worklet; ringBuffer null: no shared
// memory, frames go to the worklet over that port), { type: 'stop' } and
// { type: 'tier', tier }. To the page: 'status' (on every change of state
// and ten times a second), 'anchor' (which stream position a ring frame
// holds, when that changes), 'restarted', 'tier' (the relay moved this
// listener), 'notice'.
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
// Opus arrives later than the original (its 10 ms frame, the lookahead and
// the decoder's own wait): the playout grows by this much before the relay
// is asked for an Opus tier (25 ms still ran dry at times in Chromium), and
// waits at most GROW_TIMEOUT_MS for it.
const OPUS_EXTRA_LATENESS_MS = 35;
const GROW_TIMEOUT_MS = 400;

const params = new URL(self.location.href).searchParams;
const room = params.get('room');
const socketUrl = params.get('socket');
let requestedTier = params.get('tier') || 'original'; // the listener's latest choice
let askedTier = requestedTier; // what the relay was last asked for, or last said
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
let output = null; // { worklet, ring } (ring null: frames go over the port) while the page listens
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

// The source may only have stalled: when it goes on where it left off,
// its frames follow on without a fade; a restart starts a new run.
function sourceWentQuiet() {
  status.sourceStopped = true;
  report();
}

function connect() {
  const url = new URL(socketUrl);
  askedTier = requestedTier;
  url.searchParams.set('tier', askedTier);
  socket = new WebSocket(url);
  socket.binaryType = 'arraybuffer';
  socket.onopen = () => {
    status.everConnected = true;
    status.connected = true;
    backoffMs = 500;
    report();
    // The listener chose another tier while this socket was connecting.
    if (requestedTier !== askedTier) switchTier(requestedTier);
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
  askedTier = tier;
  preSkip = warmUp;
  if (tier !== previous) {
    joinNext = true;
    output?.worklet.postMessage({ type: 'stepped' }); // frames now come with another lag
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
  if (result.restarted) timeline.startOver(); // its positions start again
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
  // Only a shared ring says whether the player has reached its end.
  const endUnplayed = output?.ring ? output.ring.availableRead() > 0 : false;
  const pieces = timeline.place(samples, position, joinNext, endUnplayed);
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
    output.worklet.postMessage({ type: 'frames', samples: copy }, [copy.buffer]);
  }
  written += frames;
}

// Going from the original to Opus, the playout grows first, while the
// original's frames are there to crossfade with; resolves once it has (or
// at once when nothing is listening).
function makeRoomForOpus() {
  const worklet = output?.worklet;
  if (!worklet) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, 2 * GROW_TIMEOUT_MS); // the worklet may be gone
    worklet.onmessage = (event) => {
      if (event.data.type !== 'grown') return;
      clearTimeout(timer);
      resolve();
    };
    worklet.postMessage({ type: 'expect', ms: OPUS_EXTRA_LATENESS_MS, timeoutMs: GROW_TIMEOUT_MS });
  });
}

self.onmessage = async (event) => {
  const message = event.data;
  if (message.type === 'listen') {
    output = { worklet: message.worklet, ring: message.ringBuffer ? new FrameRing(message.ringBuffer, message.capacityFrames) : null };
    written = 0;
    anchorOffset = null;
    startOver(); // start from the next packet
    timeline.reset();
  } else if (message.type === 'stop') {
    output?.worklet.close();
    output = null;
  } else if (message.type === 'tier') {
    await switchTier(message.tier);
  }
};

// Asks the relay for a tier (a socket still connecting asks once it is open).
async function switchTier(tier) {
  requestedTier = tier;
  if (tier === askedTier) return;
  // The decoder first, while the current tier plays on.
  if (tier !== 'original') await ensureDecoder();
  if (requestedTier !== tier) return; // changed again meanwhile
  if (status.tier === 'original' && tier !== 'original') await makeRoomForOpus();
  if (requestedTier !== tier || socket?.readyState !== WebSocket.OPEN) return;
  socket.send(JSON.stringify({ type: 'tier', tier }));
  askedTier = tier;
}

setInterval(report, 100);
connect();
