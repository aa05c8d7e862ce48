// SPDX-License-Identifier: AGPL-3.0-or-later
// Plays the stream from a frame ring through the adaptive playout and reports
// what it actually played (level, frequency, largest sample step, delay) to
// the page, at once when it starts or stops playing and ten times a second.
import { CHANNELS } from './packet.js';
import { FrameRing } from './ring.js';
import { Playout } from './playout.js';
import { OutputMeter } from './outputmeter.js';

class OrraPlayerProcessor extends AudioWorkletProcessor {
  constructor(options) {
    super();
    const { ringBuffer, capacityFrames } = options.processorOptions;
    // Without a shared buffer the page posts frames; the ring is then ours alone.
    const buffer = ringBuffer ?? new ArrayBuffer(FrameRing.bytesFor(capacityFrames));
    this.ring = new FrameRing(buffer, capacityFrames);
    this.playout = new Playout(this.ring, sampleRate, options.processorOptions.playout ?? {});
    this.reportEvery = Math.round(sampleRate / 10);
    this.sinceReport = 0;
    this.meter = new OutputMeter(sampleRate);
    this.wasPlaying = false;
    this.readyFor = null; // the receiver's port, owed a reply once the delay has grown
    this.readyBy = 0;
    // One report object, filled in place: the audio thread makes no garbage
    // of its own in steady play, so a collection has nothing to do here.
    this.stats = {
      type: 'stats', playing: false, rms: 0, frequency: 0, largestStep: 0, bufferedFrames: 0, delayFrames: 0,
      targetFrames: 0, jitterFrames: 0, underruns: 0, deviceHolds: 0, trims: 0, grows: 0, concealedFrames: 0, framesRead: 0, framesReadAt: 0, settled: false,
    };
    // The receiver talks to this worklet directly, on a channel of their own
    // that the page's main thread never holds up.
    this.port.onmessage = (event) => {
      if (event.data.type === 'receiver') event.data.port.onmessage = (message) => this.fromReceiver(message.data, event.data.port);
    };
  }

  fromReceiver(message, port) {
    if (message instanceof Float32Array) {
      // A batch of frames (without shared memory): its buffer goes back to
      // the receiver's pool. Both ends of the ring are this thread's, so
      // room is made at once when there is none.
      this.playout.makeRoom(message.length / CHANNELS);
      this.ring.write(message);
      port.postMessage(message.buffer, [message.buffer]);
    } else if (message.type === 'stepped') {
      this.playout.jitter.stepped(this.playout.clock);
    } else if (message.type === 'expect') {
      // Frames will from now on come later: grow first, then tell the
      // receiver, which asks the relay for the lagging tier only then.
      this.playout.expectLateness(Math.round((message.ms / 1000) * sampleRate));
      this.readyFor = port;
      this.readyBy = this.playout.clock + Math.round(sampleRate * (message.timeoutMs / 1000));
    }
  }

  // Replies to an 'expect' once the delay covers the new target (or the
  // wait is over, or nothing plays: there is nothing to grow then).
  answerReady() {
    const playout = this.playout;
    if (!this.readyFor) return;
    const grown = playout.delay() >= playout.targetDelay(128) - playout.hysteresis;
    if (!grown && playout.playing && playout.clock < this.readyBy) return;
    this.readyFor.postMessage({ type: 'grown', grown });
    this.readyFor = null;
  }

  process(inputs, outputs) {
    // The node is created with two output channels, so both are always there.
    const output = outputs[0];
    const left = output[0];
    const right = output[1];
    const playing = this.playout.render(left, right, Date.now());
    this.answerReady();
    this.meter.measure(left, right, playing);
    this.sinceReport += left.length;

    if (this.sinceReport >= this.reportEvery || playing !== this.wasPlaying) this.report(playing, left.length);
    this.wasPlaying = playing;
    return true;
  }

  report(playing, quantumFrames) {
    const playout = this.playout;
    const base = playout.jitter.base;
    const stats = this.stats;
    stats.playing = playing;
    stats.rms = this.meter.rms();
    stats.frequency = this.meter.frequency;
    stats.largestStep = this.meter.largestStep;
    stats.bufferedFrames = playout.available();
    stats.delayFrames = playout.delay() - base;
    stats.targetFrames = playout.targetDelay(128) - base;
    stats.jitterFrames = playout.jitter.spread;
    stats.underruns = playout.underruns;
    stats.deviceHolds = playout.holds;
    stats.trims = playout.trims;
    stats.grows = playout.grows;
    stats.concealedFrames = playout.concealedFrames;
    stats.settled = playout.settled();
    stats.framesRead = playout.position;
    stats.framesReadAt = currentTime + quantumFrames / sampleRate; // the context time that frame is due
    this.port.postMessage(stats);
    this.sinceReport = 0;
    this.meter.reported();
  }
}

registerProcessor('orra-player', OrraPlayerProcessor);
