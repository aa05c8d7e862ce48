// SPDX-License-Identifier: AGPL-3.0-or-later
// Notes on what the listener hears: the moment they start to write, the
// page holds the stream frame they are hearing (what the worklet played,
// less the device's output delay); sent, the note goes to the relay with
// that frame, and the relay stamps it with the producer's timeline. Every
// note in the room is listed newest first, always as text; a click copies
// one; the list exports as MIDI markers and as CSV.
import { MAX_NOTE_CHARACTERS, writeNote } from './messages.js';
import { describePosition, noteLine, notesToCsv, notesToMidi, positionAt } from './noteexport.js';

// receiver: the worker that holds the socket; stats: the page's figures;
// name(): the listener's name, as the Room panel keeps it; notify(text):
// tells the listener something; contextTimeAtOutput(): the audio context's
// time of the frame at the device's output now, or null where the browser
// cannot say.
export function startNotes({ receiver, stats, name, notify, contextTimeAtOutput = () => null }) {
  const $ = (id) => document.getElementById(id);
  const ui = {
    section: $('notes'), form: $('note-form'), text: $('note-text'), at: $('note-at'), list: $('notes-list'),
    midi: $('notes-midi'), csv: $('notes-csv'), count: $('notes-count'),
  };
  const notes = new Map(); // id -> note, as the relay keeps them
  let held = null; // { frame, position } from the first keystroke
  let sending = null; // { frame, text } until the relay tells the room

  // The stream frame at the listener's ear now: best from the output's own
  // timestamp, against the context time the worklet played its last
  // reported frame at; else from when that report reached this thread, less
  // the device's latency as far as it is known. A page that has not played
  // yet has only the newest packet.
  function heardFrame() {
    const rate = stats.sampleRate;
    if (!rate) return null;
    if (stats.playing && stats.playedFramePosition >= 0) {
      const atOutput = contextTimeAtOutput();
      if (atOutput !== null) return Math.max(0, Math.round(stats.playedFramePosition + (atOutput - stats.playedAtContextTime) * rate));
      const sinceMs = performance.timeOrigin + performance.now() - stats.playedAtEpochMs;
      return Math.max(0, Math.round(stats.playedFramePosition + ((sinceMs - stats.outputLatencyMs) / 1000) * rate));
    }
    // Not playing (stopped, held for the device, run dry): what was heard
    // last. The newest packet is up to the whole delay ahead of it.
    if (stats.lastPlayedFramePosition >= 0) return Math.round(stats.lastPlayedFramePosition);
    return stats.lastPacketPosition >= 0 ? stats.lastPacketPosition : null;
  }

  function hold() {
    const frame = heardFrame();
    if (frame === null) return;
    const position = positionAt(stats.timeline, frame, stats.sampleRate);
    held = { frame, position };
    ui.at.textContent = `At ${describePosition(position, frame / stats.sampleRate)}`;
  }

  ui.text.maxLength = MAX_NOTE_CHARACTERS;
  ui.text.addEventListener('input', () => {
    if (ui.text.value === '') {
      held = null;
      ui.at.textContent = '';
    } else if (held === null) {
      hold();
    }
  });
  ui.form.addEventListener('submit', (event) => {
    event.preventDefault();
    const text = ui.text.value.trim();
    if (!text) return;
    if (held === null) hold();
    if (held === null) return;
    sending = { frame: held.frame, text };
    receiver.postMessage({ type: 'note', text: writeNote({ frame: held.frame, text, name: name() }) });
  });
  // N, from anywhere but a field, starts a note.
  document.addEventListener('keydown', (event) => {
    if (event.key !== 'n' || event.ctrlKey || event.metaKey || event.altKey || ui.section.hidden) return;
    if (event.target.closest?.('input, textarea, select, [contenteditable]')) return;
    event.preventDefault();
    ui.text.focus();
  });

  ui.midi.addEventListener('click', () => download(notesToMidi(sorted()), 'audio/midi', 'mid'));
  ui.csv.addEventListener('click', () => download(notesToCsv(sorted()), 'text/csv', 'csv'));

  function download(data, type, extension) {
    const link = document.createElement('a');
    link.href = URL.createObjectURL(new Blob([data], { type }));
    link.download = `orra-quelto-${stats.room}-notes.${extension}`;
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(link.href), 10000);
  }

  const sorted = () => [...notes.values()].sort((a, b) => a.id - b.id);

  function show() {
    const items = sorted().reverse().map((note) => {
      const item = document.createElement('li');
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'note';
      button.title = 'Copy this note';
      const who = document.createElement('span');
      who.className = 'note-who';
      who.textContent = note.name || 'Anonymous';
      const where = document.createElement('span');
      where.className = 'note-where';
      where.textContent = describePosition(note, note.streamSeconds);
      const text = document.createElement('span');
      text.className = 'note-text';
      text.textContent = note.text;
      button.append(who, where, text);
      button.addEventListener('click', () => copy(noteLine(note), button));
      item.append(button);
      return item;
    });
    ui.list.replaceChildren(...items);
    ui.count.textContent = notes.size ? ` (${notes.size})` : '';
    ui.midi.disabled = ui.csv.disabled = notes.size === 0;
  }

  async function copy(line, button) {
    try {
      await navigator.clipboard.writeText(line);
      button.dataset.copied = 'true';
      setTimeout(() => delete button.dataset.copied, 1500);
    } catch {
      notify('Could not copy: select the note instead');
    }
  }

  show();
  return {
    setAvailable(available) { ui.section.hidden = !available; },
    take(list) {
      for (const note of list) {
        notes.set(note.id, note);
        if (sending && note.frame === sending.frame && note.text === sending.text) {
          // Kept: the field is free for the next note.
          sending = null;
          held = null;
          ui.text.value = '';
          ui.at.textContent = '';
        }
      }
      show();
    },
    // The relay did not keep it: the text stays for another try.
    refused() { sending = null; },
    all: sorted,
    midi: () => notesToMidi(sorted()),
    csv: () => notesToCsv(sorted()),
    held: () => held,
  };
}
