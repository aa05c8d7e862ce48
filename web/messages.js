// SPDX-License-Identifier: AGPL-3.0-or-later
// The listener protocol's text messages, in one place: what the relay sends
// (the room's hello, the tier this listener is on, the room summary, errors)
// read, and what the page sends (its report) written. Their worked examples
// are tests/data/listener-messages.json, which the relay's tests build and
// read byte for byte. A message that is not one of them whole is refused
// (null), never half-used.
const TIERS = ['original', 'high', 'low'];
export const LISTENER_STATES = ['playing', 'buffering', 'stopped', 'idle', 'reconnecting'];
export const ENGINES = ['blink', 'gecko', 'webkit', 'other'];
export const MAX_NAME_CHARACTERS = 32;

const isCount = (value) => Number.isInteger(value) && value >= 0;
const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const countOr0 = (value) => (isCount(value) ? value : 0);

function readHello(message) {
  if (!isCount(message.sampleRate) || typeof message.live !== 'boolean' || !Array.isArray(message.tiers)) return null;
  return {
    type: 'hello',
    sampleRate: message.sampleRate,
    live: message.live,
    roomView: message.roomView === true,
    notes: message.notes === true,
    tiers: message.tiers
      .filter((tier) => TIERS.includes(tier?.name))
      .map(({ name, codec, bitrate, available }) => ({ name, codec, bitrate, available: available !== false })),
  };
}

function readTier(message) {
  if (!TIERS.includes(message.tier)) return null;
  const tier = { type: 'tier', tier: message.tier, reason: typeof message.reason === 'string' ? message.reason : '' };
  if (message.tier === 'original') return tier;
  if (!isCount(message.preSkip) || !isCount(message.sampleRate) || !isCount(message.frameSamples)) return null;
  return { ...tier, preSkip: message.preSkip, sampleRate: message.sampleRate, frameSamples: message.frameSamples };
}

function readError(message) {
  if (typeof message.reason !== 'string') return null;
  return { type: 'error', reason: message.reason, message: typeof message.message === 'string' ? message.message : '' };
}

// The summary, with every figure a count (or null where a listener has no
// delay to tell) and every word one the page knows; names stay text.
function readRoom(message) {
  const { stream, tiers, listeners, others } = message;
  if (!isObject(stream) || !isObject(tiers) || !Array.isArray(listeners) || !isObject(others)
    || !isCount(message.connected) || !isCount(message.listening)) return null;
  const known = (list, value, fallback) => (list.includes(value) ? value : fallback);
  return {
    type: 'room',
    stream: {
      live: stream.live === true,
      sampleRate: countOr0(stream.sampleRate),
      channels: countOr0(stream.channels),
      packets: countOr0(stream.packets),
      lost: countOr0(stream.lost),
      late: countOr0(stream.late),
      jitterMs: Number.isFinite(stream.jitterMs) && stream.jitterMs >= 0 ? stream.jitterMs : 0,
    },
    connected: message.connected,
    listening: message.listening,
    tiers: Object.fromEntries(TIERS.map((tier) => [tier, countOr0(tiers[tier])])),
    listeners: listeners.filter(isObject).map((row) => ({
      name: typeof row.name === 'string' ? row.name : '',
      state: known(LISTENER_STATES, row.state, 'idle'),
      tier: known(TIERS, row.tier, 'original'),
      delayMs: isCount(row.delayMs) ? row.delayMs : null,
      glitches: countOr0(row.glitches),
      lost: countOr0(row.lost),
      engine: known(ENGINES, row.engine, 'other'),
    })),
    others: Object.fromEntries(['count', ...LISTENER_STATES, 'glitches', 'lost'].map((key) => [key, countOr0(others[key])])),
  };
}

// The producer's transport at stream frame `frame`: the fields the host
// gave, each a finite number where given (the relay refused the rest).
const TIMELINE_NUMBERS = ['samples', 'seconds', 'ppq', 'bpm', 'barStartPpq', 'frameRate', 'editOrigin'];
function readTimeline(message) {
  if (!Number.isSafeInteger(message.frame) || message.frame < 0) return null;
  const timeline = {
    type: 'timeline', frame: message.frame, playing: message.playing === true,
    recording: message.recording === true, looping: message.looping === true,
  };
  for (const key of TIMELINE_NUMBERS) {
    if (key in message) {
      if (!Number.isFinite(message[key])) return null;
      timeline[key] = message[key];
    }
  }
  for (const key of ['signature', 'loop']) {
    if (key in message) {
      const pair = message[key];
      if (!Array.isArray(pair) || pair.length !== 2 || !pair.every(Number.isFinite)) return null;
      timeline[key] = [pair[0], pair[1]];
    }
  }
  return timeline;
}

