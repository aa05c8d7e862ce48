// SPDX-License-Identifier: AGPL-3.0-or-later
import { DecayingHistogram } from './histogram.js';

// How late the stream's frames reach the player, on the player's own clock.
// For every chunk of frames that lands in the ring, lateness is the render
// clock at arrival minus the chunk's first frame index; a frame can play
// without a gap when the playout delay (clock minus frame index) is at least
// its lateness plus one render block.
//
// The two clocks drift (the sender's and the sound card's differ by up to a
// percent on a starved virtual device, by parts per million on real
// hardware), so lateness has a slope: a line fitted through the earliest
// arrival of each second follows it. The jitter to cover is the highest
// lateness above that line over a sliding window (its 100th percentile),
// since every frame that comes too late is a gap the listener hears: a late
// spike holds the delay up for one window, and spikes that recur keep it
// there. Spikes that recur less often than the window are remembered in a
// histogram of each second's spread that forgets with a half-life of a
// minute, aimed at the percentile that two spikes of the last minute reach
// and one does not (recurringSpread). A one-off spike (a stall, the browser
// pausing a page once) is forgotten after the window, as a listener would
// rather hear one gap than carry its delay for a minute; a machine whose
// load spikes again and again gets a delay that covers it.
//
// An underrun says the spread measured was not enough: the spread seen
// around it becomes a floor that holds for a while, then decays slowly, so
// a stall that comes back is covered the next time even when it comes back
// less often than the window or the minute. Each time it does come back
// (another underrun, or a spike the floor covered that reaches most of the
// height the stall set it to) the floor holds for twice as long, and at
// least until the stall is due again.
//
// An outage (no frames at all for longer than outageMs: a stopped source, a
// relay reconnect) is not jitter, nor is a device that stood still while the
// stream came on: either starts a new segment whose own arrivals set the
// base, and the spread measured before it is kept for the new segment's
// first two seconds (settleMs), until it has seen enough of its own. A
// one-off spike from before is forgotten then, not a window later.
// Everything is preallocated: this runs on the audio thread.
export class ArrivalJitter {
  constructor(sampleRate, options = {}) {
    const frames = (ms) => Math.round((ms / 1000) * sampleRate);
    this.window = frames(options.windowMs ?? 10000);
    // A segment younger than this keeps the spread it inherited.
    this.fullWindow = frames(options.settleMs ?? 2000);
    this.outage = frames(options.outageMs ?? 250);
    this.bucket = frames(1000);
    // Real sound cards drift by parts per million: over a window that is a
    // fraction of a millisecond, less than the fit's own noise (arrivals are
    // seen a render block at a time), so a slope counts once it passes
    // minSlope and until it falls below half of that.
    this.minSlope = 0.002;
    this.maxSlope = 0.02;
    this.refreshEvery = frames(options.refreshMs ?? 250);
    // Until it has measured anything it assumes a generous spread: devices
    // pull a burst of blocks as they start, and the first audio should not
    // stutter. Once the device has settled, what it measures takes over.
    // Frames posted in batches (no shared memory) arrive batchMs apart at
    // best: the prior covers that too.
    this.priorSpread = frames((options.priorMs ?? 40) + (options.batchMs ?? 0));
    this.heldSpread = this.priorSpread;
    // The first seconds a page plays are its busiest (compiling, loading,
    // the device settling): the prior holds for a whole window of them.
    this.startHold = frames(options.startHoldMs ?? 10000);
    this.holdUntil = -Infinity;

    const capacity = options.capacity ?? 8192;
    this.clocks = new Float64Array(capacity);
    this.lateness = new Float64Array(capacity);
    const buckets = Math.ceil(this.window / this.bucket) + 2;
    this.bucketClock = new Float64Array(buckets);
    this.bucketLowest = new Float64Array(buckets);
    // The current second's earliest and latest arrival; each second's spread
    // goes into the histogram when it ends.
    this.secondIndex = -1;
    this.secondLowest = 0;
    this.secondLowestClock = 0;
    this.secondHighest = 0;
    this.secondHighestClock = 0;
    this.maxRecurring = frames(options.maxRecurringMs ?? 100);
    const halfLife = frames(options.memoryHalfLifeMs ?? 60000);
    // Seconds that ended before the clocks' drift was known wait for it
    // (their spread holds the drift), at most a window of them.
    const pending = Math.ceil(this.window / this.bucket) + 2;
    this.pendingClock = new Float64Array(pending);
    this.pendingSpread = new Float64Array(pending);
    this.pendingSpan = new Float64Array(pending);
    this.pendingCount = 0;
    // Starting from what a quiet minute leaves (as many quiet seconds as the
    // half-life keeps), one spike weighs 1/87 and two 2/87; the quantile lies
    // between them, and a spike of the same kind (up to half as high again)
    // is covered as high as it reached.
    const quietSeconds = 1 / (1 - 2 ** (-this.bucket / halfLife));
    this.recurringQuantile = 1 - 1.5 / quietSeconds;
    this.recurring = new DecayingHistogram({
      bins: Math.ceil(this.maxRecurring / frames(1)) + 1, binWidth: frames(1), halfLife, prior: quietSeconds,
    });
    // A spell of load (a busy core for minutes) fills the histogram and
    // keeps raising the floor, and either would hold its delay for minutes
    // after it ends. When the last n seconds (20 or more, past the window)
    // all stayed at or below what the highest of them reached, while so much
    // of the histogram lies above it that seconds like the ones it holds
    // would have gone higher but for a chance of spellMissed, the spell it
    // holds is over: the histogram starts again from a quiet minute, and the
    // floor comes down to that level. A few recurring spikes weigh too
    // little to be forgotten so.
    this.spellMissed = 0.002;
    this.spellSeconds = { least: 20, step: 10 };
    this.recentSpreads = new Float64Array(120);
    this.recentCount = 0;
    this.recentNext = 0;
    this.head = 0; // oldest entry
    this.count = 0;
    this.segmentStart = 0;
    this.lastArrival = -Infinity;
    this.outages = 0;
    this.base = 0; // the line's lateness now, plus the lowest residual
    this.spread = this.heldSpread;
    this.slope = 0;
    // Until a slope is fitted, a second's spread holds the clocks' drift.
    this.slopeKnown = false;
    this.nextRefresh = 0;
    // The underrun floor: held for floorHold (doubled for each underrun that
    // comes within floorRecurrence of the one before, up to floorMaxHold, and
    // to no more than three times the time since the one before: stalls that
    // come every few seconds, a busy spell, are held for as long as they keep
    // coming, not for minutes after), then halved every floorHalfLife. It
    // takes in the spread measured until a second after the underrun (the
    // late frames arrive after it).
    this.floorHold = frames(options.floorHoldMs ?? 15000);
    this.floorMaxHold = frames(options.floorMaxHoldMs ?? 240000);
    this.floorRecurrence = frames(options.floorRecurrenceMs ?? 120000);
    this.floorHalfLife = frames(options.floorHalfLifeMs ?? 15000);
    this.maxFloor = frames(options.maxFloorMs ?? 120);
    this.minFloor = frames(5); // below this, a floor is no stall's
    this.floor = 0;
    this.floorSince = 0; // when the floor was last raised
    this.floorHeld = 0; // for how long it holds from then
    this.floorTakesUntil = -Infinity;
    this.lastStall = -Infinity;
    this.stallStart = -Infinity;
    this.stallGap = Infinity; // from the stall before to the last
    this.expectedSpread = 0; // announced ahead of arrivals, until expectedUntil
    this.expectedUntil = -Infinity;
    this.steppedAt = -Infinity;
  }

