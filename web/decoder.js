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

// onFrame(interleaved, position) for each decoded frame; onError(message)
// once per failure (the decoder starts afresh with the next frame).
export async function createOpusDecoder(onFrame, onError) {
  return (await webCodecsSupported()) ? new WebCodecsOpus(onFrame, onError) : WasmOpus.create(onFrame, onError);
}

class WebCodecsOpus {
  constructor(onFrame, onError) {
    this.kind = 'webcodecs';
    this.onFrame = onFrame;
    this.onError = onError;
    this.decoder = null;
    this.expected = null; // the position of the chunk that would follow on
  }

  open() {
    this.decoder = new AudioDecoder({
      output: (data) => this.output(data),
      error: (error) => {
        this.decoder = null;
        this.onError(`Opus decoder: ${error.message}`);
      },
    });
    this.decoder.configure(CONFIG);
  }

  // The position travels as the chunk's timestamp, in microseconds: the
  // decoder keeps it (within a microsecond, a 20th of a frame) and moves it
  // on by whatever it drops. Chromium's decoder times its output from the
  // first chunk after a reset and counts on from there, so a chunk that does
  // not follow on from the last (a lost frame, a return to this tier) starts
  // it afresh.
  decode(payload, position) {
    if (this.expected !== null && Math.abs(position - this.expected) > 2) this.reset();
    this.expected = position + FRAME_SAMPLES;
    if (!this.decoder || this.decoder.state === 'closed') this.open();
    const timestamp = Math.round((position * 1e6) / OPUS_SAMPLE_RATE);
    this.decoder.decode(new EncodedAudioChunk({ type: 'key', timestamp, data: payload }));
  }

  output(data) {
    const position = Math.round((data.timestamp * OPUS_SAMPLE_RATE) / 1e6);
    const frames = data.numberOfFrames;
    const interleaved = new Float32Array(frames * CHANNELS);
    const plane = new Float32Array(frames);
    for (let channel = 0; channel < CHANNELS; channel++) {
      data.copyTo(plane, { planeIndex: Math.min(channel, data.numberOfChannels - 1), format: 'f32-planar' });
      for (let i = 0; i < frames; i++) interleaved[i * CHANNELS + channel] = plane[i];
    }
    data.close();
    this.onFrame(interleaved, position);
  }

  // A new codec stream: forget the old one's state (frames still being
  // decoded are dropped).
  reset() {
    this.expected = null;
    if (this.decoder && this.decoder.state !== 'closed') {
      this.decoder.reset();
      this.decoder.configure(CONFIG);
    }
  }

  close() {
    if (this.decoder && this.decoder.state !== 'closed') this.decoder.close();
    this.decoder = null;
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
