// SPDX-License-Identifier: AGPL-3.0-or-later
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
// there. Spikes that recur less often than the window are remembered for a
// minute: each second keeps the spread of its own arrivals, and the second
// highest second of the last minute holds the spread up (recurringSpread).
// A one-off spike (a stall, the browser pausing a page once) is forgotten
// after the window, as a listener would rather hear one gap than carry its
// delay for a minute; a machine whose load spikes again and again gets a
// delay that covers it.
//
// An underrun says the spread measured was not enough: the spread seen
// around it becomes a floor that holds for a while, then decays slowly, so
// a stall that comes back is covered the next time even when it comes back
// less often than the window or the minute. Each time it does come back
// (another underrun, or a spike the floor covered that reaches most of it)
// the floor holds for twice as long.
//
// An outage (no frames at all for longer than outageMs: a stopped source, a
// relay reconnect) is not jitter: it starts a new segment whose own arrivals
// set the base, and the spread measured before the outage is kept until the
// new segment has a window of its own. Everything is preallocated: this runs
// on the audio thread.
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
    this.priorSpread = frames(options.priorMs ?? 40);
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
    // Per second of the last minute: its earliest and latest arrival.
    const seconds = Math.ceil(frames(options.memoryMs ?? 60000) / this.bucket);
    this.secondIndex = new Float64Array(seconds).fill(-1);
    this.secondLowest = new Float64Array(seconds);
    this.secondLowestClock = new Float64Array(seconds);
    this.secondHighest = new Float64Array(seconds);
    this.secondHighestClock = new Float64Array(seconds);
    this.secondSpread = new Float64Array(seconds);
    this.maxRecurring = frames(options.maxRecurringMs ?? 100);
    this.head = 0; // oldest entry
    this.count = 0;
    this.segmentStart = 0;
    this.lastArrival = -Infinity;
    this.outages = 0;
    this.base = 0; // the line's lateness now, plus the lowest residual
    this.spread = this.heldSpread;
    this.slope = 0;
    this.nextRefresh = 0;
    // The underrun floor: held for floorHold (doubled for each underrun that
    // comes within floorRecurrence of the one before, up to floorMaxHold),
    // then halved every floorHalfLife. It takes in the spread measured until
    // a second after the underrun (the late frames arrive after it).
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
    const slot = Math.floor(clock / this.bucket) % this.secondIndex.length;
    this.secondIndex[slot] = -1;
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
  raiseFloor(clock, spread) {
    const recurs = clock - this.lastStall < this.floorRecurrence;
    this.floorHeld = recurs ? Math.min(this.floorMaxHold, Math.max(this.floorHold, 2 * this.floorHeld)) : this.floorHold;
    this.lastStall = clock;
    this.floor = Math.max(this.floorAt(clock), Math.min(this.maxFloor, spread));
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

  // Keeps the earliest and latest arrival of the current second. A second
  // that saw an outage starts afresh after it: lateness steps across one.
  remember(clock, lateness) {
    if (clock - this.steppedAt < 2 * this.bucket) return;
    const index = Math.floor(clock / this.bucket);
    const slot = index % this.secondIndex.length;
    if (this.secondIndex[slot] !== index || this.secondLowestClock[slot] < this.segmentStart) {
      this.secondIndex[slot] = index;
      this.secondLowest[slot] = lateness;
      this.secondHighest[slot] = lateness;
      this.secondLowestClock[slot] = clock;
      this.secondHighestClock[slot] = clock;
    } else if (lateness < this.secondLowest[slot]) {
      this.secondLowest[slot] = lateness;
      this.secondLowestClock[slot] = clock;
    } else if (lateness > this.secondHighest[slot]) {
      this.secondHighest[slot] = lateness;
      this.secondHighestClock[slot] = clock;
    }
  }

  // The spread of the spikes that came back within the last minute: the
  // second highest second, each taken apart from its neighbours (a spike
  // across a second's edge counts once). When the two are alike (the second
  // at least two thirds of the highest) they are one kind of spike, and the
  // higher of them is what it reaches. Stalls longer than maxRecurring are
  // left to the window: carrying one for a minute would cost every listener
  // more than the gap it covers.
  recurringSpread(clock) {
    const n = this.secondIndex.length;
    const now = Math.floor(clock / this.bucket);
    for (let slot = 0; slot < n; slot++) {
      const index = this.secondIndex[slot];
      const spread = this.secondHighest[slot] - this.secondLowest[slot]
        - this.slope * (this.secondHighestClock[slot] - this.secondLowestClock[slot]);
      this.secondSpread[slot] = index >= 0 && now - index < n && spread <= this.maxRecurring ? spread : -1;
    }
    const highest = this.takeHighestSecond();
    const second = this.takeHighestSecond();
    if (second < 0) return 0;
    return second >= (highest * 2) / 3 ? highest : second;
  }

  // The highest second's spread (-1 when there is none); it and its
  // neighbours are then left out.
  takeHighestSecond() {
    const n = this.secondSpread.length;
    let best = 0;
    for (let slot = 1; slot < n; slot++) if (this.secondSpread[slot] > this.secondSpread[best]) best = slot;
    const spread = this.secondSpread[best];
    this.secondSpread[best] = -1;
    this.secondSpread[(best + 1) % n] = -1;
    this.secondSpread[(best + n - 1) % n] = -1;
    return spread;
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
      this.secondIndex.fill(-1);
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
    let spread = Math.max(seen, this.recurringSpread(clock));
    const floor = this.floorAt(clock);
    if (clock < this.floorTakesUntil) {
      this.floor = Math.max(this.floor, Math.min(this.maxFloor, seen));
    } else if (floor > this.minFloor && highestClock > this.lastStall && seen >= 0.75 * floor) {
      this.raiseFloor(highestClock, seen);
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