  // The stream's timing has stepped (a change of tier: codecs lag by
  // different amounts). While the window holds the step it is not drift, so
  // no slope is fitted through it, and the seconds around it are not kept
  // as spikes.
  stepped(clock) {
    this.steppedAt = clock;
    this.secondIndex = -1;
  }

  // Lateness is about to step up by frames (a change of tier): the spread
  // covers it at once, and until the window's own arrivals carry the step.
  expectStep(clock, frames) {
    this.expectedSpread = this.spread + frames;
    this.expectedUntil = clock + this.fullWindow;
    this.spread = Math.max(this.spread, this.expectedSpread);
  }

  // The player ran dry at clock.
  underran(clock) {
    this.raiseFloor(clock, this.floorAt(clock));
    this.floorTakesUntil = clock + this.bucket;
    this.nextRefresh = clock;
  }

  // A stall came (back) at clock: the floor goes to spread and holds from
  // then, for twice as long as before when the last one was not long ago.
  // What it has decayed to by now stays decayed: a longer hold starts from
  // the stall that came back, not from the one before.
  raiseFloor(clock, spread, now = clock) {
    const current = this.floorAt(now);
    // Raises within two seconds of each other are one stall (an underrun,
    // then its late frames): it does not count as its own return.
    if (clock - this.stallStart > 2 * this.bucket) {
      this.stallGap = clock - this.stallStart;
      this.stallStart = clock;
      // One that came back holds at least until it is due again.
      const recurs = clock - this.lastStall < this.floorRecurrence;
      const held = Math.max(this.floorHold, Math.min(2 * this.floorHeld, 3 * this.stallGap), 1.25 * this.stallGap);
      this.floorHeld = recurs ? Math.min(this.floorMaxHold, held) : this.floorHold;
    }
    this.lastStall = clock;
    this.floor = Math.max(current, Math.min(this.maxFloor, spread));
    this.floorSince = clock;
  }

