// SPDX-License-Identifier: AGPL-3.0-or-later
// Builds stream packets for the page's tests; checked against the worked
// examples in tests/data/packets.json, so it cannot drift from the wire format.
import { readFileSync } from 'node:fs';

export const fixture = JSON.parse(readFileSync(new URL('../data/packets.json', import.meta.url)));

export function fromHex(hex) {
  return Uint8Array.from(hex.match(/../g) ?? [], (byte) => parseInt(byte, 16)).buffer;
}

export function encode({ room = 'default', sequence = 0, rate = 48000, fill = (i) => i / 512 } = {}) {
  const magic = 'ORRAQUELTO_PCM_V3';
  const buffer = new ArrayBuffer(18 + room.length + 1 + 28 + 2048);
  const bytes = new Uint8Array(buffer);
  [...magic].forEach((c, i) => { bytes[i] = c.charCodeAt(0); });
  [...room].forEach((c, i) => { bytes[18 + i] = c.charCodeAt(0); });
  const view = new DataView(buffer, 18 + room.length + 1);
  view.setBigInt64(0, BigInt(sequence), true);
  view.setBigInt64(8, BigInt(sequence) * 256n, true);
  view.setInt32(16, rate, true);
  view.setInt32(20, 2, true);
  view.setInt32(24, 256, true);
  for (let i = 0; i < 512; i++) view.setFloat32(28 + i * 4, fill(i), true);
  return buffer;
}

export function concat(...buffers) {
  const out = new Uint8Array(buffers.reduce((n, b) => n + b.byteLength, 0));
  buffers.reduce((at, b) => { out.set(new Uint8Array(b), at); return at + b.byteLength; }, 0);
  return out.buffer;
}
