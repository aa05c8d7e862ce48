// SPDX-License-Identifier: AGPL-3.0-or-later
// The worklet's side of playout: turns the frame ring into output blocks at a
// delay that covers the measured arrival jitter, and never changes that delay
// or fills a gap with a cut the source did not make.
//
// Units are frames. The render clock counts frames rendered; every stream
// frame has an index (frames written to the ring since the start). The
// playout delay is clock minus the index of the next frame to play; it stays
// constant while playing and changes only by
//  - stretching: time runs up to a few percent faster (trim) or slower
//    (grow) than the stream, as steps of a waveform-similarity overlap-add
//    (WSOLA): now and then a crossfade of a few milliseconds from the stream
//    at the play position into the stream a little ahead or behind, at the
//    offset where the two look most alike, so a periodic signal joins in
//    phase and anything else crossfades smoothly, and never more often than
//    the rate allows. Pitch is kept; at a few percent it is not heard;
//  - an underrun: the last period of what played is repeated while it fades
//    out over a few tens of milliseconds, the delay grows until frames are
//    there again, and the stream comes back at the target delay (what came
//    late past it is skipped inside the gap already made), fading in.
import { CHANNELS, FRAMES_PER_PACKET } from './packet.js';
import { ArrivalJitter } from './jitter.js';

const HISTORY = 16384; // stream frames kept behind the ring's read position
const HISTORY_MASK = HISTORY - 1;
const MAX_BLOCK = 4096;
const RACE_HISTORY = 256; // blocks kept to tell a device racing
// Fades applied to packets in the stream (after a gap), in frames.
export const PACKET_FADE_FRAMES = 240;

// Raised-cosine gain from 0 to 1 at step i of length.
export const rise = (i, length) => 0.5 - 0.5 * Math.cos((Math.PI * (i + 1)) / (length + 1));

