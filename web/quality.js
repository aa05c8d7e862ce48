// SPDX-License-Identifier: AGPL-3.0-or-later
// Auto quality: a listener on the original whose connection keeps losing
// packets or running the buffer dry, within a window, moves to High; once
// High has played for a while without a loss or an underrun, the original
// is tried again. Each try that fails soon after doubles the wait before
// the next, so a connection on the edge settles on High instead of going
// back and forth. Only Auto is ever moved; the listener's own choice stays.
//
// Where Auto may use the original at all is the device's to say
// (originalFits): never on a phone, nor on a metered, data-saving or slow
// connection. There Auto starts on High and stays. Elsewhere the in-play
// watch moves a listener whose connection cannot keep up. (Chromium's
// navigator.connection.downlink is no guide: a fresh profile reports 1.3 Mb/s
// and "4g" before it has measured anything.)
const SLOW_CONNECTIONS = ['slow-2g', '2g', '3g'];

// device: { saveData, connectionType, effectiveType, phone }.
export function originalFits(device) {
  if (device.saveData || device.phone || device.connectionType === 'cellular') return false;
  return !SLOW_CONNECTIONS.includes(device.effectiveType);
}

export class AutoQuality {
  constructor({
    windowMs = 10000, maxLost = 20, maxUnderruns = 3, upAfterMs = 30000, maxUpAfterMs = 480000, failedWithinMs = 120000,
  } = {}) {
    this.windowMs = windowMs;
    this.maxLost = maxLost;
    this.maxUnderruns = maxUnderruns;
    this.firstUpAfter = upAfterMs;
    this.upAfter = upAfterMs;
    this.maxUpAfter = maxUpAfterMs;
    this.failedWithin = failedWithinMs;
    this.movedDown = false; // Auto put this listener on High
    this.movedUpAt = -Infinity;
    this.since = 0;
    this.lost = 0;
    this.underruns = 0;
  }

  // Takes the page's figures now; returns the move to make, as
  // { tier, reason } ('lost', 'underruns' or 'metered' down to High, 'kept-up' back
  // to the original), or null. fits: whether the device may take the
  // original (originalFits); a device that may not is never moved to it.
  // Without an Opus decoder (opusPlayable false) only the original plays:
  // nothing is moved.
  observe(now, { quality, tier, playing, lost, underruns, fits = true, opusPlayable = true }) {
    if (quality !== 'auto' || !playing || !opusPlayable || (tier === 'high' && !this.movedDown)) {
      if (quality !== 'auto') this.movedDown = false;
      this.restart(now, lost, underruns);
      return null;
    }
    const trouble = lost - this.lost >= this.maxLost ? 'lost'
      : underruns - this.underruns >= this.maxUnderruns ? 'underruns' : null;

    if (tier === 'original') {
      if (!fits) {
        // The connection became one the original does not fit (Wi-Fi to cellular).
        this.restart(now, lost, underruns);
        this.movedDown = true;
        return { tier: 'high', reason: 'metered' };
      }
      if (trouble) {
        this.restart(now, lost, underruns);
        if (now - this.movedUpAt < this.failedWithin) this.upAfter = Math.min(2 * this.upAfter, this.maxUpAfter);
        this.movedDown = true;
        return { tier: 'high', reason: trouble };
      }
      if (now - this.since >= this.windowMs) this.restart(now, lost, underruns);
      if (now - this.movedUpAt >= this.failedWithin) this.upAfter = this.firstUpAfter;
      return null;
    }
    if (tier !== 'high') return null;
    // On High since Auto moved here: any loss or underrun starts the wait over.
    if (lost !== this.lost || underruns !== this.underruns) {
      this.restart(now, lost, underruns);
      return null;
    }
    if (now - this.since < this.upAfter || !fits) return null;
    this.restart(now, lost, underruns);
    this.movedDown = false;
    this.movedUpAt = now;
    return { tier: 'original', reason: 'kept-up' };
  }

  // How long High must play cleanly before the original is tried again.
  get waitBeforeUpMs() { return this.upAfter; }

  restart(now, lost, underruns) {
    this.since = now;
    this.lost = lost;
    this.underruns = underruns;
  }
}
