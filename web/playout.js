// The worklet's side of playout: turns the frame ring into output blocks
// through an adaptive jitter buffer, with the fades that keep gaps and
// adjustments from clicking.
import { CHANNELS } from './packet.js';

export const FADE_FRAMES = 64;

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
