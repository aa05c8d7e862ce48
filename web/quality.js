// SPDX-License-Identifier: AGPL-3.0-or-later
// Auto quality: a listener on the original whose connection keeps losing
// packets or running the buffer dry, within a window, should move to High.
// Only the original is watched; the listener's own choice is never changed.
export class AutoQuality {
  constructor({ windowMs = 10000, maxLost = 20, maxUnderruns = 3 } = {}) {
    this.windowMs = windowMs;
    this.maxLost = maxLost;
    this.maxUnderruns = maxUnderruns;
    this.since = 0;
    this.lost = 0;
    this.underruns = 0;
  }

  // Takes the page's figures now; returns the reason to move ('lost' or
  // 'underruns') or null.
  observe(now, { quality, tier, playing, lost, underruns }) {
    if (quality !== 'auto' || tier !== 'original' || !playing) {
      this.restart(now, lost, underruns);
      return null;
    }
    const reason = lost - this.lost >= this.maxLost ? 'lost'
      : underruns - this.underruns >= this.maxUnderruns ? 'underruns' : null;
    if (reason || now - this.since >= this.windowMs) this.restart(now, lost, underruns);
    return reason;
  }

  restart(now, lost, underruns) {
    this.since = now;
    this.lost = lost;
    this.underruns = underruns;
  }
}
