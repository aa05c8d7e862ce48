// SPDX-License-Identifier: AGPL-3.0-or-later
// Receives the room's stream on a thread of its own: the WebSocket, the
// stream assembler, the Opus decoder of the compressed tiers and the writes
// into the frame ring the worklet plays from. Nothing the page's main thread
// does (layout, garbage collection, a busy tab) can then hold a packet back
// from the speaker. The page gets what it shows as messages.
//
// The relay sends audio only while the page listens: a connection opens with
// ?audio=off unless the page is listening, and Listen and Stop tell the relay
// to start or stop the stream; until then the connection carries only texts.
// A connection on which nothing at all arrives for DEAD_CONNECTION_MS, pings
// included, is dead and made again.
//
// From the page: { type: 'prepare' } (Listen pressed, the worklet on its
// way), { type: 'listen', ringBuffer, capacityFrames, worklet }
// (worklet: a port straight to the audio worklet; ringBuffer null: no shared
// memory, frames go to the worklet over that port), { type: 'stop' } and
// { type: 'tier', tier }, { type: 'report', text } (the page's own figures
// for the room view) and { type: 'view', open }. To the page: 'status' (on
// every change of state and ten times a second), 'anchor' (which stream
// position a ring frame holds, when that changes), 'restarted', 'tier' (the
// relay moved this listener), 'notice', 'room' (the room summary),
// 'timeline' (the producer's transport at a stream frame).
import {
  splitPackets, isOpusFrame, parseOpusFrame, FRAMES_PER_PACKET, CHANNELS, OPUS_SAMPLE_RATE,
} from './packet.js';
import { FrameRing, RingWriter } from './ring.js';
import { StreamAssembler } from './assembler.js';
import { Timeline } from './timeline.js';
import { concealLostFrames, createOpusDecoder, opusDecodingPossible } from './decoder.js';
import { Resampler } from './resampler.js';
import { readListenerMessage } from './messages.js';
import { messageBatching } from './device.js';

// No packet for this long means the source has gone quiet: at 48 kHz that
// is some 28 packets, far more than a healthy stream ever goes without.
const SOURCE_QUIET_MS = 150;
const OPUS_FRAME_MS = 10;
// Opus arrives later than the original (its 10 ms frame, the lookahead and
// the decoder's own wait): the playout grows by this much before the relay
// is asked for an Opus tier (25 ms still ran dry at times in Chromium), and
// waits at most GROW_TIMEOUT_MS for it: the playout grows by stretching, at
// a few percent of the time played, so 35 ms take about half a second.
const OPUS_EXTRA_LATENESS_MS = 35;
const GROW_TIMEOUT_MS = 1600;
// The relay says a stream stopped about 1.5 s after its last packet; a
// connection that falls silent with no word for this long is dead (a
// handover from Wi-Fi to cellular closes nothing) and is made again.
const SILENT_CONNECTION_MS = 3000;
// A connection that has carried nothing for PING_AFTER_MS is pinged (the
// relay answers every ping), and one that has carried nothing for
// DEAD_CONNECTION_MS is dead, whether or not the page listens.
const PING_AFTER_MS = 2000;
const DEAD_CONNECTION_MS = 5500;
// Opus frames kept while the decoder is being made: half a second.
const MAX_WAITING_FRAMES = 50;
// Without shared memory frames go to the worklet in batches of at least
// BATCH_FRAMES, or after FLUSH_MS: some 90 messages a second, not 190 (in
// WebKit 25, see messageBatching).
const { frames: BATCH_FRAMES, flushMs: FLUSH_MS } = messageBatching();