  // The floor as it stands at clock: held, then decaying.
  floorAt(clock) {
    const past = clock - this.floorSince - this.floorHeld;
    return past <= 0 ? this.floor : this.floor * 2 ** (-past / this.floorHalfLife);
  }

  // frameIndex: the index (in frames written since the start) of the first
  // frame that arrived; clock: the render clock, in frames, when it was seen.
  arrive(clock, frameIndex) {
    if (this.count > 0 && clock - this.lastArrival > this.outage) {
      this.restart(true, clock);
      this.outages++;
    }
    if (this.count === 0) {
      this.segmentStart = clock;
      this.nextRefresh = 0;
    }
    this.lastArrival = clock;

    const capacity = this.clocks.length;
    if (this.count === capacity) {
      this.head = (this.head + 1) % capacity;
      this.count--;
    }
    const slot = (this.head + this.count) % capacity;
    this.clocks[slot] = clock;
    this.lateness[slot] = clock - frameIndex;
    this.count++;
    this.remember(clock, clock - frameIndex);
    while (this.count > 1 && clock - this.clocks[this.head] > this.window) {
      this.head = (this.head + 1) % capacity;
      this.count--;
    }
    if (clock >= this.nextRefresh || this.lateness[slot] < this.base) this.refresh(clock);
  }

  // Keeps the earliest and latest arrival of the current second, and hands
  // the second before to the histogram. A second that saw an outage starts
  // afresh after it (lateness steps across one) and is not counted, nor is
  // one before the drift is known.
  remember(clock, lateness) {
    if (clock - this.steppedAt < 2 * this.bucket) return;
    const index = Math.floor(clock / this.bucket);
    if (this.secondIndex !== index || this.secondLowestClock < this.segmentStart) {
      if (this.secondIndex >= 0 && this.secondLowestClock >= this.segmentStart) {
        this.secondEnded(clock, this.secondHighest - this.secondLowest, this.secondHighestClock - this.secondLowestClock);
      }
      this.secondIndex = index;
      this.secondLowest = lateness;
      this.secondHighest = lateness;
      this.secondLowestClock = clock;
      this.secondHighestClock = clock;
    } else if (lateness < this.secondLowest) {
      this.secondLowest = lateness;
      this.secondLowestClock = clock;
    } else if (lateness > this.secondHighest) {
      this.secondHighest = lateness;
      this.secondHighestClock = clock;
    }
  }

  // rawSpread: a second's latest arrival above its earliest, span clock
  // frames later; its spread is that less the drift over the span.
  secondEnded(clock, rawSpread, span) {
    if (!this.slopeKnown) {
      if (this.pendingCount === this.pendingClock.length) {
        this.pendingClock.copyWithin(0, 1);
        this.pendingSpread.copyWithin(0, 1);
        this.pendingSpan.copyWithin(0, 1);
        this.pendingCount--;
      }
      const slot = this.pendingCount++;
      this.pendingClock[slot] = clock;
      this.pendingSpread[slot] = rawSpread;
      this.pendingSpan[slot] = span;
      return;
    }
    for (let i = 0; i < this.pendingCount; i++) this.countSecond(this.pendingClock[i], this.pendingSpread[i], this.pendingSpan[i]);
    this.pendingCount = 0;
    this.countSecond(clock, rawSpread, span);
  }

  // Stalls longer than maxRecurring are left to the window and the floor:
  // carrying one for a minute would cost every listener more than the gap
  // it covers.
  countSecond(clock, rawSpread, span) {
    const spread = rawSpread - this.slope * span;
    this.noteSecond(clock, spread);
    if (spread <= this.maxRecurring) this.recurring.add(clock, Math.max(0, spread));
  }

  noteSecond(clock, spread) {
    const kept = this.recentSpreads.length;
    this.recentSpreads[this.recentNext] = spread;
    this.recentNext = (this.recentNext + 1) % kept;
    this.recentCount = Math.min(kept, this.recentCount + 1);
    const { least, step } = this.spellSeconds;
    let reached = 0;
    for (let n = 1; n <= this.recentCount; n++) {
      reached = Math.max(reached, this.recentSpreads[(this.recentNext - n + kept) % kept]);
      if (n < least || (n - least) % step !== 0) continue;
      if ((1 - this.recurring.shareAbove(reached)) ** n >= this.spellMissed) continue;
      // Even below that level what it holds came from the spell.
      this.recurring.clear();
      this.floor = Math.min(this.floorAt(clock), reached);
      this.floorSince = clock;
      this.floorHeld = 0;
      this.nextRefresh = clock;
      return;
    }
  }

