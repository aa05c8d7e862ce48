// SPDX-License-Identifier: AGPL-3.0-or-later
// Turns the packets of one room, as they arrive, into the frames to play and
// the stream positions they came from; no DOM, no audio. It keeps the
// stream's timing across lost packets (a short gap is filled with the last
// period fading to silence), starts over on a long gap, a restart or a rate
// change, drops packets older than what was already played, and counts every
// missing packet, across reconnects too.
import { parsePacket, FRAMES_PER_PACKET } from './packet.js';
import { concealment, fadeInPlace } from './playout.js';

export class StreamAssembler {
  constructor(room, { maxConcealedPackets = 32 } = {}) {
    this.room = room;
    this.maxConcealedPackets = maxConcealedPackets;
    this.expectedSequence = null;
    this.fresh = true; // the next packet starts a run: nothing before it to join
    this.lastSamples = null;
    this.sampleRate = 0;
    this.packets = 0;
    this.lost = 0;
    this.concealedFrames = 0;
    this.malformed = 0;
    this.stale = 0;
    this.restarts = 0;
    this.lastPosition = -1; // stream position just after the last packet
  }

  // The next packet starts a fresh run (a new listener, a reconnect, a
  // stream that went quiet). Packets missing in between still count as lost.
  startOver() {
    this.fresh = true;
  }

  // The packets in between were not meant for this listener (it was on
  // another tier): the next packet starts a run and nothing counts as lost.
  resync() {
    this.expectedSequence = null;
    this.fresh = true;
  }

  // Takes one packet's bytes. Returns null for a packet that is not this
  // room's or not a packet; otherwise { blocks, rateChanged, restarted },
  // where blocks are { samples (interleaved), framePosition } to play in
  // order and restarted says the source began a new stream.
  push(buffer) {
    const { packet, error } = parsePacket(buffer);
    if (error || packet.room !== this.room) {
      this.malformed++;
      return null;
    }

    this.packets++;
    const blocks = [];
    const rateChanged = packet.sampleRate !== this.sampleRate;
    let restarted = false;
    if (rateChanged) {
      restarted = this.sampleRate !== 0;
      this.sampleRate = packet.sampleRate;
      this.expectedSequence = null;
      this.fresh = true;
    }

    if (this.expectedSequence !== null) {
      const missing = packet.sequence - this.expectedSequence;
      const isRestart = (packet.sequence === 0 && missing !== 0) || missing < -this.maxConcealedPackets;
      if (missing < 0 && !isRestart) {
        this.stale++;
        return { blocks, rateChanged, restarted };
      }
      if (isRestart) {
        restarted = true;
      } else if (missing > 0) {
        this.lost += missing;
        if (!this.fresh && missing <= this.maxConcealedPackets) {
          const frames = missing * FRAMES_PER_PACKET;
          this.concealedFrames += frames;
          blocks.push({ samples: concealment(this.lastSamples, frames), framePosition: packet.framePosition - frames });
        }
      }
      if (missing !== 0 || this.fresh) fadeInPlace(packet.samples);
    }
    if (restarted) this.restarts++;
    this.fresh = false;

    this.expectedSequence = packet.sequence + 1;
    this.lastSamples = packet.samples;
    this.lastPosition = packet.framePosition + FRAMES_PER_PACKET;
    blocks.push({ samples: packet.samples, framePosition: packet.framePosition });
    return { blocks, rateChanged, restarted };
  }
}
