// SPDX-License-Identifier: AGPL-3.0-or-later
// Converts interleaved stereo from one rate to another as it streams in, so
// the page keeps one audio context at one rate whatever the stream's rate
// and tier. A windowed sinc (Kaiser), read from a table with linear
// interpolation, low-passed below the lower of the two Nyquist rates.
//
// Positions are absolute on both clocks: output frame k is the input at
// input position k * fromRate / toRate. Two streams of the same source
// (the original and a decoded Opus tier) resampled apart still line up
// frame for frame, and a block that does not follow on from the last
// starts a new run, as a new stream would.
import { CHANNELS } from './packet.js';

const ZERO_CROSSINGS = 12; // each side, at the cutoff
const TABLE_STEPS = 256; // per input frame
const KAISER_BETA = 7.5; // about 70 dB down past the cutoff
const PASSBAND = 0.94; // of the lower Nyquist rate

function besselI0(x) {
  let sum = 1;
  let term = 1;
  for (let k = 1; k < 30; k++) {
    term *= (x / (2 * k)) ** 2;
    sum += term;
  }
  return sum;
}

export class Resampler {
  constructor(fromRate, toRate) {
    this.fromRate = fromRate;
    this.toRate = toRate;
    this.step = fromRate / toRate; // input frames per output frame
    const cutoff = PASSBAND * Math.min(1, toRate / fromRate); // of the input's Nyquist
    this.halfWidth = Math.ceil(ZERO_CROSSINGS / cutoff); // input frames each side
    const length = this.halfWidth * TABLE_STEPS + 2;
    this.table = new Float64Array(length);
    const norm = besselI0(KAISER_BETA);
    for (let i = 0; i < length; i++) {
      const x = i / TABLE_STEPS;
      const ratio = Math.min(1, x / this.halfWidth);
      const window = besselI0(KAISER_BETA * Math.sqrt(1 - ratio * ratio)) / norm;
      const sinc = x === 0 ? 1 : Math.sin(Math.PI * cutoff * x) / (Math.PI * cutoff * x);
      this.table[i] = cutoff * sinc * window;
    }
    this.history = new Float32Array(4096 * CHANNELS);
    this.reset();
  }

  get identity() {
    return this.fromRate === this.toRate;
  }

  reset() {
    this.base = 0; // input position of history's first frame
    this.frames = 0; // frames held in history
    this.next = null; // the next output frame's position
  }

  kernel(x) {
    const at = Math.abs(x) * TABLE_STEPS;
    const i = Math.floor(at);
    if (i + 1 >= this.table.length) return 0;
    const fraction = at - i;
    return this.table[i] + (this.table[i + 1] - this.table[i]) * fraction;
  }

  // Takes a block whose first frame is at input position; returns the
  // output that is now complete, as { samples, position } (output frames),
  // or null when there is none yet (the filter reaches halfWidth frames ahead).
  push(samples, position) {
    if (this.identity) return { samples, position };
    const frames = samples.length / CHANNELS;
    if (this.next === null || position !== this.base + this.frames) {
      this.reset();
      this.base = position;
      // The first output with every tap on this run's own frames.
      this.next = Math.ceil(((position + this.halfWidth) * this.toRate) / this.fromRate);
    }
    this.append(samples, frames);

    const end = this.base + this.frames; // input position past the last frame held
    const last = Math.floor(((end - 1 - this.halfWidth) * this.toRate) / this.fromRate);
    const count = Math.max(0, last - this.next + 1);
    if (count === 0) return null;
    const out = new Float32Array(count * CHANNELS);
    const { history, halfWidth } = this;
    for (let k = 0; k < count; k++) {
      const t = ((this.next + k) * this.fromRate) / this.toRate - this.base;
      const centre = Math.floor(t);
      let left = 0;
      let right = 0;
      for (let i = centre - halfWidth + 1; i <= centre + halfWidth; i++) {
        const weight = this.kernel(t - i);
        left += history[i * CHANNELS] * weight;
        right += history[i * CHANNELS + 1] * weight;
      }
      out[k * CHANNELS] = left;
      out[k * CHANNELS + 1] = right;
    }
    const position0 = this.next;
    this.next += count;
    this.discardBefore(Math.floor((this.next * this.fromRate) / this.toRate) - halfWidth);
    return { samples: out, position: position0 };
  }

  append(samples, frames) {
    const needed = (this.frames + frames) * CHANNELS;
    if (needed > this.history.length) {
      const grown = new Float32Array(Math.max(needed, 2 * this.history.length));
      grown.set(this.history.subarray(0, this.frames * CHANNELS));
      this.history = grown;
    }
    this.history.set(samples, this.frames * CHANNELS);
    this.frames += frames;
  }

  // Drops the frames no later output reaches back to.
  discardBefore(position) {
    const drop = Math.min(this.frames, Math.max(0, position - this.base));
    if (drop === 0) return;
    this.history.copyWithin(0, drop * CHANNELS, this.frames * CHANNELS);
    this.frames -= drop;
    this.base += drop;
  }
}
