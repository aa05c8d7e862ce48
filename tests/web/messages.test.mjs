// SPDX-License-Identifier: AGPL-3.0-or-later
// The relay's text messages as the page reads them, from the rows of
// tests/data/listener-messages.json that the relay's tests build byte for byte.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { readListenerMessage } from '../../web/messages.js';

const fixture = JSON.parse(readFileSync(new URL('../data/listener-messages.json', import.meta.url)));

test('reads every hello, tier and error the relay sends', () => {
  for (const row of fixture.hello) {
    const hello = readListenerMessage(row.text);
    assert.equal(hello?.type, 'hello', row.name);
    assert.equal(hello.sampleRate, row.sampleRate, row.name);
    assert.equal(hello.live, row.live, row.name);
    assert.deepEqual(hello.tiers.map((t) => t.name), ['original', 'high', 'low'], row.name);
    assert.deepEqual(hello.tiers.filter((t) => !t.available).map((t) => t.name), row.unavailable, row.name);
  }
  for (const row of fixture.tier) {
    const tier = readListenerMessage(row.text);
    assert.equal(tier?.type, 'tier', row.name);
    assert.equal(tier.tier, row.tier, row.name);
    assert.equal(tier.reason, row.reason, row.name);
    if (row.tier !== 'original') assert.equal(tier.preSkip, 120, row.name);
  }
  for (const row of fixture.error) {
    const error = readListenerMessage(row.text);
    assert.equal(error?.type, 'error', row.name);
    assert.equal(error.reason, row.error, row.name);
    assert.ok(error.message.length > 0, row.name);
  }
});

test('refuses whatever is not one of them whole', () => {
  for (const row of fixture.malformed) assert.equal(readListenerMessage(row.text), null, row.name);
});
