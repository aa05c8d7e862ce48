// SPDX-License-Identifier: AGPL-3.0-or-later
// The Room panel: who else listens and how each one hears the stream, and
// how the producer's upload reaches the relay. Every page reports its own
// figures every couple of seconds; a page that shows the panel gets the
// room's summary back. The listener's display name is kept in this browser
// only, and every name is shown as text.
import { writeReport, cleanName, engineOf } from './messages.js';

const REPORT_MS = 2000;
const MINUTE_MS = 60000;
const NAME_KEY = 'orra-quelto.name';
const CLOSED_KEY = 'orra-quelto.room-view-closed';
const STATE_LABELS = {
  playing: 'Playing', buffering: 'Buffering', stopped: 'Stopped', idle: 'Not listening', reconnecting: 'Reconnecting',
};
const ENGINE_LABELS = { blink: 'Chromium', gecko: 'Firefox', webkit: 'Safari (WebKit)', other: 'Other' };

const stored = (key) => {
  try {
    return localStorage.getItem(key);
  } catch {
    return null; // storage may be off
  }
};
const store = (key, value) => {
  try {
    if (value === null) localStorage.removeItem(key);
    else localStorage.setItem(key, value);
  } catch { /* not remembered, still used */ }
};

// A count that may start again from zero (a new player, a new connection)
// turned into one that only grows, and what it grew by in the last minute.
export class MinuteCount {
  constructor() {
    this.last = 0;
    this.total = 0;
    this.history = []; // [time, total], oldest first
  }

  observe(now, reading) {
    const value = Number.isFinite(reading) ? reading : this.last;
    this.total += value >= this.last ? value - this.last : value;
    this.last = value;
    this.history.push([now, this.total]);
    while (this.history.length > 1 && this.history[1][0] <= now - MINUTE_MS) this.history.shift();
    return this.total - this.history[0][1];
  }
}

// receiver: the worker that holds the socket; stats: the page's figures;
// listener(): { state, delayMs (null: none), glitches, lost } as counted so
// far; tierLabels: the qualities' names.
export function startRoomView({ receiver, stats, listener, tierLabels }) {
  const $ = (id) => document.getElementById(id);
  const ui = {
    panel: $('room-view'), count: $('room-count'), stream: $('room-stream'), rows: $('room-rows'),
    others: $('room-others'), name: $('listener-name'),
  };
  // Random for each page load, never stored: a reconnecting page takes its own row back.
  const id = Array.from(crypto.getRandomValues(new Uint8Array(8)), (b) => b.toString(16).padStart(2, '0')).join('');
  const engine = engineOf(navigator.userAgent);
  const glitches = new MinuteCount();
  const lost = new MinuteCount();
  let available = false;

  ui.name.value = cleanName(stored(NAME_KEY) ?? '');
  ui.name.addEventListener('change', () => {
    ui.name.value = cleanName(ui.name.value);
    store(NAME_KEY, ui.name.value || null);
  });
  ui.panel.open = stored(CLOSED_KEY) === null;
  ui.panel.addEventListener('toggle', () => {
    store(CLOSED_KEY, ui.panel.open ? null : '1');
    tellView();
  });

  function tellView() {
    const open = available && ui.panel.open;
    stats.roomViewOpen = open;
    receiver.postMessage({ type: 'view', open });
    if (!open) ui.count.textContent = '';
  }

  function report() {
    if (!available) return;
    const now = performance.now();
    const { state, delayMs, glitches: glitchCount, lost: lostCount } = listener();
    receiver.postMessage({
      type: 'report',
      text: writeReport({
        id, state, delayMs, glitches: glitches.observe(now, glitchCount), lost: lost.observe(now, lostCount), engine,
        name: ui.name.value,
      }),
    });
  }
  setInterval(report, REPORT_MS);

  return {
    // Whether this relay shows the room view (its hello says so).
    setAvailable(roomView) {
      if (roomView === available) return;
      available = roomView;
      ui.panel.hidden = !available;
      tellView();
      report();
    },
    show(room) {
      stats.room = room;
      showRoom(ui, room, tierLabels);
    },
  };
}

function cell(row, text) {
  const td = document.createElement('td');
  td.textContent = text;
  row.append(td);
  return td;
}

function showRoom(ui, room, tierLabels) {
  const perTier = Object.entries(room.tiers).filter(([, n]) => n > 0)
    .map(([tier, n]) => `${tierLabels[tier] ?? tier} ${n}`).join(', ');
  ui.count.textContent = ` · ${room.listening} listening, ${room.connected} here${perTier ? ` (${perTier})` : ''}`;

  const { stream } = room;
  ui.stream.textContent = stream.live
    ? `Stream: live, ${(stream.sampleRate / 1000).toFixed(stream.sampleRate % 1000 ? 1 : 0)} kHz, ${stream.channels === 2 ? 'stereo' : `${stream.channels} channels`}. `
      + `From the producer in the last minute: ${stream.lost} lost, ${stream.late} late, jitter ${stream.jitterMs.toFixed(1)} ms`
    : 'Stream: stopped';

  const rows = room.listeners.map((listener) => {
    const row = document.createElement('tr');
    const name = cell(row, listener.name || 'Anonymous');
    if (!listener.name) name.classList.add('anonymous');
    cell(row, STATE_LABELS[listener.state]).dataset.state = listener.state;
    cell(row, tierLabels[listener.tier] ?? listener.tier);
    cell(row, listener.delayMs === null ? '–' : `${listener.delayMs} ms`);
    cell(row, String(listener.glitches));
    cell(row, String(listener.lost));
    cell(row, ENGINE_LABELS[listener.engine]);
    return row;
  });
  ui.rows.replaceChildren(...rows);

  const { others } = room;
  ui.others.textContent = others.count === 0 ? ''
    : `And ${others.count} more: ${others.playing} playing, ${others.buffering} buffering, `
      + `${others.reconnecting} reconnecting, ${others.stopped + others.idle} not playing; `
      + `${others.glitches} glitches and ${others.lost} packets lost between them in the last minute`;
}
