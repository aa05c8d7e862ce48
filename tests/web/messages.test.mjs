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

test('reads every hello, tier, error, pong and timeline the relay sends', () => {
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
  assert.deepEqual(readListenerMessage(fixture.pong), { type: 'pong' });
  for (const row of fixture.timeline) {
    const sent = JSON.parse(row.text);
    // Frames past 2^53 do not survive JSON in a page (nor come in a stream's lifetime): refused.
    const expected = Number.isSafeInteger(sent.frame) ? sent : null;
    assert.deepEqual(readListenerMessage(row.text), expected, row.name);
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
    // No control, line break, format character but the joiners, or filler.
    assert.doesNotMatch(name, /[\p{Cc}\p{Zl}\p{Zp}\u115f\u1160\u3164\uffa0]|(?![\u200c\u200d])\p{Cf}/u, row.name);
    assert.ok(name === '' || /[^\s\p{M}\u200c\u200d]/u.test(name), `${row.name}: something shows`);
  }
  assert.equal(cleanName('\u200b\u3164\u0301 '), '', 'nothing that shows is no name');
  assert.equal(cleanName('Zoe\u0301 \u{1f469}\u200d\u{1f3a4}'), 'Zoe\u0301 \u{1f469}\u200d\u{1f3a4}', 'accents and joined emoji stay');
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
