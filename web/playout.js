// Shared by the page, its audio worklet and the unit tests (node --test):
// the packet parser, a single-producer single-consumer frame ring, and the
// playout logic with its adaptive jitter buffer.

export const MAGIC = 'ORRAQUELTO_PCM_V3';
export const FRAMES_PER_PACKET = 256;
export const CHANNELS = 2;
const SAMPLE_BYTES = FRAMES_PER_PACKET * CHANNELS * 4;
// What follows the room code's zero byte: counters, format, samples.
const AFTER_ROOM_CODE_BYTES = 28 + SAMPLE_BYTES;
const ROOM_CODE = /^[a-z0-9_-]+$/;

// Splits one WebSocket message into its packets: the relay sends the packets
// that were waiting for a listener back to back, each 2095 bytes plus its room
// code. Whatever does not look like a packet start is returned as it stands,
// for parsePacket to reject with a reason.
export function splitPackets(buffer) {
  if (!(buffer instanceof ArrayBuffer)) return [buffer];
  const bytes = new Uint8Array(buffer);
  const pieces = [];
  let offset = 0;
  while (offset < bytes.length) {
    const terminator = bytes.indexOf(0, offset + MAGIC.length + 1);
    const end = terminator < 0 ? bytes.length : Math.min(bytes.length, terminator + 1 + AFTER_ROOM_CODE_BYTES);
    pieces.push(offset === 0 && end === bytes.length ? buffer : buffer.slice(offset, end));
    offset = end;
  }
  return pieces;
}

// Parses one stream packet. Returns { packet } or { error } with a short reason.
export function parsePacket(buffer) {
  if (!(buffer instanceof ArrayBuffer)) return { error: 'not_binary' };
  const bytes = new Uint8Array(buffer);
  const minimum = MAGIC.length + 1 + 2 + AFTER_ROOM_CODE_BYTES;
  if (bytes.length < minimum) return { error: 'too_short' };
  for (let i = 0; i < MAGIC.length; i++) {
    if (bytes[i] !== MAGIC.charCodeAt(i)) return { error: 'bad_magic' };
  }
  if (bytes[MAGIC.length] !== 0) return { error: 'bad_magic' };

  const roomStart = MAGIC.length + 1;
  const terminator = bytes.indexOf(0, roomStart);
  if (terminator < 0) return { error: 'room_unterminated' };
  let room = '';
  for (let i = roomStart; i < terminator; i++) room += String.fromCharCode(bytes[i]);
  if (!ROOM_CODE.test(room)) return { error: 'room_bad' };
  if (bytes.length !== terminator + 1 + AFTER_ROOM_CODE_BYTES) return { error: 'size_mismatch' };

  const view = new DataView(buffer, terminator + 1);
  const sequence = Number(view.getBigInt64(0, true));
  const framePosition = Number(view.getBigInt64(8, true));
  const sampleRate = view.getInt32(16, true);
  const channels = view.getInt32(20, true);
  const frames = view.getInt32(24, true);
  if (channels !== CHANNELS) return { error: 'bad_channels' };
  if (frames !== FRAMES_PER_PACKET) return { error: 'bad_frames' };
  if (!(sampleRate >= 3000 && sampleRate <= 768000)) return { error: 'bad_rate' };
  if (!(sequence >= 0) || framePosition !== sequence * FRAMES_PER_PACKET) return { error: 'bad_counters' };

  const samples = new Float32Array(FRAMES_PER_PACKET * CHANNELS);
  const sampleView = new DataView(buffer, terminator + 1 + 28, SAMPLE_BYTES);
  for (let i = 0; i < samples.length; i++) {
    const value = sampleView.getFloat32(i * 4, true);
    samples[i] = Number.isFinite(value) ? value : 0;
  }
  return { packet: { room, sequence, framePosition, sampleRate, channels, frames, samples } };
}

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
    const count = Math.min(frames, this.availableRead());
    let read = this.load(0);
    for (let f = 0; f < count; f++) {
      left[offset + f] = this.data[read * 2];
      right[offset + f] = this.data[read * 2 + 1];
      read = read + 1 === this.capacity ? 0 : read + 1;
    }
    this.store(0, read);
    return count;
  }

  skip(frames) {
    const count = Math.min(frames, this.availableRead());
    this.store(0, (this.load(0) + count) % this.capacity);
    return count;
  }
}

const FADE_FRAMES = 64;

