// SPDX-License-Identifier: AGPL-3.0-or-later
// What the worklet plays, measured for its reports: the level and the largest
// sample-to-sample step since the last report, and the frequency of the left
// channel from its zero crossings over each half second. The frequency counts
// only blocks that played the stream: a hold for the device or the fade to
// silence after a gap has no pitch, and counted in with the tone (a device
// racing through half a second of held frames in WebKit) it would read as
// half the tone's.
export class OutputMeter {
  constructor(sampleRate) {
    this.sampleRate = sampleRate;
    this.sumSquares = 0;
    this.count = 0;
    this.largestStep = 0;
    this.previous = 0;
    this.crossings = 0;
    this.crossingFrames = 0;
    this.frequency = 0;
  }

  // playing: whether this block played the stream.
  measure(left, right, playing) {
    let crossings = 0;
    for (let i = 0; i < left.length; i++) {
      const l = left[i];
      const r = right[i];
      this.sumSquares += l * l + r * r;
      const step = Math.abs(l - this.previous);
      if (step > this.largestStep) this.largestStep = step;
      if ((this.previous < 0 && l >= 0) || (this.previous >= 0 && l < 0)) crossings++;
      this.previous = l;
    }
    this.count += left.length * 2;
    if (!playing) return;
    this.crossings += crossings;
    this.crossingFrames += left.length;
    if (this.crossingFrames >= this.sampleRate / 2) {
      this.frequency = this.crossings / 2 / (this.crossingFrames / this.sampleRate);
      this.crossings = 0;
      this.crossingFrames = 0;
    }
  }

  rms() { return Math.sqrt(this.sumSquares / Math.max(1, this.count)); }

  // A report has taken the level and the largest step: they start again.
  reported() {
    this.sumSquares = 0;
    this.count = 0;
    this.largestStep = 0;
  }
}