export class Playout {
  constructor(ring, sampleRate, options = {}) {
    const frames = (ms) => Math.round((ms / 1000) * sampleRate);
    this.ring = ring;
    this.sampleRate = sampleRate;
    this.jitter = new ArrivalJitter(sampleRate, options.jitter);
    this.safety = frames(options.safetyMs ?? 1);
    this.maxDelay = frames(options.maxDelayMs ?? 1000);
    this.hysteresis = frames(options.hysteresisMs ?? 3);
    this.trimAfter = frames(options.trimAfterMs ?? 1000);
    this.crossfade = frames(options.crossfadeMs ?? 10);
    this.shortestCrossfade = frames(1.5); // a grow with little buffered
    this.spliceLength = this.crossfade;
    this.fade = frames(options.fadeMs ?? 5);
    this.concealFade = frames(options.concealFadeMs ?? 40);
    this.trimAtOnce = frames(options.trimAtOnceMs ?? 100);
    // The stretch: at most this fraction of the frames played is skipped or
    // repeated, in steps of at least minStep (so that a crossfade's worth of
    // playing moves the delay at that rate) and at most maxStep.
    this.stretchRate = options.stretchRate ?? 0.03;
    // Far below its target (the spread just rose), the delay grows faster:
    // so as to close the gap within growWithin, at up to maxGrowRate. A
    // stretch of that much for a moment is not heard; a dropout is.
    this.maxGrowRate = options.maxGrowRate ?? 0.12;
    this.growWithin = frames(options.growWithinMs ?? 500);
    this.minStep = Math.max(1, Math.ceil(2 * this.stretchRate * this.crossfade));
    this.maxStep = frames(12);
    this.owed = 0; // frames the stretch may skip or repeat by now
    this.minPeriod = frames(2.5);
    this.maxPeriod = frames(15);
    this.periodWindow = frames(5); // what a period found must repeat
    // The similarity search runs on a mono copy decimated to about 16 kHz,
    // then refines at the full rate around the best coarse offset.
    this.decimation = Math.max(1, Math.floor(sampleRate / 16000));
    this.deviceSettle = frames(options.deviceSettleMs ?? 500);
    this.settleAt = -1; // when to forget what was measured while the device started
    // Frames arriving beyond the clock's own advance that tell a device stall.
    this.deviceStall = frames(options.deviceStallMs ?? 200);
    // A device starting, or one that stood still, may render far faster
    // than real time for a moment (WebKit's audio thread, held up with the
    // rest of its process, catches up a second of its clock in a few tens
    // of milliseconds): raceFrames rendered within raceWindowMs of the wall
    // clock. Whatever it played then would run the ring dry at once, so the
    // playout holds instead.
    this.raceWindowMs = options.raceWindowMs ?? 10;
    this.raceFrames = frames(options.raceMs ?? 60);
    // A race comes in bursts a few tens of milliseconds apart: the hold
    // lasts until none has come for raceTailMs.
    this.raceTailMs = options.raceTailMs ?? 30;
    this.raceWall = new Float64Array(RACE_HISTORY);
    this.raceRendered = new Float64Array(RACE_HISTORY);
    this.raceNext = 0;
    this.raceCount = 0;
    this.rendered = 0; // frames the device has asked for
    this.holding = false;
    this.heldForRace = false; // the hold under way held for a race
    this.raceHoldEnded = false; // and nothing has come since it ended
    // No block for standStillMs of wall time: the device stood still. A
    // race is watched for over the next watchAfterStandStillMs; and when
    // next to nothing came meanwhile (its whole page stood with it), what is
    // buffered would not outlast a race's first blocks, so the playout
    // holds at once, for one race window.
    this.standStillMs = options.standStillMs ?? 100;
    this.watchAfterStandStillMs = options.watchAfterStandStillMs ?? 1000;
    this.lastBlockWallMs = NaN;
    this.watchUntilMs = -Infinity;
    this.holdUntilMs = -Infinity;
    // Playing, what piled up while the device stood still (by the wall
    // clock) waits until a race would have shown (one race window) before it
    // is skipped: a race eats into it first, not into the target.
    this.raceShowsByMs = -Infinity;
    this.backlogSkipAtMs = Infinity;
    // A device may also catch up on the time it stood still slowly: in
    // bursts below what reads as a race, or a few percent above real time,
    // over seconds (WebKit's on a busy machine: 5 to 20% above it for 5 s).
    // Played, that would run the ring dry again and again as the clock
    // outran the stream. For catchUpWatchMs after a stand-still, and up to
    // the time it stood, the playout holds what the device renders beyond
    // the wall clock: from catchUpLeadMs ahead (two blocks, once the ring is
    // about to run dry) until it is back with it, so a slow catch-up is held
    // in a few pieces rather than a block at a time.
    // A device starting may do the same, for up to a second; its watch is
    // shorter, so that a device whose clock runs a little fast (the drift
    // the estimator follows) stays below the lead meanwhile.
    this.catchUpWatchMs = options.catchUpWatchMs ?? 8000;
    this.catchUpLead = frames(options.catchUpLeadMs ?? 30);
    this.startCatchUp = frames(options.startCatchUpMs ?? 1000);
    this.startCatchUpWatchMs = options.startCatchUpWatchMs ?? 2000;
    this.catchUpFromMs = -Infinity;
    this.catchUpUntilMs = -Infinity;
    this.catchUpFromRendered = 0;
    this.catchUpHeld = 0; // frames held since the stand-still
    this.catchUpMost = 0; // frames the device may catch up: the time it stood
    this.catchingUp = false;
    this.holds = 0; // times the playout held for the device

    this.historyLeft = new Float32Array(HISTORY);
    this.historyRight = new Float32Array(HISTORY);
    this.concealSourceLeft = new Float32Array(2 * this.maxPeriod);
    this.concealSourceRight = new Float32Array(2 * this.maxPeriod);
    this.scratchLeft = new Float32Array(MAX_BLOCK);
    this.scratchRight = new Float32Array(MAX_BLOCK);
    const longest = this.crossfade + Math.max(this.maxStep, this.maxPeriod) + 2 * this.decimation + 1;
    this.monoA = new Float32Array(longest);
    this.monoB = new Float32Array(longest);
    this.coarseA = new Float32Array(Math.ceil(longest / this.decimation) + 1);
    this.coarseB = new Float32Array(Math.ceil(longest / this.decimation) + 1);

    this.clock = 0;
    this.written = 0;
    this.lastWrite = (ring.writeIndex() - ring.availableRead() + ring.capacity) % ring.capacity;
    this.consumed = 0; // frames taken from the ring into history
    this.position = 0; // index of the next stream frame to play
    this.playing = false;
    this.lastSeen = 0; // the clock when frames last arrived
    this.usualNewest = 0; // the newest packet's lateness, as it usually is
    this.usualSecond = -1;
    this.secondNewest = Infinity; // its lowest this second of the clock
    this.unrendered = 0; // frames arrived since the last render
    this.fadeIn = 0;
    this.spliceOffset = 0;
    this.spliceDone = 0;
    this.spliceRemaining = 0;
    this.nextSpliceAt = 0;
    this.excessSince = -1;
    this.concealPeriod = 0;
    this.concealSeam = 0;
    this.concealGain = 1;
    this.maxSeam = Math.round(sampleRate / 1000);
    this.concealDone = 0;
    this.concealFrom = 0;
    this.concealLeft = 0; // the last concealed frame
    this.concealRight = 0;
    this.jumpedAt = -1; // the clock at the last jump to make room

    this.underruns = 0;
    this.trims = 0; // stretch steps each way
    this.grows = 0;
    this.concealedFrames = 0;
  }

