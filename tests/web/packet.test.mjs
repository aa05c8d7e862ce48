// SPDX-License-Identifier: AGPL-3.0-or-later
// The page's packet parser against the wire format's worked examples and
// malformed datagrams, the same ones the relay and the plug-in are held to.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { parsePacket, splitPackets } from '../../web/packet.js';
import { concat, encode, fixture, fromHex } from './encode.mjs';

test('parses the worked examples field by field and sample by sample (negative zero included)', () => {
  for (const example of fixture.examples) {
    const { packet, error } = parsePacket(fromHex(example.hex));
    assert.equal(error, undefined, example.name);
    for (const field of ['room', 'sequence', 'framePosition', 'sampleRate', 'channels', 'frames']) {
      assert.equal(packet[field], example[field], `${example.name}: ${field}`);
    }
    assert.deepEqual(Array.from(packet.samples), example.samples.map(Math.fround), example.name);
  }
});

test('the tests\' own encoder writes the worked examples byte for byte', () => {
  for (const example of fixture.examples) {
    const built = encode({ room: example.room, sequence: example.sequence, rate: example.sampleRate, fill: (i) => example.samples[i] });
    assert.deepEqual(new Uint8Array(built), new Uint8Array(fromHex(example.hex)), example.name);
  }
});

test('rejects each malformed datagram with the relay\'s reason', () => {
  for (const row of fixture.malformed) {
    assert.equal(parsePacket(fromHex(row.hex)).error, row.reason, row.name);
  }
  assert.equal(parsePacket('hello').error, 'not_binary');
});

test('a stream the browser cannot play is refused, as the relay does', () => {
  assert.equal(parsePacket(encode({ rate: 2999 })).error, 'rate_unplayable');
  assert.equal(parsePacket(encode({ rate: 3000 })).error, undefined);
  assert.equal(parsePacket(encode({ rate: 768000 })).error, undefined);
});

test('non-finite samples never leave the parser', () => {
  const values = [NaN, Infinity, -Infinity, 0.5];
  const { packet } = parsePacket(encode({ fill: (i) => values[i % 4] }));
  assert.ok(packet.samples.every((s, i) => s === (i % 4 === 3 ? 0.5 : 0)));
});

test('a message of packets back to back splits into them; what is left over is rejected', () => {
  const single = encode();
  assert.deepEqual(splitPackets(single), [single]);

  const examples = fixture.examples.map((e) => fromHex(e.hex));
  const pieces = splitPackets(concat(...examples, new ArrayBuffer(5)));
  assert.deepEqual(pieces.slice(0, 3).map((p) => parsePacket(p).packet.sequence), fixture.examples.map((e) => e.sequence));
  assert.equal(pieces.length, 4);
  assert.equal(parsePacket(pieces[3]).error, 'too_short');
  assert.deepEqual(splitPackets(new ArrayBuffer(40)).map((p) => parsePacket(p).error), ['too_short']);
});