const params = new URL(self.location.href).searchParams;
const room = params.get('room');
const socketUrl = params.get('socket');
// A browser that can decode no Opus (no WebCodecs Opus, WebAssembly off as in
// iOS Lockdown Mode) is offered the original only.
const opusPossible = opusDecodingPossible();
let requestedTier = opusPossible ? params.get('tier') || 'original' : 'original'; // the listener's latest choice
let askedTier = requestedTier; // what the relay was last asked for, or last said
const assembler = new StreamAssembler(room);
const timeline = new Timeline();
const status = {
  connected: false, everConnected: false, live: false, sourceStopped: false, sampleRate: 0, packets: 0,
  lost: 0, lostSeconds: 0, malformed: 0, reconnects: 0, lastPacketPosition: -1, lastPacketAtEpochMs: 0,
  tier: 'original', tiers: [], decoder: '', decoderErrors: 0, concealedFrames: 0, opusPlayable: opusPossible, deadConnections: 0,
  roomView: false, notes: false, reportsRefused: 0,
};
let viewOpen = false; // the page shows the room view: the relay is told on every connection
// What this connection last told the relay of the view (a new one starts
// closed). Only changes are sent: the relay refuses view changes that come
// too close together, and a redundant "closed" just before "open" (the
// panel's first toggle racing the hello) would have lost the open. The
// relay takes a change at most every 250 ms per connection: one sooner waits.
let viewSaid = false;
let viewSaidAt = -Infinity;
let viewTimer = 0;
const VIEW_CHANGE_SPACING_MS = 300;
let playRate = OPUS_SAMPLE_RATE; // the page's audio context's
const resamplers = { original: null, opus: null }; // each stream to playRate
let socket = null;
let backoffMs = 500;
let quietTimer = 0;
let silentTimer = 0;
let reconnectTimer = 0;
let lastHeardAt = 0; // when the socket last carried anything
let lastPingAt = 0;
let audioSaid = false; // whether this connection was last told to carry audio
// Listen was pressed and the worklet is on its way: the stream is asked for
// already, so that it flows steadily by the time the first frame can play.
let preparing = false;
// { worklet, ring, writer } (ring and writer null: frames go over the port) while the page listens
let output = null;
let written = 0; // frames handed to the current output
let anchorOffset = null; // stream position minus ring frame index, in played frames
let decoder = null; // the Opus decoder, once made
let decoderReady = null; // its making
const waitingFrames = []; // Opus frames that came while it was being made
let opusExpected = null; // the next Opus frame's sequence
let opusLost = 0;
let opusConcealed = 0; // 48 kHz frames the decoder filled in for lost ones
let joinNext = false; // the next block written comes from another stream than the last
let preSkipAt = null; // position of a new codec stream's first frame, whose warm-up is dropped
let preSkip = 0;
let otherMalformed = 0; // text and Opus frames (the assembler counts packets)

function report() {
  status.concealedFrames = assembler.concealedFrames + timeline.concealedFrames
    + Math.round((opusConcealed * playRate) / OPUS_SAMPLE_RATE);
  self.postMessage({ type: 'status', ...status });
}

function startOver() {
  assembler.startOver();
  timeline.startOver();
  resamplers.original?.reset();
  resamplers.opus?.reset();
  opusExpected = null;
}

// The source may only have stalled: when it goes on where it left off,
// its frames follow on without a fade; a restart starts a new run. The relay
// says itself when a stream stops; silence with no such word means the
// connection has died.
function sourceWentQuiet() {
  if (!output) return; // no audio is sent to a page that does not listen
  status.sourceStopped = true;
  report();
  clearTimeout(silentTimer);
  silentTimer = setTimeout(connectionWentSilent, SILENT_CONNECTION_MS);
}

function connectionWentSilent() {
  if (!socket || !status.live || !status.sourceStopped) return;
  status.deadConnections++;
  dropConnection();
}

function dropConnection() {
  const dead = socket;
  dead.onclose = null;
  dead.onmessage = null;
  dead.close();
  connectionLost();
}

function connect() {
  clearTimeout(reconnectTimer);
  reconnectTimer = 0;
  const url = new URL(socketUrl);
  askedTier = requestedTier;
  url.searchParams.set('tier', askedTier);
  audioSaid = output !== null || preparing;
  url.searchParams.set('audio', audioSaid ? 'on' : 'off');
  socket = new WebSocket(url);
  socket.binaryType = 'arraybuffer';
  socket.onopen = () => {
    status.everConnected = true;
    status.connected = true;
    backoffMs = 500;
    report();
    // The listener chose another tier while this socket was connecting.
    if (requestedTier !== askedTier) switchTier(requestedTier);
    viewSaid = false;
    viewSaidAt = -Infinity;
    tellView();
    tellAudio(); // Listen or Stop pressed while it connected
    lastHeardAt = performance.now();
  };
  socket.onmessage = (event) => {
    lastHeardAt = performance.now();
    if (typeof event.data === 'string') handleText(event.data);
    else for (const piece of splitPackets(event.data)) (isOpusFrame(piece) ? handleOpusFrame : handlePacket)(piece);
  };
  socket.onclose = connectionLost;
}

function connectionLost() {
  socket = null;
  status.connected = false;
  status.live = false;
  status.sourceStopped = false;
  clearTimeout(quietTimer);
  clearTimeout(silentTimer);
  startOver();
  status.reconnects++;
  report();
  const delay = backoffMs + Math.random() * 250;
  backoffMs = Math.min(backoffMs * 2, 8000);
  reconnectTimer = setTimeout(connect, delay);
}