  // The delay that covers the jitter seen, in the clock's terms.
  targetDelay(blockLength) {
    const { base, spread } = this.jitter;
    return base + Math.min(this.maxDelay, spread + blockLength + this.safety);
  }

  delay() { return this.clock - this.position; }

  // Whether the device has played past its start, and what was measured
  // while it started is forgotten.
  settled() { return this.settleAt === -2; }

  // Frames will from now on arrive this much later than they have (the
  // listener is moving to a tier that lags): grow ahead of need, while the
  // frames buffered now are there to crossfade with.
  expectLateness(frames) {
    this.jitter.expectStep(this.clock, frames);
    this.nextSpliceAt = this.clock;
  }

  // Frames from the play position on that are here to read.
  available() { return this.consumed + this.ring.availableRead() - this.position; }

  // Fills left and right (same length); returns true while stream audio is
  // coming out. wallMs, the wall clock in milliseconds, lets it tell a
  // device racing or standing still.
  render(left, right, wallMs) {
    const n = Math.min(left.length, MAX_BLOCK);
    if (wallMs !== undefined && this.waitsForDevice(wallMs, n)) return this.holdForDevice(left, right, n);
    if (this.holding) this.holdEnded();
    if (this.settleAt >= 0 && this.clock >= this.settleAt) {
      this.jitter.restart(false, this.clock);
      this.settleAt = -2;
    }
    this.countArrivals();
    const arrived = this.unrendered;
    if (arrived > 0) {
      this.unrendered = 0;
      // What came since the last block, as one chunk seen now; after a
      // stand-still the estimate starts again from the newest packet.
      if (this.stoodStill(this.raceHoldEnded)) this.afterDeviceStall(n, wallMs);
      else this.jitter.arrive(this.clock, this.written - arrived);
      this.raceHoldEnded = false;
      this.lastSeen = this.clock;
    }
    if (wallMs >= this.backlogSkipAtMs && this.spliceRemaining === 0) this.skipBacklog(n);
    const wanted = this.ring.roomWanted();
    if (wanted > 0) {
      this.makeRoom(wanted, true);
      this.ring.roomMade(wanted);
    }
    const playing = this.playing ? this.play(left, right, n) : this.wait(left, right, n);
    this.consumeTo(this.position);
    this.clock += n;
    return playing;
  }

  // Whether this block waits for the device: it races (or did within
  // raceTailMs) as it starts or soon after standing still, it stood still
  // while next to nothing came, or it is catching up on a stand-still slowly.
  waitsForDevice(wallMs, n) {
    this.rendered += n;
    if (Number.isNaN(this.lastBlockWallMs)) this.watchCatchUp(wallMs, n, this.startCatchUp, this.startCatchUpWatchMs);
    const stoodMs = wallMs - this.lastBlockWallMs;
    // The wall clock was set back: the times kept move with it, as if this
    // block came a block after the last.
    if (stoodMs < 0) this.moveWallTimes(stoodMs - (n * 1000) / this.sampleRate);
    this.lastBlockWallMs = wallMs;
    if (stoodMs >= this.standStillMs) {
      this.raceShowsByMs = wallMs + this.raceWindowMs;
      this.watchUntilMs = wallMs + this.watchAfterStandStillMs;
      this.countArrivals();
      // Less than a tenth of the time it stood came meanwhile.
      if (this.unrendered < (stoodMs * this.sampleRate) / 10000) this.holdUntilMs = this.raceShowsByMs;
      this.watchCatchUp(wallMs, n, (stoodMs * this.sampleRate) / 1000, this.catchUpWatchMs);
    }
    // Steady play keeps no race history: a watch starts at a stand-still,
    // and what came before it lies outside the race window anyway.
    const watching = !this.settled() || wallMs < this.watchUntilMs;
    if (watching && this.racesAhead(wallMs)) this.holdUntilMs = Math.max(this.holdUntilMs, wallMs + this.raceTailMs);
    const forRace = wallMs < this.holdUntilMs;
    this.heldForRace ||= forRace;
    const holds = forRace || this.catchesUp(wallMs, n);
    if (holds && wallMs < this.catchUpUntilMs) this.catchUpHeld += n;
    return holds;
  }

