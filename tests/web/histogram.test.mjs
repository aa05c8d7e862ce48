// SPDX-License-Identifier: AGPL-3.0-or-later
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { DecayingHistogram } from '../../web/histogram.js';

const halfLife = 60;
const make = (prior = 0) => new DecayingHistogram({ bins: 101, binWidth: 1, halfLife, prior });

test('a histogram that forgets: old values weigh half per half-life, the prior outweighs one spike, and hours of values keep their quantiles', () => {
  const cases = [
    {
      name: 'a value one half-life older weighs half: 20 twice as heavy as 10',
      fill: (h) => { h.add(0, 10); h.add(halfLife, 20); },
      quantiles: [[0.3, 11], [0.34, 21]],
    },
    {
      name: 'one spike among a quiet minute stays above the quantile, two reach it',
      prior: 87,
      fill: (h) => { h.add(0, 40); },
      quantiles: [[1 - 1.5 / 87, 1]],
      then: (h) => { h.add(10, 40); },
      quantilesAfter: [[1 - 1.5 / 87, 41]],
    },
    {
      name: 'twenty hours of one value a second (weights past 2^1024 unless rescaled), then a minute of another: no overflow, the recent one leads',
      fill: (h) => {
        for (let t = 0; t < 72000; t++) h.add(t, 5);
        for (let t = 72000; t < 72000 + 3 * halfLife; t++) h.add(t, 30);
      },
      quantiles: [[0.5, 31], [0.1, 6]],
    },
    {
      name: 'the share above a value counts the bins higher than its own, the prior included in the whole',
      prior: 87,
      fill: (h) => { for (let t = 0; t < 13; t++) h.add(0, t % 2 ? 40 : 3); },
      quantiles: [[0.99, 41]],
      then: (h) => {
        assert.equal(h.shareAbove(3.5), 6 / 100);
        assert.equal(h.shareAbove(40), 0);
      },
      quantilesAfter: [],
    },
  ];
  for (const { name, prior, fill, quantiles, then, quantilesAfter } of cases) {
    const histogram = make(prior);
    fill(histogram);
    for (const [fraction, expected] of quantiles) assert.equal(histogram.quantile(fraction), expected, `${name}: quantile ${fraction}`);
    assert.ok(Number.isFinite(histogram.total), `${name}: total`);
    if (!then) continue;
    then(histogram);
    for (const [fraction, expected] of quantilesAfter) assert.equal(histogram.quantile(fraction), expected, `${name}: then quantile ${fraction}`);
  }
});