// A listener's note as the relay keeps it: its stream frame and text, and
// where the relay found it on the producer's timeline (each field only where
// the host gave what it takes).
function readNoteFields(note) {
  if (!isObject(note) || !isCount(note.id) || !isCount(note.frame) || typeof note.text !== 'string'
    || typeof note.name !== 'string' || !Number.isFinite(note.streamSeconds)) return null;
  const read = { id: note.id, frame: note.frame, streamSeconds: note.streamSeconds, name: note.name, text: note.text };
  for (const key of ['ppq', 'beat', 'bpm', 'hostSeconds']) if (Number.isFinite(note[key])) read[key] = note[key];
  if (Number.isSafeInteger(note.bar)) read.bar = note.bar;
  if (Array.isArray(note.signature) && note.signature.length === 2 && note.signature.every(isCount)) read.signature = [...note.signature];
  return read;
}

function readNote(message) {
  const note = readNoteFields(message.note);
  return note && { type: 'note', note };
}

function readNotes(message) {
  if (!Array.isArray(message.notes)) return null;
  return { type: 'notes', notes: message.notes.map(readNoteFields).filter(Boolean) };
}

const readers = {
  hello: readHello, tier: readTier, error: readError, room: readRoom, pong: () => ({ type: 'pong' }), timeline: readTimeline,
  note: readNote, notes: readNotes,
};

// A text message from the relay as the page uses it, or null.
export function readListenerMessage(text) {
  let message;
  try {
    message = JSON.parse(text);
  } catch {
    return null;
  }
  if (message === null || typeof message !== 'object' || Array.isArray(message)) return null;
  return readers[message.type]?.(message) ?? null;
}

// A display name as the relay takes it: no control characters, line breaks,
// direction overrides or invisible fillers (zero-width spaces, the byte order
// mark, Hangul fillers, tags), trimmed, at most MAX_NAME_CHARACTERS code
// points, and empty unless something in it shows on its own.
const REFUSED_IN_NAMES = new RegExp('[\\u0000-\\u001f\\u007f-\\u009f\\u2028\\u2029\\u202a-\\u202e\\u2066-\\u2069\\u200e\\u200f\\u061c'
  + '\\u00ad\\u034f\\u115f\\u1160\\u17b4\\u17b5\\u180b-\\u180f\\u200b\\u2060-\\u2064\\u206a-\\u206f\\u3164\\ufeff\\uffa0'
  + '\\ufff9-\\ufffb\\u{1d173}-\\u{1d17a}\\u{e0000}-\\u{e007f}]', 'gu');
const SHOWS_NOTHING_ALONE = /^[\s\p{M}\u200c\u200d\ufe00-\ufe0f\u{e0100}-\u{e01ef}]*$/u;

export function cleanName(text) {
  const plain = String(text ?? '').replace(REFUSED_IN_NAMES, '').trim();
  const cut = [...plain].slice(0, MAX_NAME_CHARACTERS).join('').trim();
  return SHOWS_NOTHING_ALONE.test(cut) ? '' : cut;
}

// The browser engine, from the user agent (every browser on iOS is WebKit).
export function engineOf(userAgent) {
  if (/\bFirefox\//.test(userAgent)) return 'gecko';
  if (/Chrom(?:e|ium)\//.test(userAgent)) return 'blink'; // HeadlessChrome, Edge and Opera too
  if (/\bAppleWebKit\//.test(userAgent)) return 'webkit';
  return 'other';
}

// A note as the relay takes it: the stream frame heard, the text (at most
// MAX_NOTE_CHARACTERS; the relay refuses control and direction characters),
// and the listener's name where one is given.
export const MAX_NOTE_CHARACTERS = 500;
export function writeNote({ frame, text, name }) {
  const note = { type: 'note', frame: Math.max(0, Math.round(frame)), text };
  const shown = cleanName(name);
  if (shown) note.name = shown;
  return JSON.stringify(note);
}

// The page's report: { id, state, delayMs (null: none), glitches, lost,
// engine, name } with glitches and lost over its last minute.
export function writeReport({ id, state, delayMs, glitches, lost, engine, name }) {
  const report = {
    type: 'report', id, state, delayMs: delayMs === null ? null : Math.min(60000, Math.max(0, Math.round(delayMs))),
    glitches: Math.min(100000, glitches), lost: Math.min(100000, lost), engine,
  };
  const shown = cleanName(name);
  if (shown) report.name = shown;
  return JSON.stringify(report);
}