  // From this block on, for forMs, the device may catch up on up to `most`
  // frames.
  watchCatchUp(wallMs, n, most, forMs) {
    this.catchUpFromMs = wallMs;
    this.catchUpUntilMs = wallMs + forMs;
    this.catchUpFromRendered = this.rendered - n;
    this.catchUpHeld = 0;
    this.catchUpMost = most;
    this.catchingUp = false;
  }

  // Whether the device is catching up: what it rendered since the watch
  // began and the playout did not hold (this block included) is catchUpLead
  // ahead of the wall clock, or was and is not yet back with it.
  catchesUp(wallMs, n) {
    if (wallMs >= this.catchUpUntilMs || this.catchUpHeld >= this.catchUpMost) return false;
    const played = this.rendered - this.catchUpFromRendered - this.catchUpHeld;
    const ahead = played - ((wallMs - this.catchUpFromMs) * this.sampleRate) / 1000;
    // Ahead by more than its blocks' own jitter, it waits rather than play
    // the ring dry: the frames are not late, the device is early.
    const dry = this.playing && this.available() < 2 * n;
    const lead = this.catchingUp ? 0 : dry ? 2 * n : this.catchUpLead;
    this.catchingUp = ahead > lead;
    return this.catchingUp;
  }

  moveWallTimes(byMs) {
    this.watchUntilMs += byMs;
    this.holdUntilMs += byMs;
    this.raceShowsByMs += byMs;
    this.catchUpFromMs += byMs;
    this.catchUpUntilMs += byMs;
    this.backlogSkipAtMs += byMs;
    for (let slot = 0; slot < RACE_HISTORY; slot++) this.raceWall[slot] += byMs;
  }

  // Whether the device has rendered raceFrames or more within the last
  // raceWindowMs of wall time, this block included.
  racesAhead(wallMs) {
    let oldest = -1;
    for (let k = 1; k <= this.raceCount; k++) {
      const slot = (this.raceNext - k + RACE_HISTORY) % RACE_HISTORY;
      if (wallMs - this.raceWall[slot] > this.raceWindowMs) break;
      oldest = slot;
    }
    const racing = oldest >= 0 && this.rendered - this.raceRendered[oldest] >= this.raceFrames;
    this.raceWall[this.raceNext] = wallMs;
    this.raceRendered[this.raceNext] = this.rendered;
    this.raceNext = (this.raceNext + 1) % RACE_HISTORY;
    this.raceCount = Math.min(RACE_HISTORY, this.raceCount + 1);
    return racing;
  }

  // Holding for the device, the clock stands: what played fades out as a
  // concealment, nothing is read, and frames that come meanwhile wait (seen,
  // once it runs in real time, as arriving while the device stood still).
  holdForDevice(left, right, n) {
    if (!this.holding) {
      this.holds++;
      // A stretch step under way is dropped: play fades in again from where
      // it stands.
      this.spliceRemaining = 0;
      if (this.playing) this.concealFromPlayed();
    }
    this.holding = true;
    this.conceal(left, right, 0, n);
    return false;
  }

  // The stream fades in from this block; no stretch step comes before the
  // fade is done.
  fadeInNow() {
    this.fadeIn = this.fade;
    this.nextSpliceAt = this.clock + this.fade;
  }

  // A hold for a race (or for the whole page standing still) let the wall
  // clock run on while this one stood: the estimate measured before it is
  // stale by that time, so the next frames to come are taken as after a
  // stand-still, however little came meanwhile. A hold for a catch-up only
  // brought the device back with the wall clock, which the estimate follows.
  holdEnded() {
    this.holding = false;
    if (this.playing) this.fadeInNow();
    this.raceHoldEnded = this.heldForRace;
    this.heldForRace = false;
  }

  // Counts the frames that arrived since the last look. The indices wrap:
  // it looks again before the ring can have taken a capacity's worth.
  countArrivals() {
    const write = this.ring.writeIndex();
    const arrived = (write - this.lastWrite + this.ring.capacity) % this.ring.capacity;
    if (arrived === 0) return;
    this.written += arrived;
    this.unrendered += arrived;
    this.lastWrite = write;
  }

