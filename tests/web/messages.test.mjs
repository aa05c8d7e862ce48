// SPDX-License-Identifier: AGPL-3.0-or-later
// The relay's text messages as the page reads them, from the rows of
// tests/data/listener-messages.json that the relay's tests build byte for byte.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import {
  readListenerMessage, writeReport, cleanName, engineOf, MAX_NAME_CHARACTERS,
} from '../../web/messages.js';

const fixture = JSON.parse(readFileSync(new URL('../data/listener-messages.json', import.meta.url)));

test('reads every hello, tier and error the relay sends', () => {
  for (const row of fixture.hello) {
    const hello = readListenerMessage(row.text);
    assert.equal(hello?.type, 'hello', row.name);
    assert.equal(hello.sampleRate, row.sampleRate, row.name);
    assert.equal(hello.live, row.live, row.name);
    assert.equal(hello.roomView, row.roomView, row.name);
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

test('reads every room summary whole, names as the listeners typed them', () => {
  for (const row of fixture.room) {
    const room = readListenerMessage(row.text);
    assert.deepEqual(room, JSON.parse(row.text), row.name);
  }
});

test('writes the reports the relay takes, and names it will take', () => {
  const taken = (name) => fixture.requests.find((row) => row.name === name).report;
  for (const name of ['a playing listener with a name', 'a page before Listen: no delay, no name']) {
    const report = taken(name);
    const row = fixture.requests.find((r) => r.name === name);
    assert.equal(writeReport(report), row.text, name);
  }
  // Each name the relay refuses, cleaned by the page, is one it takes.
  for (const row of fixture.requests.filter((r) => r.verdict === 'report_bad_name')) {
    const name = cleanName(JSON.parse(row.text).name);
    assert.ok([...name].length <= MAX_NAME_CHARACTERS, row.name);
    assert.doesNotMatch(name, /[\u0000-\u001f\u007f-\u009f\u2028\u2029\u202a-\u202e\u2066-\u2069]/u, row.name);
  }
  assert.equal(cleanName('  <b>Zoë</b> 🎧 '), '<b>Zoë</b> 🎧', 'markup stays text');
  assert.deepEqual(
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0 Safari/537.36',
      'Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0',
      'Mozilla/5.0 (iPhone; CPU iPhone OS 17_5 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) CriOS/126.0 Mobile/15E148 Safari/604.1',
      'curl/8.0'].map(engineOf),
    ['blink', 'gecko', 'webkit', 'other'],
  );
});

test('refuses whatever is not one of them whole', () => {
  for (const row of fixture.malformed) assert.equal(readListenerMessage(row.text), null, row.name);
});