// The network is back, or the page is: try at once, and from the shortest wait.
function reconnectNow() {
  backoffMs = 500;
  if (reconnectTimer) connect();
}

function handleText(text) {
  const message = readListenerMessage(text);
  if (message === null) {
    status.malformed = assembler.malformed + ++otherMalformed;
    return;
  }
  if (message.type === 'hello') {
    status.live = message.live;
    status.roomView = message.roomView;
    status.notes = message.notes;
    status.tiers = message.tiers;
    // The original's packets say their rate themselves; Opus frames need the hello's.
    const rate = message.sampleRate;
    if (rate > 0 && (!status.sampleRate || (status.tier !== 'original' && rate !== status.sampleRate))) {
      if (status.sampleRate) startOver();
      status.sampleRate = rate;
    }
    if (!status.live) {
      startOver();
      clearTimeout(silentTimer);
    }
    report();
  } else if (message.type === 'tier') {
    useTier(message);
  } else if (message.type === 'room') {
    self.postMessage({ type: 'room', room: message });
  } else if (message.type === 'pong') {
    // the connection lives: lastHeardAt says so
  } else if (message.type === 'timeline') {
    self.postMessage(message); // where the producer's transport stood, at a stream frame
  } else if (message.type === 'note') {
    self.postMessage({ type: 'notes', notes: [message.note] });
  } else if (message.type === 'notes') {
    self.postMessage(message);
  } else if (message.reason.startsWith('note')) {
    self.postMessage({ type: 'note-refused', text: message.message || 'The relay did not keep the note' });
  } else if (message.reason.startsWith('report_')) {
    status.reportsRefused++; // the page's own bookkeeping: nothing the listener can act on
  } else {
    self.postMessage({ type: 'notice', text: message.message || 'The relay refused a request' });
  }
}

// The original plays from the source's rate and Opus from 48 kHz, both
// resampled to the page's one rate.
function resampled(stream, samples, position, fromRate) {
  let resampler = resamplers[stream];
  if (resampler?.fromRate !== fromRate || resampler.toRate !== playRate) {
    resampler = new Resampler(fromRate, playRate);
    resamplers[stream] = resampler;
  }
  return resampler.push(samples, position);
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
  self.postMessage({ type: 'tier', tier, previous, reason });
  report();
}

// Resolves with whether there is a decoder: without one the compressed
// tiers cannot play here, the page offers the original only and this
// listener goes back to it.
function ensureDecoder() {
  decoderReady ??= createOpusDecoder(placeDecoded, (text) => {
    status.decoderErrors++;
    self.postMessage({ type: 'notice', text });
  }).then((made) => {
    decoder = made;
    status.decoder = made.kind;
    for (const frame of waitingFrames.splice(0)) decodeFrame(frame);
    report();
    return true;
  }, () => {
    opusUnplayable();
    return false;
  });
  return decoderReady;
}

function opusUnplayable() {
  const wasOn = status.tier !== 'original' || requestedTier !== 'original';
  status.opusPlayable = false;
  waitingFrames.length = 0;
  if (wasOn) {
    self.postMessage({ type: 'notice', text: 'This browser cannot decode the compressed qualities: playing the original' });
    requestedTier = 'original';
    askForTier('original');
  }
  report();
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
  if (result.rateChanged) status.sampleRate = assembler.sampleRate;
  if (result.restarted) timeline.startOver(); // its positions start again
  for (const block of result.blocks) placeBlock('original', block.samples, block.framePosition, assembler.sampleRate);
  countLoss();
}

function handleOpusFrame(data) {
  const { frame, error } = parseOpusFrame(data);
  if (error) {
    status.malformed = assembler.malformed + ++otherMalformed;
    return;
  }
  if (status.tier === 'original' || !status.sampleRate) return; // sent before the switch reached the relay
  let missing = 0;
  if (opusExpected !== null && !frame.newStream) {
    missing = (frame.sequence - opusExpected) | 0;
    if (missing < 0) return; // stale
    opusLost += missing;
  }
  opusExpected = (frame.sequence + 1) >>> 0;
  status.packets++;
  const framesPerOpusFrame = (status.sampleRate * OPUS_FRAME_MS) / 1000;
  arrived(frame.framePosition + framesPerOpusFrame);
  countLoss();
  if (decoder) {
    opusConcealed += concealLostFrames(decoder, missing, opusPosition(frame));
    decodeFrame(frame);
  } else if (status.opusPlayable) {
    if (waitingFrames.length === MAX_WAITING_FRAMES) waitingFrames.shift();
    waitingFrames.push(frame);
    ensureDecoder();
  }
}

