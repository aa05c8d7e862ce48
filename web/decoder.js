// SPDX-License-Identifier: AGPL-3.0-or-later
// Decodes the Opus tiers' frames to 48 kHz interleaved stereo: with the
// browser's WebCodecs AudioDecoder where it has one that takes Opus, else
// with a WebAssembly build of libopus from npm that the relay serves itself
// (/static/opus-decoder.min.js). Frames come out in order, each with the
// position (in 48 kHz frames) of its first sample.
import { CHANNELS, OPUS_SAMPLE_RATE } from './packet.js';

const CONFIG = { codec: 'opus', sampleRate: OPUS_SAMPLE_RATE, numberOfChannels: CHANNELS };
const FRAME_SAMPLES = OPUS_SAMPLE_RATE / 100; // 10 ms

async function webCodecsSupported() {
  if (typeof AudioDecoder !== 'function') return false;
  try {
    return (await AudioDecoder.isConfigSupported(CONFIG)).supported === true;
  } catch {
    return false;
  }
}

// Whether any decoder can be had here, as far as can be told at once:
// WebCodecs, or WebAssembly for the fallback (off in iOS Lockdown Mode).
export function opusDecodingPossible() {
  return typeof AudioDecoder === 'function' || typeof WebAssembly === 'object';
}

// onFrame(interleaved, position) for each decoded frame; onError(message)
// once per failure (the decoder starts afresh with the next frame). The
// decoder comes back ready: WebCodecs has already decoded a frame, since a
// browser's first decode can take long enough to leave the speaker dry.
export async function createOpusDecoder(onFrame, onError) {
  if (await webCodecsSupported()) {
    try {
      const decoder = new WebCodecsOpus(onFrame, onError);
      await decoder.warmUp();
      return decoder;
    } catch {
      // Falls through to WebAssembly.
    }
  }
  return WasmOpus.create(onFrame, onError);
}

// The shortest valid Opus packet: a table-of-contents byte (CELT, full
// band, 10 ms, stereo) and no data, which decoders play as a lost frame.
const EMPTY_FRAME = new Uint8Array([0xf4]);

// Up to this many frames lost in a row (frames the relay dropped for a
// listener that fell behind) are played as the codec's own concealment.
export const MAX_CONCEALED_FRAMES = 5;

// Before decoding the frame at position (48 kHz frames) that arrived after
// missing lost ones: each lost frame is decoded as a loss, so the decoder
// continues the sound and carries its state across the gap, and the frame
// that arrived joins on as it would have. A longer gap is left to the
// timeline, which fades out and starts over. Returns the 48 kHz frames
// concealed.
export function concealLostFrames(decoder, missing, position) {
  if (missing <= 0 || missing > MAX_CONCEALED_FRAMES) return 0;
  for (let lost = missing; lost > 0; lost--) decoder.decode(EMPTY_FRAME, position - lost * FRAME_SAMPLES);
  return missing * FRAME_SAMPLES;
}

class WebCodecsOpus {
  constructor(onFrame, onError) {
    this.kind = 'webcodecs';
    this.onFrame = onFrame;
    this.onError = onError;
    this.decoder = null;
    // Positions of the chunks being decoded, in order: each chunk gives one
    // output, in the order given (null: an output nobody wants).
    this.positions = [];
    this.counter = 0;
  }

  open() {
    this.decoder = new AudioDecoder({
      output: (data) => this.output(data),
      error: (error) => {
        this.decoder = null;
        this.positions = [];
        this.onError(`Opus decoder: ${error.message}`);
      },
    });
    this.decoder.configure(CONFIG);
  }

  async warmUp() {
    this.decode(EMPTY_FRAME, null);
    await this.decoder.flush();
  }

  // Positions travel beside the chunks, not in their timestamps: Chromium
  // times its output from the first chunk after a reset and counts on from
  // there, whatever later chunks say.
  decode(payload, position) {
    if (!this.decoder || this.decoder.state === 'closed') this.open();
    this.positions.push(position);
    this.decoder.decode(new EncodedAudioChunk({ type: 'key', timestamp: this.counter++ * 10000, data: payload }));
  }

  output(data) {
    const position = this.positions.shift();
    const frames = data.numberOfFrames;
    if (position === null || position === undefined) {
      data.close();
      return;
    }
    const interleaved = new Float32Array(frames * CHANNELS);
    const plane = new Float32Array(frames);
    for (let channel = 0; channel < CHANNELS; channel++) {
      data.copyTo(plane, { planeIndex: Math.min(channel, data.numberOfChannels - 1), format: 'f32-planar' });
      for (let i = 0; i < frames; i++) interleaved[i * CHANNELS + channel] = plane[i];
    }
    data.close();
    // A decoder that drops the start of a frame drops it from the front.
    this.onFrame(interleaved, position + Math.max(0, FRAME_SAMPLES - frames));
  }

  // A new codec stream: forget the old one's state (frames still being
  // decoded are dropped).
  reset() {
    if (this.decoder && this.decoder.state !== 'closed') {
      this.decoder.reset();
      this.decoder.configure(CONFIG);
    }
    this.positions = [];
  }

  close() {
    if (this.decoder && this.decoder.state !== 'closed') this.decoder.close();
    this.decoder = null;
    this.positions = [];
  }
}

class WasmOpus {
  static async create(onFrame, onError) {
    await import('/static/opus-decoder.min.js');
    const wasm = new WasmOpus(onFrame, onError);
    await wasm.open();
    return wasm;
  }

  constructor(onFrame, onError) {
    this.kind = 'wasm';
    this.onFrame = onFrame;
    this.onError = onError;
  }

  async open() {
    this.decoder = WasmOpus.newDecoder();
    await this.decoder.ready;
  }

  static newDecoder() {
    const { OpusDecoder } = globalThis['opus-decoder'];
    return new OpusDecoder({ channels: CHANNELS, sampleRate: OPUS_SAMPLE_RATE, preSkip: 0 });
  }

  decode(payload, position) {
    const { channelData, samplesDecoded, errors } = this.decoder.decodeFrame(payload);
    if (errors?.length) this.onError(`Opus decoder: ${errors[0].message}`);
    if (!samplesDecoded) return;
    const interleaved = new Float32Array(samplesDecoded * CHANNELS);
    for (let channel = 0; channel < CHANNELS; channel++) {
      const plane = channelData[Math.min(channel, channelData.length - 1)];
      for (let i = 0; i < samplesDecoded; i++) interleaved[i * CHANNELS + channel] = plane[i];
    }
    this.onFrame(interleaved, position);
  }

  // Starting a decoder is asynchronous: the old one decodes until the new one is ready.
  reset() {
    const next = WasmOpus.newDecoder();
    next.ready.then(() => {
      if (this.closed) { next.free(); return; }
      this.decoder.free();
      this.decoder = next;
    });
  }

  close() {
    this.closed = true;
    this.decoder.free();
  }
}
