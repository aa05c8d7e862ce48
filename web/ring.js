// SPDX-License-Identifier: AGPL-3.0-or-later
import { CHANNELS } from './packet.js';

// Interleaved stereo frames in a ring with one writer and one reader. Its
// state lives in one buffer (a SharedArrayBuffer when the page is
// cross-origin isolated) so writer and reader can be on different threads;
// read and write indices are frame counts modulo the capacity.
export class FrameRing {
  static bytesFor(capacityFrames) {
    return 8 + capacityFrames * CHANNELS * 4;
  }

  constructor(buffer, capacityFrames) {
    this.capacity = capacityFrames;
    this.indices = new Int32Array(buffer, 0, 2); // [read, write]
    this.data = new Float32Array(buffer, 8, capacityFrames * CHANNELS);
    this.shared = typeof SharedArrayBuffer !== 'undefined' && buffer instanceof SharedArrayBuffer;
  }

  load(i) { return this.shared ? Atomics.load(this.indices, i) : this.indices[i]; }
  store(i, v) { if (this.shared) Atomics.store(this.indices, i, v); else this.indices[i] = v; }

  availableRead() {
    const read = this.load(0);
    const write = this.load(1);
    return (write - read + this.capacity) % this.capacity;
  }

  availableWrite() { return this.capacity - 1 - this.availableRead(); }

  // Writes as many whole frames as fit; returns how many were written.
  write(interleaved, frames = interleaved.length / CHANNELS) {
    const count = Math.min(frames, this.availableWrite());
    let write = this.load(1);
    for (let f = 0; f < count; f++) {
      this.data[write * 2] = interleaved[f * 2];
      this.data[write * 2 + 1] = interleaved[f * 2 + 1];
      write = write + 1 === this.capacity ? 0 : write + 1;
    }
    this.store(1, write);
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
    let read = (this.load(0) + ahead) % this.capacity;
    for (let f = 0; f < count; f++) {
      left[offset + f] = this.data[read * 2];
      right[offset + f] = this.data[read * 2 + 1];
      read = read + 1 === this.capacity ? 0 : read + 1;
    }
    return count;
  }

  // The writer's position, for a reader that counts arrivals.
  writeIndex() { return this.load(1); }

  skip(frames) {
    const count = Math.min(frames, this.availableRead());
    this.store(0, (this.load(0) + count) % this.capacity);
    return count;
  }
}