// Where a frame starts, in 48 kHz frames.
const opusPosition = (frame) => Math.round((frame.framePosition * OPUS_SAMPLE_RATE) / status.sampleRate);

function decodeFrame(frame) {
  const position = opusPosition(frame);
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
  placeBlock('opus', samples, position, OPUS_SAMPLE_RATE);
}

// A block of a stream (its frames at fromRate from position) goes to the
// timeline at the page's rate.
function placeBlock(stream, samples, position, fromRate) {
  if (!output) return; // nobody listens: the next block after 'listen' starts a run
  const block = resampled(stream, samples, position, fromRate);
  if (!block) return;
  // Only a shared ring says whether the player has reached its end; without
  // one the end is taken as unplayed, so a run cut off is faded out rather
  // than left to end on whatever sample it stopped at (where the player had
  // already reached it, the fade-out is a few milliseconds it skips or plays
  // before the new run fades in).
  const endUnplayed = output.ring ? output.ring.availableRead() > 0 || output.writer.waitingFrames > 0 : true;
  const pieces = timeline.place(block.samples, block.position, joinNext, endUnplayed);
  if (pieces.length > 0) joinNext = false;
  for (const piece of pieces) write(piece, status.sampleRate / playRate);
}

// The source is sending: keeps the quiet timer and the page's figures.
function arrived(endPosition) {
  clearTimeout(quietTimer);
  clearTimeout(silentTimer);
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
// per played frame, for the page's anchors. A ring without room keeps it
// waiting until the worklet has made room.
function write({ samples, position }, sourcePerPlayed) {
  if (!output) return;
  if (!output.writer) {
    handedOver({ position, sourcePerPlayed }, samples.length / CHANNELS);
    batch(samples);
  } else if (output.writer.write(samples, { position, sourcePerPlayed }) > 0) {
    waitForRoom();
  }
}

// A block of frames goes to the worklet as frame `written` on: the page
// learns which stream position that is whenever it does not follow on.
function handedOver({ position, sourcePerPlayed }, frames) {
  if (position - written !== anchorOffset) {
    anchorOffset = position - written;
    self.postMessage({ type: 'anchor', written, framePosition: position * sourcePerPlayed, sourcePerPlayed });
  }
  written += frames;
}

let roomTimer = 0;
const ROOM_RETRY_MS = 5;

function waitForRoom() {
  roomTimer ||= setTimeout(() => {
    roomTimer = 0;
    if (output?.writer && output.writer.drain() > 0) waitForRoom();
  }, ROOM_RETRY_MS);
}

// Frames for a worklet without shared memory, gathered into batches. Each
// batch is a Float32Array posted (transferred) as the message itself, and
// the worklet posts its buffer back once the frames are in its ring: the
// batches go round a pool, so neither thread allocates a buffer per batch
// and the audio thread's heap collects none.
const BATCH_SAMPLES = BATCH_FRAMES * 2 * CHANNELS;
const MAX_POOLED = 16;
const pool = [];
let pending = null;
let pendingFrames = 0;
let flushTimer = 0;

function batch(interleaved) {
  const frames = interleaved.length / CHANNELS;
  if (!pending || (pendingFrames + frames) * CHANNELS > pending.length) {
    flush();
    const samples = Math.max(BATCH_SAMPLES, interleaved.length);
    pending = samples === BATCH_SAMPLES && pool.length > 0 ? pool.pop() : new Float32Array(samples);
  }
  pending.set(interleaved, pendingFrames * CHANNELS);
  pendingFrames += frames;
  if (pendingFrames >= BATCH_FRAMES) flush();
  else if (!flushTimer) flushTimer = setTimeout(flush, FLUSH_MS);
}

function flush() {
  clearTimeout(flushTimer);
  flushTimer = 0;
  if (!pending || pendingFrames === 0) return;
  const samples = pending.subarray(0, pendingFrames * CHANNELS);
  output?.worklet.postMessage(samples, [pending.buffer]);
  pending = null;
  pendingFrames = 0;
}

// Going from the original to Opus, the playout grows first, while the
// original's frames are there to crossfade with; resolves once it has (or
// at once when nothing is listening).
let grown = null; // resolves the wait for the worklet's 'grown'

function makeRoomForOpus() {
  const worklet = output?.worklet;
  if (!worklet) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, 2 * GROW_TIMEOUT_MS); // the worklet may be gone
    grown = () => {
      clearTimeout(timer);
      resolve();
    };
    worklet.postMessage({ type: 'expect', ms: OPUS_EXTRA_LATENESS_MS, timeoutMs: GROW_TIMEOUT_MS });
  });
}

