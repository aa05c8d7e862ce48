// SPDX-License-Identifier: AGPL-3.0-or-later
// The stream assembler as a table: packets in, frames and positions out.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { StreamAssembler } from '../../web/assembler.js';
import { PACKET_FADE_FRAMES } from '../../web/playout.js';
import { encode } from './encode.mjs';

const level = 0.5;
const packet = (sequence, options = {}) => encode({ sequence, fill: () => level, ...options });

// Each step is a packet (or 'startOver', as the page calls on a reconnect);
// expect names what the assembler must hand on for each packet.
const cases = [
  {
    name: 'in order: every packet at its own position',
    steps: [packet(0), packet(1), packet(2)],
    expect: { positions: [[0], [256], [512]], lost: 0, concealedFrames: 0 },
  },
  {
    name: 'a small gap is concealed at the missing packets\' position, then the stream goes on',
    steps: [packet(0), packet(3), packet(4)],
    expect: { positions: [[0], [256, 768], [1024]], lost: 2, concealedFrames: 512, fadesIn: [1] },
  },
  {
    name: 'a large gap starts over from the new packet, with a fade',
    steps: [packet(0), packet(100)],
    expect: { positions: [[0], [25600]], lost: 99, concealedFrames: 0, fadesIn: [1] },
  },
  {
    name: 'sequence 0 after a stream is a restart, with a fade',
    steps: [packet(0), packet(1), packet(0)],
    expect: { positions: [[0], [256], [0]], lost: 0, fadesIn: [2], restarts: 1 },
  },
  {
    name: 'a restart whose first packets were lost is a restart, not stale',
    steps: [packet(500), packet(501), packet(3)],
    expect: { positions: [[128000], [128256], [768]], fadesIn: [2], restarts: 1 },
  },
  {
    name: 'after a reconnect the packets missed meanwhile count as lost, and nothing is filled in',
    steps: [packet(0), packet(1), 'startOver', packet(40)],
    expect: { positions: [[0], [256], [10240]], lost: 38, fadesIn: [2] },
  },
  {
    name: 'a stale packet is dropped',
    steps: [packet(5), packet(6), packet(4), packet(7)],
    expect: { positions: [[1280], [1536], [], [1792]], stale: 1 },
  },
  {
    name: 'NaN and infinite samples never reach the output',
    steps: [packet(0, { fill: (i) => [NaN, Infinity, -Infinity][i % 3] }), packet(2)],
    expect: { positions: [[0], [256, 512]], lost: 1, concealedFrames: 256, finite: true },
  },
  {
    name: 'a rate change starts over and is reported',
    steps: [packet(0), packet(1), packet(9, { rate: 44100 }), packet(10, { rate: 44100 })],
    expect: { positions: [[0], [256], [2304], [2560]], lost: 0, rateChanges: [0, 2], restarts: 1 },
  },
  {
    name: 'another room\'s packet and garbage are counted, not played',
    steps: [packet(0, { room: 'elsewhere' }), new ArrayBuffer(9), packet(0)],
    expect: { positions: [null, null, [0]], malformed: 2 },
  },
];

test('the stream assembler, packet by packet', () => {
  for (const { name, steps, expect } of cases) {
    const assembler = new StreamAssembler('default');
    const results = [];
    for (const step of steps) {
      if (step === 'startOver') assembler.startOver();
      else results.push(assembler.push(step));
    }

    assert.deepEqual(results.map((r) => r && r.blocks.map((b) => b.framePosition)), expect.positions, name);
    assert.equal(assembler.lost, expect.lost ?? 0, `${name}: lost`);
    assert.equal(assembler.concealedFrames, expect.concealedFrames ?? 0, `${name}: concealed frames`);
    assert.equal(assembler.stale, expect.stale ?? 0, `${name}: stale`);
    assert.equal(assembler.malformed, expect.malformed ?? 0, `${name}: malformed`);
    assert.equal(assembler.restarts, expect.restarts ?? 0, `${name}: restarts`);
    if (expect.rateChanges) {
      assert.deepEqual(results.flatMap((r, i) => (r?.rateChanged ? [i] : [])), expect.rateChanges, `${name}: rate changes`);
    }

    const blocks = results.flatMap((r) => r?.blocks ?? []);
    if (expect.finite) assert.ok(blocks.every((b) => b.samples.every(Number.isFinite)), `${name}: finite`);
    for (const index of expect.fadesIn ?? []) {
      const played = results[index].blocks.at(-1).samples;
      assert.ok(played[0] < level / 8, `${name}: step ${index} fades in`);
      assert.equal(played[2 * PACKET_FADE_FRAMES], level, `${name}: step ${index} at full level after the fade`);
    }
  }
});