// Turns the ring into output blocks. Waits until the target is buffered,
// plays, and on an underrun fades out, counts it and raises the target (except
// for one underrun in the first second, which re-arms the start cushion); after
// a stable stretch it lowers the target slowly. When the buffer never dropped
// near the target for a whole second (or is far over it at once) it skips the
// excess, with a fade-in, so latency does not stay high.
export class Playout {
  constructor(ring, sampleRate, options = {}) {
    this.ring = ring;
    this.sampleRate = sampleRate;
    const ms = (m) => Math.round((m / 1000) * sampleRate);
    this.minTarget = ms(options.minTargetMs ?? 15);
    this.maxTarget = ms(options.maxTargetMs ?? 1000);
    this.target = ms(options.startTargetMs ?? 25);
    this.stableToShrink = ms(options.stableMsToShrink ?? 5000);
    this.shrinkStep = ms(2);
    this.excessSlack = ms(options.excessSlackMs ?? 4);
    // Output devices often pull a burst of blocks as they start; a one-off
    // cushion rides that out, and the excess check trims it after a second.
    this.startCushion = ms(options.startCushionMs ?? 20);
    this.everPlayed = false;
    // A fresh page's first moments (audio device and worklet starting) can
    // starve the ring once; an underrun then re-arms the cushion instead of
    // raising the target for the next minute.
    this.startGrace = ms(options.startGraceMs ?? 1000);
    this.startGraceUsed = false;
    this.playedFrames = 0;
    this.windowLength = ms(1000);
    this.windowFrames = 0;
    this.windowMinimum = Infinity;
    this.playing = false;
    this.fadeIn = 0;
    this.stableFrames = 0;
    this.underruns = 0;
    this.catchUps = 0;
    this.framesRead = 0;
    this.lastLeft = 0;
    this.lastRight = 0;
  }

  catchUpThreshold() {
    return this.target + Math.max(this.target, Math.round(0.25 * this.sampleRate));
  }

  skipTo(frames) {
    this.framesRead += this.ring.skip(this.ring.availableRead() - frames);
    this.catchUps++;
    this.fadeIn = FADE_FRAMES;
  }

  // Fills left and right (same length); returns true while audio is playing.
  render(left, right) {
    const n = left.length;
    const available = this.ring.availableRead();

    if (!this.playing) {
      if (available < this.target + (this.everPlayed ? 0 : this.startCushion)) {
        left.fill(0);
        right.fill(0);
        return false;
      }
      this.playing = true;
      this.everPlayed = true;
      this.fadeIn = FADE_FRAMES;
    }

    const waiting = this.ring.availableRead();
    if (waiting > this.catchUpThreshold()) {
      this.skipTo(this.target);
      this.windowFrames = 0;
      this.windowMinimum = Infinity;
    } else {
      this.windowMinimum = Math.min(this.windowMinimum, waiting);
      this.windowFrames += n;
      if (this.windowFrames >= this.windowLength) {
        const excess = this.windowMinimum - this.target;
        if (excess > this.excessSlack) this.skipTo(waiting - excess);
        this.windowFrames = 0;
        this.windowMinimum = Infinity;
      }
    }

    const got = this.ring.read(left, right, 0, n);
    this.framesRead += got;
    if (this.playedFrames < this.startGrace) this.playedFrames += got;

    for (let i = 0; this.fadeIn > 0 && i < got; i++, this.fadeIn--) {
      const gain = 1 - this.fadeIn / FADE_FRAMES;
      left[i] *= gain;
      right[i] *= gain;
    }

    if (got < n) {
      // Underrun: fade from the last sample to silence instead of clicking.
      let fromLeft = got > 0 ? left[got - 1] : this.lastLeft;
      let fromRight = got > 0 ? right[got - 1] : this.lastRight;
      for (let i = got; i < n; i++) {
        const gain = Math.max(0, 1 - (i - got + 1) / FADE_FRAMES);
        left[i] = fromLeft * gain;
        right[i] = fromRight * gain;
      }
      this.underruns++;
      this.playing = false;
      this.windowFrames = 0;
      this.windowMinimum = Infinity;
      this.stableFrames = 0;
      if (!this.startGraceUsed && this.playedFrames < this.startGrace) {
        this.startGraceUsed = true;
        this.everPlayed = false;
      } else {
        this.target = Math.min(this.maxTarget, Math.round(this.target * 1.5) + Math.round(0.005 * this.sampleRate));
      }
      this.lastLeft = 0;
      this.lastRight = 0;
      return false;
    }

    this.lastLeft = left[n - 1];
    this.lastRight = right[n - 1];
    this.stableFrames += n;
    if (this.stableFrames >= this.stableToShrink) {
      this.stableFrames = 0;
      this.target = Math.max(this.minTarget, this.target - this.shrinkStep);
    }
    return true;
  }
}

// Frames to write for a gap of missing packets: the last frame fading to
// silence, then silence, so the stream keeps its timing without a click.
export function concealment(lastLeft, lastRight, frames) {
  const out = new Float32Array(frames * CHANNELS);
  for (let i = 0; i < Math.min(frames, FADE_FRAMES); i++) {
    const gain = 1 - (i + 1) / FADE_FRAMES;
    out[i * 2] = lastLeft * gain;
    out[i * 2 + 1] = lastRight * gain;
  }
  return out;
}

// Applies a fade-in over the first frames of an interleaved block, in place.
export function fadeInPlace(interleaved) {
  const frames = Math.min(FADE_FRAMES, interleaved.length / CHANNELS);
  for (let i = 0; i < frames; i++) {
    const gain = (i + 1) / FADE_FRAMES;
    interleaved[i * 2] *= gain;
    interleaved[i * 2 + 1] *= gain;
  }
}
