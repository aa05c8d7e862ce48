// SPDX-License-Identifier: AGPL-3.0-or-later
// The page's last-minute counts for the room view, from counters that start
// again from zero when the page makes a new player or connection.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { MinuteCount } from '../../web/roomview.js';

test('counts what grew in the last minute, across counters that start again', () => {
  const count = new MinuteCount();
  const rows = [
    // [ms, counter as the page reads it, expected over the last minute]
    [0, 0, 0],
    [10000, 2, 2],
    [20000, 5, 5],
    [30000, 1, 6], // a new player: its counter started again at 0 and has counted 1
    [65000, 1, 6], // the minute reaches back to the sample at 0 s still
    [71000, 1, 4], // now to the one at 10 s: the 2 counted before it have left
    [95000, 1, 0],
    [96000, undefined, 0], // a figure not known yet counts nothing
    [97000, 2, 1],
  ];
  for (const [ms, value, expected] of rows) assert.equal(count.observe(ms, value), expected, `at ${ms} ms`);
});
