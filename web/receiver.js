// Receives the room's stream on a thread of its own: the WebSocket, the
// stream assembler and the writes into the frame ring the worklet plays
// from. Nothing the page's main thread does (layout, garbage collection, a
// busy tab) can then hold a packet back from the speaker. The page gets what
// it shows as messages.
//
// From the page: { type: 'listen', ringBuffer, capacityFrames } (ringBuffer
// null: no shared memory, frames go to the page for the worklet) and
// { type: 'stop' }. To the page: 'status' (on every change of state and ten
// times a second), 'anchor' (which stream position a ring frame holds, when
// that changes), 'restarted', 'frames' (without shared memory).
import { splitPackets, FRAMES_PER_PACKET, CHANNELS } from './packet.js';
import { FrameRing } from './ring.js';
import { StreamAssembler } from './assembler.js';

// No packet for this long means the source has gone quiet: at 48 kHz that
// is some 28 packets, far more than a healthy stream ever goes without.
const SOURCE_QUIET_MS = 150;

const room = new URL(self.location.href).searchParams.get('room');
const socketUrl = new URL(self.location.href).searchParams.get('socket');
const assembler = new StreamAssembler(room);
const status = {
  connected: false, everConnected: false, live: false, sourceStopped: false, sampleRate: 0, packets: 0, lost: 0,
  lostSeconds: 0, malformed: 0, reconnects: 0, lastPacketPosition: -1, lastPacketAtEpochMs: 0,
};
let backoffMs = 500;
let quietTimer = 0;
let output = null; // { ring } or { forward: true } while the page listens
let written = 0; // frames handed to the current output
let anchorOffset = null; // stream position minus ring frame index

function report() {
  self.postMessage({ type: 'status', ...status });
}

function sourceWentQuiet() {
  status.sourceStopped = true;
  assembler.startOver();
  report();
}

function connect() {
  const socket = new WebSocket(socketUrl);
  socket.binaryType = 'arraybuffer';
  socket.onopen = () => {
    status.everConnected = true;
    status.connected = true;
    backoffMs = 500;
    report();
  };
  socket.onmessage = (event) => {
    if (typeof event.data === 'string') handleText(event.data);
    else for (const packet of splitPackets(event.data)) handlePacket(packet);
  };
  socket.onclose = () => {
    status.connected = false;
    status.live = false;
    status.sourceStopped = false;
    clearTimeout(quietTimer);
    assembler.startOver();
    status.reconnects++;
    report();
    const delay = backoffMs + Math.random() * 250;
    backoffMs = Math.min(backoffMs * 2, 8000);
    setTimeout(connect, delay);
  };
}

function handleText(text) {
  let message;
  try {
    message = JSON.parse(text);
  } catch {
    status.malformed++;
    return;
  }
  if (message?.type !== 'hello') return;
  status.live = message.live === true;
  if (message.sampleRate > 0 && !status.sampleRate) status.sampleRate = message.sampleRate;
  if (!status.live) assembler.startOver();
  report();
}

function handlePacket(data) {
  const result = assembler.push(data);
  status.malformed = assembler.malformed;
  if (!result) return;

  clearTimeout(quietTimer);
  quietTimer = setTimeout(sourceWentQuiet, SOURCE_QUIET_MS);
  const changed = !status.live || status.sourceStopped || result.rateChanged;
  status.packets = assembler.packets;
  status.lostSeconds += ((assembler.lost - status.lost) * FRAMES_PER_PACKET) / assembler.sampleRate;
  status.lost = assembler.lost;
  status.lastPacketPosition = assembler.lastPosition;
  status.lastPacketAtEpochMs = performance.timeOrigin + performance.now();
  status.live = true;
  status.sourceStopped = false;
  if (result.restarted) {
    self.postMessage({ type: 'restarted', sampleRate: assembler.sampleRate, rateChanged: result.rateChanged });
  }
  if (result.rateChanged) {
    // The page rebuilds its audio graph at the new rate and listens again.
    status.sampleRate = assembler.sampleRate;
    output = null;
  }
  for (const block of result.blocks) write(block.samples, block.framePosition);
  if (changed) report();
}

function write(interleaved, framePosition) {
  if (!output) return;
  const frames = interleaved.length / CHANNELS;
  if (framePosition - written !== anchorOffset) {
    anchorOffset = framePosition - written;
    self.postMessage({ type: 'anchor', written, framePosition });
  }
  if (output.ring) {
    output.ring.write(interleaved, frames);
  } else {
    const copy = interleaved.slice();
    self.postMessage({ type: 'frames', samples: copy }, [copy.buffer]);
  }
  written += frames;
}

self.onmessage = (event) => {
  const message = event.data;
  if (message.type === 'listen') {
    output = message.ringBuffer ? { ring: new FrameRing(message.ringBuffer, message.capacityFrames) } : { forward: true };
    written = 0;
    anchorOffset = null;
    assembler.startOver(); // start from the next packet
  } else if (message.type === 'stop') {
    output = null;
  }
};

setInterval(report, 100);
connect();
