// SPDX-License-Identifier: AGPL-3.0-or-later
// Whether the page's own audio kept running while no packet came. The
// receiver says the source went quiet when no packet has come for a moment;
// but when the page's own process stood still (WebKit holds up its audio
// thread and the worker's socket together, for a second at times) the quiet
// was the page's, and the packets come on as it ends. The worklet reports
// ten times a second: a gap in its reports is such a stand-still (or a main
// thread too busy to hear of them), and the source counts as stopped only
// once the audio has run for a quiet's worth since.
export class AudioRunning {
  constructor({ stoodMs = 250, quietMs = 150 } = {}) {
    this.stoodMs = stoodMs;
    this.quietMs = quietMs;
    this.lastReportMs = -Infinity;
    this.runningSinceMs = Infinity;
  }

  // A report from the worklet reached the page at nowMs (the page's clock).
  reported(nowMs) {
    if (nowMs - this.lastReportMs > this.stoodMs) this.runningSinceMs = nowMs;
    this.lastReportMs = nowMs;
  }

  // Whether the audio is running now and has run for a quiet's worth.
  ranThroughQuiet(nowMs) {
    return nowMs - this.lastReportMs <= this.stoodMs && nowMs - this.runningSinceMs >= this.quietMs;
  }
}
