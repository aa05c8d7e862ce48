// SPDX-License-Identifier: AGPL-3.0-or-later
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { AudioRunning } from '../../web/audiorunning.js';

test('the source counts as stopped only while the page\'s own audio runs through the quiet', () => {
  // The worklet reports every 100 ms until `stoodFrom` and again from
  // `backAt`; asked at `askAt` (all in ms).
  const cases = [
    { name: 'audio running throughout', stoodFrom: Infinity, backAt: Infinity, askAt: 1150, stopped: true },
    { name: 'the page standing still', stoodFrom: 1000, backAt: Infinity, askAt: 1300, stopped: false },
    { name: 'just back from standing still', stoodFrom: 1000, backAt: 2000, askAt: 2100, stopped: false },
    { name: 'back and running for a quiet\'s worth', stoodFrom: 1000, backAt: 2000, askAt: 2200, stopped: true },
    { name: 'not yet reporting at all', stoodFrom: 0, backAt: Infinity, askAt: 100, stopped: false },
  ];
  for (const { name, stoodFrom, backAt, askAt, stopped } of cases) {
    const running = new AudioRunning();
    for (let t = 0; t <= askAt; t += 100) if (t < stoodFrom || t >= backAt) running.reported(t);
    assert.equal(running.ranThroughQuiet(askAt), stopped, name);
  }
});
