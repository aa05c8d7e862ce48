// SPDX-License-Identifier: AGPL-3.0-or-later
// The delay figure: how far behind the source the listener is, as far as the
// page can tell. A packet's worth of capture (and Opus's frame and
// lookahead), the wait in the buffer, and the device's own latency; the
// network's one-way time is not known here.
import { FRAMES_PER_PACKET } from './packet.js';
import { outputLatencyReadable, outputTimestampTrusted } from './device.js';

// The device's latency is read rarely, and only once audio has played
// steadily for a while.
const LATENCY_SETTLE_MS = 2000;
const LATENCY_REREAD_MS = 10000;
const OPUS_DELAY_MS = 12.5;

export class DelayFigure {
  constructor() {
    this.readable = outputLatencyReadable();
    this.timestampTrusted = outputTimestampTrusted();
    this.outputLatencyMs = 0;
    this.outputLatencyKnown = false; // Safari before 18.4 has no outputLatency
    this.playingSince = 0;
    this.readAt = -Infinity;
  }

  // A new player node: its device latency is read again once it has settled.
  restart() {
    this.outputLatencyMs = 0;
    this.outputLatencyKnown = false;
    this.playingSince = 0;
    this.readAt = -Infinity;
  }

  // Called with each report of the worklet; returns the delay in ms.
  observe(context, { playing, delayFrames }, tier) {
    this.readOutputLatency(context, playing);
    const codecMs = tier === 'original' ? 0 : OPUS_DELAY_MS;
    return ((delayFrames + FRAMES_PER_PACKET) / context.sampleRate) * 1000 + codecMs + this.outputLatencyMs;
  }

  // The context time of the frame the device is putting out now, from the
  // browser's output timestamp (which counts the device's own delay); null
  // where there is none or it is not to be trusted, or before audio has
  // settled.
  contextTimeAtOutput(context) {
    const settled = this.playingSince && performance.now() - this.playingSince >= LATENCY_SETTLE_MS;
    if (!this.timestampTrusted || !settled || context.state !== 'running' || typeof context.getOutputTimestamp !== 'function') return null;
    const { contextTime, performanceTime } = context.getOutputTimestamp();
    if (!(contextTime > 0) || !(performanceTime > 0)) return null;
    return contextTime + (performance.now() - performanceTime) / 1000;
  }

  readOutputLatency(context, playing) {
    const now = performance.now();
    if (!playing) {
      this.playingSince = 0;
      return;
    }
    this.playingSince ||= now;
    if (!this.readable || now - this.playingSince < LATENCY_SETTLE_MS || now - this.readAt < LATENCY_REREAD_MS) return;
    this.readAt = now;
    const { outputLatency, baseLatency } = context;
    this.outputLatencyKnown = typeof outputLatency === 'number';
    this.outputLatencyMs = ((outputLatency || 0) + (baseLatency || 0)) * 1000;
  }
}