  // The spread of the spikes that came back lately: the histogram's
  // quantile, or the highest of the same kind within two half-lives.
  recurringSpread() {
    const reached = this.recurring.quantile(this.recurringQuantile);
    const highest = this.recurring.highest(0.25);
    return highest <= 1.5 * reached ? Math.max(reached, highest) : reached;
  }

  // Starts a new segment. After an outage the spread measured so far holds
  // until the new segment has seen enough. Once the audio device has settled
  // after its start (devices pull a burst of blocks as they start, a step in
  // lateness, not jitter) the start's figures are dropped, and the prior
  // holds for the rest of the page's first seconds.
  restart(keepSpread, clock) {
    if (keepSpread) {
      this.heldSpread = this.spread;
    } else {
      this.heldSpread = this.priorSpread;
      this.holdUntil = clock + this.startHold;
      this.secondIndex = -1;
      this.pendingCount = 0;
      this.recurring.clear();
      this.recentCount = 0;
    }
    this.count = 0;
  }

  // Recomputes base (the earliest lateness in the window, along the line)
  // and spread (the highest above it).
  refresh(clock) {
    const capacity = this.clocks.length;
    const n = this.count;
    if (n === 0) return;
    this.fitSlope(clock);
    // Residuals above the line through the window's earliest arrivals.
    let lowest = Infinity;
    let highest = -Infinity;
    let highestClock = 0;
    for (let i = 0; i < n; i++) {
      const slot = (this.head + i) % capacity;
      const residual = this.lateness[slot] - this.slope * (this.clocks[slot] - clock);
      lowest = Math.min(lowest, residual);
      if (residual > highest) {
        highest = residual;
        highestClock = this.clocks[slot];
      }
    }
    const seen = highest - lowest;
    let spread = Math.max(seen, this.recurringSpread());
    const floor = this.floorAt(clock);
    if (clock < this.floorTakesUntil) {
      this.floor = Math.max(this.floor, Math.min(this.maxFloor, seen));
    } else if (floor > this.minFloor && highestClock > this.lastStall && seen >= 0.75 * this.floor) {
      // The stall came back at most of the height it set the floor to; the
      // machine's own spikes reaching most of what the floor has decayed to
      // are not that stall.
      this.raiseFloor(highestClock, seen, clock);
    }
    spread = Math.max(spread, this.floorAt(clock));
    // A young segment has not seen enough to lower the spread it inherited.
    if (clock - this.segmentStart < this.fullWindow || clock < this.holdUntil) spread = Math.max(spread, this.heldSpread);
    if (clock < this.expectedUntil) spread = Math.max(spread, this.expectedSpread);
    this.base = lowest;
    this.spread = spread;
    this.nextRefresh = clock + this.refreshEvery;
  }

  // Least squares through the earliest arrival of each second in the window;
  // no slope until there are five seconds to fit.
  fitSlope(clock) {
    const capacity = this.clocks.length;
    const first = this.clocks[this.head];
    const buckets = Math.min(this.bucketClock.length, Math.floor((clock - first) / this.bucket) + 1);
    const applied = this.slope !== 0;
    this.slope = 0;
    this.slopeKnown = false;
    if (buckets < 5 || clock - this.steppedAt < this.window) return;
    this.bucketLowest.fill(Infinity);
    for (let i = 0; i < this.count; i++) {
      const slot = (this.head + i) % capacity;
      const b = Math.min(buckets - 1, Math.floor((this.clocks[slot] - first) / this.bucket));
      if (this.lateness[slot] < this.bucketLowest[b]) {
        this.bucketLowest[b] = this.lateness[slot];
        this.bucketClock[b] = this.clocks[slot];
      }
    }
    let count = 0;
    let meanClock = 0;
    let meanLateness = 0;
    for (let b = 0; b < buckets; b++) {
      if (this.bucketLowest[b] === Infinity) continue;
      count++;
      meanClock += this.bucketClock[b];
      meanLateness += this.bucketLowest[b];
    }
    if (count < 5) return;
    this.slopeKnown = true;
    meanClock /= count;
    meanLateness /= count;
    let covariance = 0;
    let variance = 0;
    for (let b = 0; b < buckets; b++) {
      if (this.bucketLowest[b] === Infinity) continue;
      const dc = this.bucketClock[b] - meanClock;
      covariance += dc * (this.bucketLowest[b] - meanLateness);
      variance += dc * dc;
    }
    const slope = variance > 0 ? covariance / variance : 0;
    if (Math.abs(slope) >= (applied ? this.minSlope / 2 : this.minSlope)) this.slope = Math.max(-this.maxSlope, Math.min(this.maxSlope, slope));
  }
}
