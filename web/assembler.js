// Turns the packets of one room, as they arrive, into the frames to play and
// the stream positions they came from; no DOM, no audio. It keeps the
// stream's timing across lost packets (a short gap is filled with a fade to
// silence), starts over on a long gap, a restart or a rate change, drops
// packets older than what was already played, and counts what it lost.
import { parsePacket, FRAMES_PER_PACKET } from './packet.js';
import { concealment, fadeInPlace } from './playout.js';

export class StreamAssembler {
  constructor(room, { maxConcealedPackets = 32 } = {}) {
    this.room = room;
    this.maxConcealedPackets = maxConcealedPackets;
    this.expectedSequence = null;
    this.lastFrame = [0, 0];
    this.sampleRate = 0;
    this.packets = 0;
    this.lost = 0;
    this.concealedFrames = 0;
    this.malformed = 0;
    this.stale = 0;
    this.level = 0; // RMS of the last packet
    this.lastPosition = -1; // stream position just after the last packet
  }

  // The next packet starts a fresh run (a new listener, a stream that stopped).
  startOver() {
    this.expectedSequence = null;
  }

  // Takes one packet's bytes. Returns null for a packet that is not this
  // room's or not a packet; otherwise { blocks, rateChanged }, where blocks
  // are { samples (interleaved), framePosition } to play in order.
  push(buffer) {
    const { packet, error } = parsePacket(buffer);
    if (error || packet.room !== this.room) {
      this.malformed++;
      return null;
    }

    this.packets++;
    const rateChanged = packet.sampleRate !== this.sampleRate;
    if (rateChanged) {
      this.sampleRate = packet.sampleRate;
      this.expectedSequence = null;
    }

    const blocks = [];
    if (this.expectedSequence !== null && packet.sequence !== this.expectedSequence) {
      const missing = packet.sequence - this.expectedSequence;
      if (missing > 0 && missing <= this.maxConcealedPackets) {
        const frames = missing * FRAMES_PER_PACKET;
        this.lost += missing;
        this.concealedFrames += frames;
        blocks.push({ samples: concealment(this.lastFrame[0], this.lastFrame[1], frames), framePosition: packet.framePosition - frames });
        fadeInPlace(packet.samples);
      } else if (missing > 0 || packet.sequence === 0) {
        // A long gap or a restarted stream: start over from this packet.
        if (missing > 0) this.lost += missing;
        fadeInPlace(packet.samples);
      } else {
        this.stale++;
        return { blocks, rateChanged };
      }
    }

    this.expectedSequence = packet.sequence + 1;
    const s = packet.samples;
    this.lastFrame = [s[s.length - 2], s[s.length - 1]];
    let sum = 0;
    for (let i = 0; i < s.length; i++) sum += s[i] * s[i];
    this.level = Math.sqrt(sum / s.length);
    this.lastPosition = packet.framePosition + FRAMES_PER_PACKET;
    blocks.push({ samples: s, framePosition: packet.framePosition });
    return { blocks, rateChanged };
  }
}