  // Whether the device stood still while the stream came on: far more
  // frames came than the clock moved, in this block or (a thread catching
  // up on what was posted to it) over the last few. The newest packet, taken
  // as just arrived, is then far earlier than the newest usually are; a
  // network's backlog is not, its newest packet is on time. The usual
  // lateness follows a drifting device down by at most the drift the
  // estimator allows, and rises to the lowest of a whole second, so a
  // backlog's late first pieces do not raise it. afterHold: this clock stood
  // for a hold, whatever the newest packet says.
  stoodStill(afterHold = false) {
    const newest = this.clock - (this.written - FRAMES_PER_PACKET);
    const since = this.clock - this.lastSeen;
    const second = Math.floor(this.clock / this.jitter.bucket);
    if (second !== this.usualSecond) {
      if (this.secondNewest > this.usualNewest && this.secondNewest < Infinity) this.usualNewest = this.secondNewest;
      this.usualSecond = second;
      this.secondNewest = Infinity;
    }
    this.secondNewest = Math.min(this.secondNewest, newest);
    const early = this.usualNewest - newest;
    this.usualNewest -= Math.min(Math.max(0, early), this.jitter.maxSlope * since);
    if (early <= this.deviceStall && !afterHold) return false;
    this.usualNewest = newest;
    this.secondNewest = newest;
    return true;
  }

  // Far more frames came than the render clock moved: the device stood
  // still (starting up, which takes a second and more on PulseAudio or a
  // Bluetooth headset, or held up) while the stream kept coming. Those
  // frames are not early and the ones before not late, so the lateness
  // measured so far starts again (the spread held), with the newest packet
  // taken as just arrived. What piled up beyond the target is behind the
  // live edge: skipped, with one crossfade at a matched offset while
  // playing, rather than carried as delay and stretched away over most of
  // a minute, tempo and all.
  afterDeviceStall(n, wallMs) {
    this.jitter.restart(true, this.clock);
    this.jitter.arrive(this.clock, this.written - Math.min(this.written, FRAMES_PER_PACKET));
    if (this.playing && wallMs < this.raceShowsByMs) {
      this.backlogSkipAtMs = this.raceShowsByMs;
      return;
    }
    this.skipBacklog(n);
  }

  skipBacklog(n) {
    this.backlogSkipAtMs = Infinity;
    const excess = this.delay() - this.targetDelay(n);
    if (!this.playing) {
      if (excess > 0) this.position += Math.floor(Math.min(excess, this.available() - n));
      return;
    }
    const most = Math.min(excess, this.available() - this.crossfade - n);
    if (most <= this.maxStep || this.spliceRemaining > 0) return;
    // Not a stretch: the allowance is not charged for it.
    this.step(this.bestOffset(this.position, most - this.maxPeriod, most), this.crossfade, false);
  }

  // The ring has no room for `frames` more: this side stood still (the
  // device held up or starting) while the stream kept coming, for longer
  // than the ring holds. All but the newest frames the target delay asks
  // for lie far behind the live edge and are skipped now, as
  // afterDeviceStall would skip them once it could see them all. Playing,
  // that is a jump: the last period of what played carries on, fading out
  // under the stream fading in where it lands. A writer that can wait (the
  // worker, through the ring's header) does while play still fades in: a
  // jump then would cut off the concealment fading out under it.
  makeRoom(frames, writerWaits = false) {
    const needed = frames - this.ring.availableWrite();
    if (needed <= 0) return;
    if (writerWaits && this.playing && this.fadeIn > 0) return;
    this.countArrivals(); // before the ring takes more than it has room for now
    const available = this.available();
    // What the target asks for behind the newest packet, which came whole.
    const keep = this.targetDelay(FRAMES_PER_PACKET) - this.jitter.base;
    const skip = Math.min(available, Math.max(needed, available - keep));
    if (skip <= 0) return;
    // A second jump before anything more played only moves the landing, as
    // does one while holding for the device (play fades in as it ends).
    if (this.playing && !this.holding && this.jumpedAt !== this.clock) {
      this.spliceRemaining = 0;
      this.concealFromPlayed();
      this.fadeInNow();
      this.jumpedAt = this.clock;
    }
    this.position += skip;
    this.consumeTo(this.position);
  }

  wait(left, right, n) {
    const target = this.targetDelay(n);
    const ready = this.available() >= n && this.delay() >= target;
    if (!ready) {
      this.conceal(left, right, 0, n);
      return false;
    }
    if (this.underruns > 0) {
      // Back from an underrun: what arrived later than the target would let
      // it play is skipped here, inside the gap, rather than carried as delay
      // and stretched away afterwards.
      const skip = Math.floor(Math.min(this.delay() - target, this.available() - n));
      if (skip > 0) this.position += skip;
    }
    this.playing = true;
    if (this.settleAt === -1) this.settleAt = this.clock + this.deviceSettle;
    this.fadeInNow();
    return this.play(left, right, n);
  }