// From the worklet: a batch's buffer back for the pool, or 'grown'.
function fromWorklet({ data }) {
  if (data instanceof ArrayBuffer) {
    if (data.byteLength === BATCH_SAMPLES * Float32Array.BYTES_PER_ELEMENT && pool.length < MAX_POOLED) pool.push(new Float32Array(data));
  } else if (data?.type === 'grown') {
    grown?.();
    grown = null;
  }
}

self.onmessage = async (event) => {
  const message = event.data;
  if (message.type === 'prepare') {
    preparing = true;
    tellAudio();
  } else if (message.type === 'listen') {
    preparing = false;
    output?.worklet.close();
    const ring = message.ringBuffer ? new FrameRing(message.ringBuffer, message.capacityFrames) : null;
    // Up to a ring's worth waits for room; the worklet then skips all it holds.
    const writer = ring ? new RingWriter(ring, message.capacityFrames, handedOver) : null;
    output = { worklet: message.worklet, ring, writer };
    output.worklet.onmessage = fromWorklet;
    playRate = message.playRate;
    written = 0;
    anchorOffset = null;
    pending = null;
    pendingFrames = 0;
    startOver(); // start from the next packet
    timeline.reset();
    tellAudio();
  } else if (message.type === 'stop') {
    preparing = false;
    output?.worklet.close();
    output = null;
    tellAudio();
    // Nothing more comes: no packet is missed from here on.
    clearTimeout(quietTimer);
    clearTimeout(silentTimer);
    status.sourceStopped = false;
  } else if (message.type === 'tier') {
    await switchTier(message.tier);
  } else if (message.type === 'online' || message.type === 'wake') {
    reconnectNow();
  } else if (message.type === 'report') {
    if (socket?.readyState === WebSocket.OPEN) socket.send(message.text);
  } else if (message.type === 'note') {
    if (socket?.readyState === WebSocket.OPEN) socket.send(message.text);
    else self.postMessage({ type: 'note-refused', text: 'Not connected: the note was not sent' });
  } else if (message.type === 'view') {
    viewOpen = message.open;
    tellView();
  }
};

function tellView() {
  clearTimeout(viewTimer);
  if (viewOpen === viewSaid || socket?.readyState !== WebSocket.OPEN) return;
  const wait = viewSaidAt + VIEW_CHANGE_SPACING_MS - performance.now();
  if (wait > 0) {
    viewTimer = setTimeout(tellView, wait);
    return;
  }
  send({ type: 'view', open: viewOpen });
  viewSaid = viewOpen;
  viewSaidAt = performance.now();
}

// The relay carries audio while the page listens; an open connection is told
// on every change (one still connecting said so in its query).
function tellAudio() {
  const wanted = output !== null || preparing;
  if (wanted === audioSaid || socket?.readyState !== WebSocket.OPEN) return;
  send({ type: 'audio', on: wanted });
  audioSaid = wanted;
}

// A heartbeat both ways: the relay pings the page (the browser answers), and
// the page pings the relay whenever the connection has been quiet.
function checkHeartbeat() {
  if (socket?.readyState !== WebSocket.OPEN) return;
  const now = performance.now();
  if (now - lastHeardAt >= DEAD_CONNECTION_MS) {
    status.deadConnections++;
    dropConnection();
  } else if (now - lastHeardAt >= PING_AFTER_MS && now - lastPingAt >= PING_AFTER_MS) {
    send({ type: 'ping' });
    lastPingAt = now;
  }
}

// A request to the relay on an open socket; one on a socket still
// connecting is made again once it opens, where that matters.
function send(request) {
  if (socket?.readyState === WebSocket.OPEN) socket.send(JSON.stringify(request));
}

// Asks the relay for a tier (a socket still connecting asks once it is open).
async function switchTier(tier) {
  if (tier !== 'original' && !status.opusPlayable) return;
  requestedTier = tier;
  if (tier === askedTier) return;
  // The decoder first, while the current tier plays on.
  if (tier !== 'original' && !await ensureDecoder()) return;
  if (requestedTier !== tier) return; // changed again meanwhile
  if (status.tier === 'original' && tier !== 'original') await makeRoomForOpus();
  if (requestedTier !== tier) return;
  askForTier(tier);
}

function askForTier(tier) {
  if (socket?.readyState !== WebSocket.OPEN) return; // asked for once it opens
  send({ type: 'tier', tier });
  askedTier = tier;
}

setInterval(report, 100);
setInterval(checkHeartbeat, 500);
connect();
