// SPDX-License-Identifier: AGPL-3.0-or-later
// A histogram that forgets slowly: each value counts with a weight that
// halves every halfLife, so its quantiles say what happened lately, with the
// last minute counting most and an hour ago not at all, and nothing needs
// evicting. The weights grow instead of the old ones shrinking (one
// multiplication per value, not one per bin) and are rescaled before they
// overflow. It starts from `prior` worth of values at zero: a page that has
// seen one spike in its first seconds has not seen a spike that recurs.
// Preallocated; runs on the audio thread.
export class DecayingHistogram {
  // bins of binWidth each, from zero; a value above the last bin's edge counts
  // in the last bin. halfLife and the times given to add() share one unit.
  constructor({ bins, binWidth, halfLife, prior = 0 }) {
    this.weights = new Float64Array(bins);
    this.binWidth = binWidth;
    this.halfLife = halfLife;
    this.prior = prior;
    this.clear();
  }

  clear() {
    this.weights.fill(0);
    this.weights[0] = this.prior;
    this.total = this.prior;
    this.origin = null;
    this.scale = 1;
  }

  add(time, value) {
    if (this.origin === null) this.origin = time;
    let weight = 2 ** ((time - this.origin) / this.halfLife);
    if (weight > 2 ** 64) {
      for (let i = 0; i < this.weights.length; i++) this.weights[i] /= weight;
      this.total /= weight;
      this.origin = time;
      weight = 1;
    }
    this.scale = weight;
    const bin = Math.max(0, Math.min(this.weights.length - 1, Math.floor(value / this.binWidth)));
    this.weights[bin] += weight;
    this.total += weight;
  }

  // The share of the weight above `value` (in bins higher than its own).
  shareAbove(value) {
    let above = 0;
    for (let bin = Math.max(0, Math.floor(value / this.binWidth)) + 1; bin < this.weights.length; bin++) above += this.weights[bin];
    return above / this.total;
  }

  // The smallest value that at least `fraction` of the weight lies at or
  // below: the upper edge of the bin the fraction falls in.
  quantile(fraction) {
    const wanted = fraction * this.total;
    let below = 0;
    for (let bin = 0; bin < this.weights.length; bin++) {
      below += this.weights[bin];
      if (below >= wanted) return (bin + 1) * this.binWidth;
    }
    return this.weights.length * this.binWidth;
  }

  // The highest value whose bin holds at least `least` of the newest value's
  // weight (0.25: two half-lives ago): what the largest of a kind reached
  // lately. Zero when nothing above the first bin does.
  highest(least) {
    const weight = least * this.scale;
    for (let bin = this.weights.length - 1; bin > 0; bin--) if (this.weights[bin] >= weight) return (bin + 1) * this.binWidth;
    return 0;
  }
}