  play(left, right, n) {
    const excess = this.delay() - this.targetDelay(n);
    if (this.spliceRemaining === 0 && this.clock >= this.nextSpliceAt) this.adjust(n, excess);
    // The stretch's allowance grows with what plays, up to one step's worth
    // (so a pause in stretching does not save up for a burst of steps).
    const short = -excess;
    const rate = short > this.hysteresis ? Math.min(this.maxGrowRate, Math.max(this.stretchRate, short / this.growWithin)) : this.stretchRate;
    this.owed = Math.min(this.owed + rate * n, this.minStep);

    let done = 0;
    while (done < n) {
      if (this.spliceRemaining > 0) {
        done += this.splice(left, right, done, n - done);
        continue;
      }
      const got = this.readStream(this.position, n - done, left, right, done);
      this.position += got;
      done += got;
      if (got === 0) break;
    }

    // Fading in, the end of a concealment still sounding fades out under it.
    for (let i = 0; this.fadeIn > 0 && i < done; i++, this.fadeIn--) {
      const gain = rise(this.fade - this.fadeIn, this.fade);
      const concealing = this.concealNext();
      left[i] = left[i] * gain + (concealing ? this.concealLeft * (1 - gain) : 0);
      right[i] = right[i] * gain + (concealing ? this.concealRight * (1 - gain) : 0);
    }
    if (done < n) {
      this.underrun(left, right, done, n);
      return false;
    }
    return true;
  }

  // Takes a stretch step when the delay is off its target and the rate
  // allows one: a trim once the excess has lasted trimAfter (at once when it
  // is large, or when the device's clock runs slower than the source's, so
  // the excess only grows), a grow at once (or, when the device's clock runs
  // faster than the source's and the buffer only shrinks, ahead of need).
  // A step never takes the delay below its target.
  adjust(n, excess) {
    const draining = this.jitter.slope > 0;
    if (excess <= this.hysteresis) this.excessSince = -1;
    else if (this.excessSince < 0) this.excessSince = this.clock;
    if (this.owed < this.minStep) return;

    const available = this.available();
    if (excess > this.hysteresis
      && (this.clock - this.excessSince >= this.trimAfter || excess > this.trimAtOnce || this.jitter.slope < 0)) {
      const most = Math.min(this.maxStep, excess, available - this.crossfade - n);
      if (most < this.minStep) return;
      this.step(this.bestOffset(this.position, this.minStep, most));
      this.trims++;
    } else if (excess < (draining ? 0 : -this.hysteresis)) {
      // The crossfade reads ahead of the play position: with little
      // buffered (a small delay) it is shorter.
      const length = Math.min(this.crossfade, available - n);
      if (length < this.shortestCrossfade) return;
      // A grow may overshoot what it needs by a short period, to join in phase.
      const most = Math.min(this.maxStep, Math.max(this.minStep, -excess) + this.minPeriod, this.position - length);
      if (most < this.minStep) return; // not enough played yet
      this.step(this.bestOffset(this.position, -most, -this.minStep, length), length);
      this.grows++;
    }
  }

  // Starts a crossfade into the stream offset frames on, and (for a
  // stretch) charges the stretch's allowance for it.
  step(offset, length = this.crossfade, charged = true) {
    this.spliceOffset = offset;
    this.spliceDone = 0;
    this.spliceLength = length;
    this.spliceRemaining = length;
    if (charged) this.owed -= Math.abs(offset);
  }

  // Crossfades up to count frames from the play position into the stream at
  // the splice offset; returns how many it wrote.
  splice(left, right, at, count) {
    const m = Math.min(count, this.spliceRemaining);
    this.readStream(this.position, m, left, right, at);
    this.readStream(this.position + this.spliceOffset, m, this.scratchLeft, this.scratchRight, 0);
    for (let i = 0; i < m; i++) {
      const gain = rise(this.spliceDone + i, this.spliceLength);
      left[at + i] += gain * (this.scratchLeft[i] - left[at + i]);
      right[at + i] += gain * (this.scratchRight[i] - right[at + i]);
    }
    this.position += m;
    this.spliceDone += m;
    this.spliceRemaining -= m;
    if (this.spliceRemaining === 0) this.position += this.spliceOffset;
    return m;
  }

