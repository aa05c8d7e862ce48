// SPDX-License-Identifier: AGPL-3.0-or-later
// Where a stream frame stands on the producer's timeline, how a note's
// place is written, and the notes as files a DAW or a spreadsheet opens: a
// Standard MIDI File with a marker at each note's beat, and CSV.

// Where frame stands by a timeline message (the relay's own reckoning: the
// transport carried on at its tempo while playing, wrapped at its loop's
// end): { ppq, bar, beat, hostSeconds } where the host gave what each needs.
export function positionAt(timeline, frame, sampleRate) {
  const position = {};
  if (!timeline || !(sampleRate > 0)) return position;
  const elapsed = timeline.playing ? (frame - timeline.frame) / sampleRate : 0;
  if (Number.isFinite(timeline.seconds)) position.hostSeconds = timeline.seconds + elapsed;
  if (!Number.isFinite(timeline.ppq)) return position;
  let ppq = timeline.ppq + (elapsed * (timeline.bpm ?? 120)) / 60;
  const loop = timeline.loop;
  if (timeline.looping && loop && ppq >= loop[1] && timeline.ppq < loop[1]) ppq = loop[0] + ((ppq - loop[0]) % (loop[1] - loop[0]));
  const [numerator, denominator] = timeline.signature ?? [4, 4];
  const quartersPerBar = (numerator * 4) / denominator;
  const anchor = timeline.barStartPpq ?? 0;
  const barsFromAnchor = Math.floor((ppq - anchor) / quartersPerBar);
  position.ppq = ppq;
  position.bar = Math.round(anchor / quartersPerBar) + barsFromAnchor + 1;
  position.beat = 1 + (ppq - anchor - barsFromAnchor * quartersPerBar) / (4 / denominator);
  return position;
}

// 83.4 s as "1:23.4".
export function timecode(seconds) {
  const tenths = Math.max(0, Math.round(seconds * 10));
  const minutes = Math.floor(tenths / 600);
  const rest = (tenths % 600) / 10;
  return `${minutes}:${rest < 10 ? '0' : ''}${rest.toFixed(1)}`;
}

// "bar 32 beat 2 · 1:23.4", or the stream's own time without a host position.
export function describePosition({ bar, beat, hostSeconds }, streamSeconds) {
  const time = timecode(Number.isFinite(hostSeconds) ? hostSeconds : streamSeconds);
  return bar === undefined ? `${time} into the stream` : `bar ${bar} beat ${Math.floor(beat)} · ${time}`;
}

// What a click on a note copies: "bar 32.2, Anna: the vocal is too loud".
export function noteLine(note) {
  const where = note.bar === undefined ? timecode(note.hostSeconds ?? note.streamSeconds) : `bar ${note.bar}.${Math.floor(note.beat)}`;
  return `${where}, ${note.name || 'Anonymous'}: ${note.text}`;
}

// ---------------------------------------------------------------- MIDI

const TICKS_PER_QUARTER = 480;
const utf8 = new TextEncoder();

function variableLength(value) {
  const bytes = [value & 0x7f];
  for (let rest = value >>> 7; rest > 0; rest >>>= 7) bytes.unshift((rest & 0x7f) | 0x80);
  return bytes;
}

const meta = (type, data) => [0xff, type, ...variableLength(data.length), ...data];
const tempoEvent = (bpm) => {
  const microseconds = Math.round(60000000 / bpm);
  return meta(0x51, [(microseconds >> 16) & 0xff, (microseconds >> 8) & 0xff, microseconds & 0xff]);
};
const signatureEvent = ([numerator, denominator]) => meta(0x58, [numerator, Math.log2(denominator), 24, 8]);

// A Standard MIDI File (format 0, 480 ticks a quarter note): the tempo and
// time signature each note was made under, where they change, and a marker
// "name: text" at each note's beat. Notes without a musical position are
// left out (the CSV has them).
export function notesToMidi(notes) {
  const placed = notes.filter((note) => Number.isFinite(note.ppq) && note.ppq >= 0)
    .map((note) => ({ note, tick: Math.round(note.ppq * TICKS_PER_QUARTER) }))
    .sort((a, b) => a.tick - b.tick || a.note.id - b.note.id);
  const events = [];
  let at = 0;
  let bpm = null;
  let signature = null;
  const add = (tick, event) => {
    events.push(...variableLength(tick - at), ...event);
    at = tick;
  };
  add(0, meta(0x03, [...utf8.encode('Orra Quelto notes')]));
  for (const { note, tick } of placed) {
    // The first tempo and signature hold from the start of the file.
    if (Number.isFinite(note.bpm) && note.bpm !== bpm) {
      add(bpm === null ? at : tick, tempoEvent(note.bpm));
      bpm = note.bpm;
    }
    if (note.signature && String(note.signature) !== String(signature)) {
      add(signature === null ? at : tick, signatureEvent(note.signature));
      signature = note.signature;
    }
    add(tick, meta(0x06, [...utf8.encode(`${note.name || 'Anonymous'}: ${note.text}`)]));
  }
  add(at, meta(0x2f, []));
  const length = events.length;
  return new Uint8Array([
    0x4d, 0x54, 0x68, 0x64, 0, 0, 0, 6, 0, 0, 0, 1, (TICKS_PER_QUARTER >> 8) & 0xff, TICKS_PER_QUARTER & 0xff,
    0x4d, 0x54, 0x72, 0x6b, (length >>> 24) & 0xff, (length >>> 16) & 0xff, (length >>> 8) & 0xff, length & 0xff,
    ...events,
  ]);
}

// ---------------------------------------------------------------- CSV

// A cell as RFC 4180 has it; one a spreadsheet would take for a formula
// starts with an apostrophe instead.
function cell(value) {
  let text = value === undefined || value === null ? '' : String(value);
  if (/^[=+\-@\t\r]/.test(text)) text = `'${text}`;
  return /[",\n\r]/.test(text) ? `"${text.replace(/"/g, '""')}"` : text;
}

export function notesToCsv(notes) {
  const rows = [['bar', 'beat', 'ppq', 'host time (s)', 'stream time (s)', 'name', 'text']];
  for (const note of notes) {
    rows.push([note.bar, note.beat === undefined ? undefined : Number(note.beat.toFixed(3)),
      note.ppq === undefined ? undefined : Number(note.ppq.toFixed(3)),
      note.hostSeconds === undefined ? undefined : Number(note.hostSeconds.toFixed(3)),
      Number(note.streamSeconds.toFixed(3)), note.name, note.text]);
  }
  return `${rows.map((row) => row.map(cell).join(',')).join('\r\n')}\r\n`;
}
