// SPDX-License-Identifier: AGPL-3.0-or-later
// Keeps what goes into the frame ring one continuous stream across a change
// of tier: blocks arrive with the position (in played frames) of their first
// frame, from the original's packets or from decoded Opus frames, which lag
// the original by the codec's frame and lookahead. Where one stream gives way
// to the other, what was already written is skipped, a short hole is filled
// with the last period of what came before, and that continuation fades out
// under the new block fading in, so a periodic signal joins in phase and
// anything else crossfades. A long hole starts over with a fade-in; when
// the end of the run before it has not been played yet, that run first
// fades out (its last period, repeated), so the cut is never heard as one.
import { CHANNELS, FRAMES_PER_PACKET } from './packet.js';
import { concealment, fadeInPlace, rise, PACKET_FADE_FRAMES } from './playout.js';

export class Timeline {
  constructor({ maxGapFrames = 32 * FRAMES_PER_PACKET } = {}) {
    this.maxGapFrames = maxGapFrames;
    this.next = null; // position just after the last frame written, while the run goes on
    this.end = null; // the same, kept across startOver
    this.last = null; // the last whole block written; it ends at end
    this.concealedFrames = 0;
    this.joins = 0;
  }

  // The next block starts a fresh run (a reconnect, a restart of the source).
  startOver() {
    this.next = null;
  }

  // Nothing written before matters any more (a new listener, a fresh ring).
  reset() {
    this.next = null;
    this.end = null;
    this.last = null;
  }

  // Returns the blocks to write, in order, as { samples, position }, for a
  // block of interleaved samples whose first frame plays position; the block
  // may be changed in place. joined says the block comes from another
  // stream than the one before it (another tier, a new codec stream), so it
  // is crossfaded in even where it follows on without a hole; endUnplayed,
  // that the player has not yet played up to the end of what was written.
  place(samples, position, joined = false, endUnplayed = false) {
    const frames = samples.length / CHANNELS;
    const blocks = [];
    const next = this.next;
    // Positions far behind what was written start again (a restart of the
    // source, a new codec stream after one): a new run, not a repeat.
    const startedAgain = next !== null && next - position > this.maxGapFrames;
    if (next !== null && !startedAgain && position + frames <= next) return blocks; // already written

    if (next === null || startedAgain || position - next > this.maxGapFrames) {
      if (endUnplayed && this.last) {
        blocks.push({ samples: concealment(this.last, 2 * PACKET_FADE_FRAMES), position: this.end });
        this.concealedFrames += 2 * PACKET_FADE_FRAMES;
      }
      fadeInPlace(samples);
      blocks.push({ samples, position });
    } else if (position !== next || joined) {
      const start = Math.max(0, next - position);
      const gap = Math.max(0, position - next);
      // Too little past what was written to crossfade over: the next block
      // makes the join instead (what this one adds is filled as a hole).
      // Blocks shorter than a crossfade (a packet resampled to a slower
      // device) join over what they have.
      if (frames - start < Math.min(PACKET_FADE_FRAMES, frames) / 2) return blocks;
      const rest = samples.subarray(start * CHANNELS);
      const hole = this.join(rest, gap);
      if (hole) blocks.push({ samples: hole, position: next });
      blocks.push({ samples: rest, position: position + start });
    } else {
      blocks.push({ samples, position });
    }
    this.next = position + frames;
    this.end = this.next;
    this.last = samples;
    return blocks;
  }

  // Fills a hole of gap frames with the continuation of the last block and
  // crossfades rest in over it; returns the hole's frames (null for none).
  join(rest, gap) {
    this.joins++;
    const overlap = Math.min(PACKET_FADE_FRAMES, rest.length / CHANNELS);
    const length = gap + overlap;
    const tail = concealment(this.last, length, Math.min(length, 2 * PACKET_FADE_FRAMES));
    for (let i = 0; i < overlap; i++) {
      const gain = rise(i, overlap);
      for (let c = 0; c < CHANNELS; c++) {
        rest[i * CHANNELS + c] = rest[i * CHANNELS + c] * gain + tail[(gap + i) * CHANNELS + c];
      }
    }
    this.concealedFrames += gap;
    return gap > 0 ? tail.subarray(0, gap * CHANNELS) : null;
  }
}