  underrun(left, right, from, n) {
    this.underruns++;
    this.jitter.underran(this.clock);
    this.playing = false;
    this.concealFromPlayed();
    this.fadeIn = 0;
    this.excessSince = -1;
    this.conceal(left, right, from, n);
  }

  // Sets the concealment going from the play position: the last period of
  // what played repeats, so its fade-out continues the waveform instead of
  // bending it. Still fading in, the listener heard the stream at less than
  // full level: the concealment carries on from that level.
  concealFromPlayed() {
    this.concealGain = this.fadeIn > 0 ? rise(this.fade - this.fadeIn, this.fade) : 1;
    const longest = Math.min(this.maxPeriod, this.position - this.periodWindow);
    this.consumeTo(this.position);
    // Too little played to look for a period in (an underrun just after the
    // start): the last frame holds as it fades.
    this.concealPeriod = longest > this.minPeriod
      ? -this.bestOffset(this.position - this.periodWindow, -longest, -this.minPeriod, this.periodWindow, false)
      : 1;
    this.concealSeam = Math.min(Math.floor(this.concealPeriod / 4), this.maxSeam);
    this.concealFrom = this.position - this.concealPeriod;
    this.concealDone = 0;
    // The period and the one before it (for the seam), copied out of the
    // history: a skip forward while the concealment still sounds may
    // consume past them.
    const sourceStart = this.concealFrom - this.concealPeriod;
    for (let i = 0; i < 2 * this.concealPeriod; i++) {
      const index = (sourceStart + i) & HISTORY_MASK;
      this.concealSourceLeft[i] = this.historyLeft[index];
      this.concealSourceRight[i] = this.historyRight[index];
    }
  }

  // Writes what stands in for the stream from `from`: the repeated period
  // fading out, then silence.
  conceal(left, right, from, n) {
    for (let i = from; i < n; i++) {
      const concealing = this.concealNext();
      left[i] = concealing ? this.concealLeft : 0;
      right[i] = concealing ? this.concealRight : 0;
    }
  }

  // Steps the concealment on by one frame into concealLeft/Right; false
  // once it has faded out. The period found is a whole number of frames and
  // the signal's is not: the end of each repetition crossfades into what
  // came before its start, so the loop has no seam.
  concealNext() {
    if (this.concealPeriod === 0 || this.concealDone >= this.concealFade) return false;
    const period = this.concealPeriod;
    const k = this.concealDone % period;
    let left = this.concealSourceLeft[period + k];
    let right = this.concealSourceRight[period + k];
    const seamFrom = period - this.concealSeam;
    if (k >= seamFrom) {
      const blend = rise(k - seamFrom, this.concealSeam);
      left += blend * (this.concealSourceLeft[k] - left);
      right += blend * (this.concealSourceRight[k] - right);
    }
    const gain = (1 - rise(this.concealDone, this.concealFade)) * this.concealGain;
    this.concealLeft = left * gain;
    this.concealRight = right * gain;
    this.concealDone++;
    this.concealedFrames++;
    return true;
  }

  // The offset in [lo, hi] at which the stream after `from` + offset best
  // matches the stream after `from`, over length frames: searched on a
  // decimated copy, then at the full rate around the best coarse offset.
  // Ties go to the offset nearest hi.
  bestOffset(from, lo, hi, length = this.crossfade, coarseFirst = true) {
    lo = Math.round(lo);
    hi = Math.round(hi);
    if (hi <= lo) return hi;
    const d = coarseFirst ? this.decimation : 1;
    let best = hi;
    let bestScore = -Infinity;
    if (d > 1) {
      const span = hi - lo;
      const a = this.coarseA;
      const b = this.coarseB;
      const aLength = Math.floor(length / d);
      this.readCoarse(from, aLength, a);
      this.readCoarse(from + lo, Math.floor((span + length) / d), b);
      for (let k = Math.floor(span / d); k >= 0; k--) {
        const score = similarity(a, 0, b, k, aLength);
        if (score > bestScore + 1e-9) {
          bestScore = score;
          best = lo + k * d;
        }
      }
      lo = Math.max(lo, best - d);
      hi = Math.min(hi, best + d);
    }
    const a = this.monoA;
    const b = this.monoB;
    this.readMono(from, length, a);
    this.readMono(from + lo, hi - lo + length, b);
    bestScore = -Infinity;
    for (let offset = hi; offset >= lo; offset--) {
      const score = similarity(a, 0, b, offset - lo, length);
      if (score > bestScore + 1e-9) {
        bestScore = score;
        best = offset;
      }
    }
    return best;
  }

