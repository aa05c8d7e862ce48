// SPDX-License-Identifier: AGPL-3.0-or-later
import { CHANNELS } from './packet.js';
import { fadeInPlace } from './playout.js';

const HEADER_BYTES = 16;
const READ = 0;
const WRITE = 1;
const WANTED = 2; // frames the writer is waiting to write, 0 for none

// Interleaved stereo frames in a ring with one writer and one reader. Its
// state lives in one buffer (a SharedArrayBuffer when the page is
// cross-origin isolated) so writer and reader can be on different threads;
// read and write indices are frame counts modulo the capacity. A writer
// that finds no room says how much it waits to write, and the reader
// decides what to skip to make it (only the reader may move the read index).
export class FrameRing {
  static bytesFor(capacityFrames) {
    return HEADER_BYTES + capacityFrames * CHANNELS * 4;
  }

  constructor(buffer, capacityFrames) {
    this.capacity = capacityFrames;
    this.indices = new Int32Array(buffer, 0, 3);
    this.data = new Float32Array(buffer, HEADER_BYTES, capacityFrames * CHANNELS);
    this.shared = typeof SharedArrayBuffer !== 'undefined' && buffer instanceof SharedArrayBuffer;
  }

  load(i) { return this.shared ? Atomics.load(this.indices, i) : this.indices[i]; }
  store(i, v) { if (this.shared) Atomics.store(this.indices, i, v); else this.indices[i] = v; }

  availableRead() {
    const read = this.load(READ);
    const write = this.load(WRITE);
    return (write - read + this.capacity) % this.capacity;
  }

  availableWrite() { return this.capacity - 1 - this.availableRead(); }

  // Writes as many whole frames as fit; returns how many were written.
  write(interleaved, frames = interleaved.length / CHANNELS) {
    const count = Math.min(frames, this.availableWrite());
    let write = this.load(WRITE);
    for (let f = 0; f < count; f++) {
      this.data[write * 2] = interleaved[f * 2];
      this.data[write * 2 + 1] = interleaved[f * 2 + 1];
      write = write + 1 === this.capacity ? 0 : write + 1;
    }
    this.store(WRITE, write);
    return count;
  }

  // Reads up to frames into two channel arrays from offset; returns how many.
  read(left, right, offset, frames) {
    return this.skip(this.peek(left, right, offset, 0, frames));
  }

  // Copies frames starting `ahead` frames past the read index into two
  // channel arrays from offset, without consuming them; returns how many.
  peek(left, right, offset, ahead, frames) {
    const count = Math.max(0, Math.min(frames, this.availableRead() - ahead));
    let read = (this.load(READ) + ahead) % this.capacity;
    for (let f = 0; f < count; f++) {
      left[offset + f] = this.data[read * 2];
      right[offset + f] = this.data[read * 2 + 1];
      read = read + 1 === this.capacity ? 0 : read + 1;
    }
    return count;
  }

  // The writer's position, for a reader that counts arrivals.
  writeIndex() { return this.load(WRITE); }

  skip(frames) {
    const count = Math.min(frames, this.availableRead());
    this.store(READ, (this.load(READ) + count) % this.capacity);
    return count;
  }

  // The writer waits to write this many frames (0: nothing waits).
  wantRoom(frames) { this.store(WANTED, frames); }

  roomWanted() { return this.load(WANTED); }

  // The reader made room for `frames` wanted; a newer wish stands.
  roomMade(frames) {
    if (this.shared) Atomics.compareExchange(this.indices, WANTED, frames, 0);
    else if (this.indices[WANTED] === frames) this.indices[WANTED] = 0;
  }
}

// The writer's side of a ring whose reader runs on another thread. A block
// that does not fit waits, in order, and the reader is asked for room: a
// reader that stood still (a device held up or starting) while the stream
// kept coming skips what lies far behind the live edge, so the stream in
// the ring stays one unbroken run instead of losing its newest frames. At
// most maxWaitingFrames wait; beyond that (a reader gone for seconds) the
// oldest waiting go, and the block that then leads fades in.
export class RingWriter {
  constructor(ring, maxWaitingFrames, onWrite = () => {}) {
    this.ring = ring;
    this.maxWaitingFrames = maxWaitingFrames;
    this.onWrite = onWrite; // (tag, frames), just before a block goes in
    this.blocks = []; // [{ samples, tag }] waiting for room
    this.waitingFrames = 0;
    this.dropped = 0; // frames that never went in
  }

  // Writes the block (interleaved) after any waiting; returns the frames
  // still waiting.
  write(samples, tag) {
    const frames = samples.length / CHANNELS;
    if (this.blocks.length === 0 && this.ring.availableWrite() >= frames) {
      this.put(samples, tag, frames); // the usual case: nothing waits, and it fits
      return 0;
    }
    this.blocks.push({ samples, tag });
    this.waitingFrames += frames;
    let lostAny = false;
    while (this.waitingFrames > this.maxWaitingFrames && this.blocks.length > 1) {
      const gone = this.blocks.shift().samples.length / CHANNELS;
      this.waitingFrames -= gone;
      this.dropped += gone;
      lostAny = true;
    }
    if (lostAny) fadeInPlace(this.blocks[0].samples);
    return this.drain();
  }

  // Writes what waits and fits; returns the frames still waiting.
  drain() {
    while (this.blocks.length > 0) {
      const { samples, tag } = this.blocks[0];
      const frames = samples.length / CHANNELS;
      if (this.ring.availableWrite() < frames) break;
      this.put(samples, tag, frames);
      this.blocks.shift();
      this.waitingFrames -= frames;
    }
    this.ring.wantRoom(this.waitingFrames);
    return this.waitingFrames;
  }

  put(samples, tag, frames) {
    this.onWrite(tag, frames);
    this.ring.write(samples, frames);
  }
}
