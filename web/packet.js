// SPDX-License-Identifier: AGPL-3.0-or-later
// Stream packets as the relay forwards them, byte for byte as the plug-in
// sent them; tests/data/packets.json holds worked examples. The rejection
// reasons are the relay's own.

export const MAGIC = 'ORRAQUELTO_PCM_V3';
export const FRAMES_PER_PACKET = 256;
export const CHANNELS = 2;
export const MAX_SAMPLE_RATE = 768000;
// Browsers play 3000 Hz to 768 kHz; the relay refuses slower streams too.
export const MIN_PLAYABLE_SAMPLE_RATE = 3000;

const MAGIC_FIELD = MAGIC.length + 1;
const SAMPLE_BYTES = FRAMES_PER_PACKET * CHANNELS * 4;
// What follows the room code's zero byte: counters, format, samples.
const AFTER_ROOM_CODE_BYTES = 28 + SAMPLE_BYTES;
const MINIMUM_PACKET_BYTES = MAGIC_FIELD + 1 + 1 + AFTER_ROOM_CODE_BYTES;
const ROOM_CODE = /^[a-z0-9_-]+$/;
const MAX_SEQUENCE = (2n ** 63n - 1n) / BigInt(FRAMES_PER_PACKET);

function startsWithMagic(bytes, offset) {
  if (bytes.length - offset < MAGIC_FIELD) return false;
  for (let i = 0; i < MAGIC.length; i++) {
    if (bytes[offset + i] !== MAGIC.charCodeAt(i)) return false;
  }
  return bytes[offset + MAGIC.length] === 0;
}

// The length of the packet that starts at offset, from where its room code
// ends; 0 when no packet starts there.
export function packetLength(bytes, offset = 0) {
  if (!startsWithMagic(bytes, offset)) return 0;
  const terminator = bytes.indexOf(0, offset + MAGIC_FIELD);
  return terminator < 0 ? 0 : terminator - offset + 1 + AFTER_ROOM_CODE_BYTES;
}

// Opus frame messages of the compressed tiers (the relay's protocol/OpusFrame.h):
// kind 0x01, flags (bit 0: a new codec stream), payload length (uint16),
// sequence (uint32), source frame position of the first decoded sample
// (int64), then one 10 ms Opus packet at 48 kHz, stereo. Little-endian.
export const OPUS_FRAME_KIND = 0x01;
export const OPUS_HEADER_BYTES = 16;
export const OPUS_SAMPLE_RATE = 48000;
const MAX_OPUS_PAYLOAD_BYTES = 1275;

export function opusFrameLength(bytes, offset = 0) {
  if (bytes.length - offset < OPUS_HEADER_BYTES || bytes[offset] !== OPUS_FRAME_KIND) return 0;
  return OPUS_HEADER_BYTES + (bytes[offset + 2] | (bytes[offset + 3] << 8));
}

export const isOpusFrame = (buffer) => buffer instanceof ArrayBuffer && new Uint8Array(buffer, 0, Math.min(1, buffer.byteLength))[0] === OPUS_FRAME_KIND;

// Parses one Opus frame message. Returns { frame } or { error }.
export function parseOpusFrame(buffer) {
  if (!(buffer instanceof ArrayBuffer)) return { error: 'not_binary' };
  const bytes = new Uint8Array(buffer);
  if (bytes.length < OPUS_HEADER_BYTES) return { error: 'too_short' };
  if (bytes[0] !== OPUS_FRAME_KIND) return { error: 'bad_kind' };
  const view = new DataView(buffer);
  const length = view.getUint16(2, true);
  if (length === 0 || length > MAX_OPUS_PAYLOAD_BYTES || bytes.length !== OPUS_HEADER_BYTES + length) return { error: 'size_mismatch' };
  return {
    frame: {
      newStream: (bytes[1] & 1) !== 0,
      sequence: view.getUint32(4, true),
      framePosition: Number(view.getBigInt64(8, true)),
      payload: bytes.subarray(OPUS_HEADER_BYTES),
    },
  };
}

// Splits one WebSocket message into its packets and frames: the relay sends
// what was waiting for a listener back to back. Whatever does not start a
// packet or a frame is returned whole, for the parsers to reject with a reason.
export function splitPackets(buffer) {
  if (!(buffer instanceof ArrayBuffer)) return [buffer];
  const bytes = new Uint8Array(buffer);
  const pieces = [];
  for (let offset = 0; offset < bytes.length;) {
    const length = packetLength(bytes, offset) || opusFrameLength(bytes, offset);
    const end = length === 0 ? bytes.length : Math.min(bytes.length, offset + length);
    pieces.push(offset === 0 && end === bytes.length ? buffer : buffer.slice(offset, end));
    offset = end;
  }
  return pieces;
}

// Parses one stream packet. Returns { packet } or { error } with the reason.
// Non-finite samples are replaced by silence: they never reach a speaker.
export function parsePacket(buffer) {
  if (!(buffer instanceof ArrayBuffer)) return { error: 'not_binary' };
  const bytes = new Uint8Array(buffer);
  if (bytes.length < MINIMUM_PACKET_BYTES) return { error: 'too_short' };
  if (!startsWithMagic(bytes, 0)) return { error: 'bad_magic' };

  const terminator = bytes.indexOf(0, MAGIC_FIELD);
  if (terminator < 0) return { error: 'room_unterminated' };
  if (terminator === MAGIC_FIELD) return { error: 'room_empty' };
  let room = '';
  for (let i = MAGIC_FIELD; i < terminator; i++) room += String.fromCharCode(bytes[i]);
  if (!ROOM_CODE.test(room)) return { error: 'room_bad_character' };
  if (bytes.length !== terminator + 1 + AFTER_ROOM_CODE_BYTES) return { error: 'size_mismatch' };

  const view = new DataView(buffer, terminator + 1);
  const sequence = view.getBigInt64(0, true);
  const framePosition = view.getBigInt64(8, true);
  const sampleRate = view.getInt32(16, true);
  const channels = view.getInt32(20, true);
  const frames = view.getInt32(24, true);
  if (sequence < 0n || framePosition < 0n) return { error: 'negative_counter' };
  if (sequence > MAX_SEQUENCE || framePosition !== sequence * BigInt(FRAMES_PER_PACKET)) return { error: 'position_mismatch' };
  if (sampleRate <= 0 || sampleRate > MAX_SAMPLE_RATE) return { error: 'bad_sample_rate' };
  if (channels !== CHANNELS) return { error: 'bad_channel_count' };
  if (frames !== FRAMES_PER_PACKET) return { error: 'bad_frame_count' };
  if (sampleRate < MIN_PLAYABLE_SAMPLE_RATE) return { error: 'rate_unplayable' };

  const samples = new Float32Array(FRAMES_PER_PACKET * CHANNELS);
  const sampleView = new DataView(buffer, terminator + 1 + 28, SAMPLE_BYTES);
  for (let i = 0; i < samples.length; i++) {
    const value = sampleView.getFloat32(i * 4, true);
    samples[i] = Number.isFinite(value) ? value : 0;
  }
  return {
    packet: {
      room, sequence: Number(sequence), framePosition: Number(framePosition), sampleRate, channels, frames, samples,
    },
  };
}