  // count frames of the mono stream from `from`, each the mean of
  // `decimation` frames.
  readCoarse(from, count, out) {
    const d = this.decimation;
    this.readMono(from, count * d, this.monoB);
    for (let i = 0; i < count; i++) {
      let sum = 0;
      for (let j = 0; j < d; j++) sum += this.monoB[i * d + j];
      out[i] = sum / d;
    }
  }

  readMono(from, count, out) {
    let done = 0;
    while (done < count) {
      const m = Math.min(count - done, MAX_BLOCK);
      const got = this.readStream(from + done, m, this.scratchLeft, this.scratchRight, 0);
      for (let i = 0; i < m; i++) out[done + i] = i < got ? this.scratchLeft[i] + this.scratchRight[i] : 0;
      done += m;
    }
  }

  // Copies stream frames from index `from` (no older than the history) into
  // two channel arrays at offset: from history, then from the ring without
  // consuming. Returns how many were there.
  readStream(from, count, left, right, offset) {
    let done = 0;
    for (; done < count && from + done < this.consumed; done++) {
      const index = (from + done) & HISTORY_MASK;
      left[offset + done] = this.historyLeft[index];
      right[offset + done] = this.historyRight[index];
    }
    if (done < count) {
      const ahead = from + done - this.consumed;
      done += this.ring.peek(left, right, offset + done, ahead, count - done);
    }
    return done;
  }

  // Moves frames before `index` from the ring into history.
  consumeTo(index) {
    let count = Math.min(index - this.consumed, this.ring.availableRead());
    if (count <= 0) return;
    if (count > HISTORY) {
      this.consumed += this.ring.skip(count - HISTORY);
      count = HISTORY;
    }
    while (count > 0) {
      const at = this.consumed & HISTORY_MASK;
      const got = this.ring.read(this.historyLeft, this.historyRight, at, Math.min(count, HISTORY - at));
      this.consumed += got;
      count -= got;
    }
  }
}

// Frames to write for a gap of missing packets: the last period of what came
// before, repeated while it fades to silence, then silence, so the stream
// keeps its timing without a click. before is interleaved (the last packet).
export function concealment(before, frames, fadeFrames = 2 * PACKET_FADE_FRAMES) {
  const out = new Float32Array(frames * CHANNELS);
  const available = before.length / CHANNELS;
  const period = bestPeriod(before, Math.min(available - 16, 240), 32);
  if (period === 0) return out;
  const start = available - period;
  for (let i = 0; i < Math.min(frames, fadeFrames); i++) {
    const gain = 1 - rise(i, fadeFrames);
    const source = start + (i % period);
    out[i * 2] = before[source * 2] * gain;
    out[i * 2 + 1] = before[source * 2 + 1] * gain;
  }
  return out;
}

// The lag in [minLag, maxLag] at which the end of an interleaved block best
// matches itself one lag earlier; 0 when the block is too short.
function bestPeriod(interleaved, maxLag, minLag) {
  const frames = interleaved.length / CHANNELS;
  const length = Math.min(64, frames - maxLag);
  if (maxLag < minLag || length < 8) return 0;
  const mono = new Float64Array(frames);
  for (let f = 0; f < frames; f++) mono[f] = interleaved[f * 2] + interleaved[f * 2 + 1];
  const end = frames - length;
  let best = maxLag;
  let bestScore = -Infinity;
  for (let lag = minLag; lag <= maxLag; lag++) {
    const score = similarity(mono, end, mono, end - lag, length);
    if (score > bestScore + 1e-9) {
      bestScore = score;
      best = lag;
    }
  }
  return best;
}

// How much b from bStart looks like a from aStart over length samples: their
// dot product over the root of b's energy (0 where b is silent). Ranks
// candidate b windows against one a.
function similarity(a, aStart, b, bStart, length) {
  let dot = 0;
  let energy = 0;
  for (let i = 0; i < length; i++) {
    const value = b[bStart + i];
    dot += a[aStart + i] * value;
    energy += value * value;
  }
  return energy > 1e-12 ? dot / Math.sqrt(energy) : 0;
}

// Applies a fade-in over the first frames of an interleaved block, in place.
export function fadeInPlace(interleaved, fadeFrames = PACKET_FADE_FRAMES) {
  const frames = Math.min(fadeFrames, interleaved.length / CHANNELS);
  for (let i = 0; i < frames; i++) {
    const gain = rise(i, frames);
    interleaved[i * 2] *= gain;
    interleaved[i * 2 + 1] *= gain;
  }
}
