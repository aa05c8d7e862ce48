// SPDX-License-Identifier: AGPL-3.0-or-later
// Notes on the producer's timeline, end to end: the streamer's transport
// plays at 120 bpm in 4/4 from bar 5, a listener starts a note while
// hearing the tone, and the producer's page lists it at the bar and beat of
// the frame the listener heard, as text, and exports it as a MIDI marker at
// that tick.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import midiFile from 'midi-file';
import { engines, toneToBrowser, until, waitForState } from './harness.mjs';

const { parseMidi } = midiFile;
const room = 'e2e-notes';
const rate = 48000;
// The streamer's transport: bar 5 (PPQ 16) at stream frame 0, 2 beats a second.
const ppqAt = (frame) => 16 + (frame / rate) * 2;

for (const engine of engines) {
  test(`a listener's note lands on the producer's bar and beat and exports as a MIDI marker, in ${engine}`, { timeout: 120000 }, async (t) => {
    const { relay, browser } = await toneToBrowser(t, engine, {
      room, amplitude: 0.5, streamArgs: ['--tempo', '120', '--signature', '4/4', '--start-bar', '5'],
    });
    const url = `http://127.0.0.1:${relay.httpPort}/quelto/${room}`;
    const listener = await browser.newPage();
    const pageErrors = [];
    listener.on('pageerror', (error) => pageErrors.push(error.message));
    await listener.goto(url);
    await waitForState(listener, 'Live: press Listen');
    await listener.click('#listen');
    await waitForState(listener, 'Playing');
    await until(listener, () => window.orraStats.timeline !== null && window.orraStats.playedFramePosition > 0);

    // The moment the listener starts typing is the moment the note is on.
    await listener.click('#note-text');
    // The last frame played: what is heard now, or last heard if a hold or
    // an underrun has stopped play since.
    const heardBefore = await listener.evaluate(() => window.orraStats.lastPlayedFramePosition);
    await listener.type('#note-text', 'The <img src=x onerror=alert(1)> vocal is too loud');
    const held = await listener.evaluate(() => window.orraNotes.held());
    assert.ok(held && held.frame >= heardBefore - 2 * 2048 && held.frame <= heardBefore + rate,
      `held frame ${held?.frame}, heard about ${heardBefore}`);
    const shownAt = await listener.$eval('#note-at', (element) => element.textContent);
    const expectedPpq = ppqAt(held.frame);
    const bar = Math.floor(expectedPpq / 4) + 1;
    const beat = Math.floor(expectedPpq % 4) + 1;
    assert.match(shownAt, new RegExp(`^At bar ${bar} beat ${beat} · \\d+:\\d\\d\\.\\d$`));
    await listener.click('#note-send');
    await until(listener, () => window.orraNotes.all().length === 1);
    assert.equal(await listener.$eval('#note-text', (element) => element.value), '', 'kept: the field is free again');

    // Stopped with audio still buffered, the listener writes about what they
    // heard last, not about the newest packet the delay kept from them.
    await listener.click('#listen');
    await waitForState(listener, 'Live: press Listen');
    // (The worker reports its newest packet every 100 ms.)
    await until(listener, () => window.orraStats.lastPacketPosition > window.orraStats.lastPlayedFramePosition);
    await listener.type('#note-text', 'that last chord');
    const stopped = await listener.evaluate(() => ({ held: window.orraNotes.held(), lastPlayed: window.orraStats.lastPlayedFramePosition }));
    assert.equal(stopped.held?.frame, Math.round(stopped.lastPlayed));

    // The producer opens the link: the note is there, where it was heard.
    const producer = await browser.newPage();
    await producer.goto(url);
    await until(producer, () => window.orraNotes.all().length === 1);
    const [note] = await producer.evaluate(() => window.orraNotes.all());
    assert.equal(note.frame, held.frame);
    assert.ok(Math.abs(note.ppq - expectedPpq) < 1e-6, `ppq ${note.ppq} for ${expectedPpq}`);
    assert.equal(note.bar, bar);
    assert.equal(Math.floor(note.beat), beat);
    const item = await producer.$eval('#notes-list li', (element) => ({ text: element.textContent, images: element.querySelectorAll('img').length }));
    assert.equal(item.images, 0, 'the note is text, never markup');
    assert.ok(item.text.includes('The <img src=x onerror=alert(1)> vocal is too loud'), item.text);
    assert.ok(item.text.includes(`bar ${bar} beat ${beat}`), item.text);

    // The MIDI export, read back: one marker, at the note's tick.
    const bytes = await producer.evaluate(() => Array.from(window.orraNotes.midi()));
    const midi = parseMidi(Uint8Array.from(bytes));
    assert.equal(midi.header.ticksPerBeat, 480);
    let tick = 0;
    const markers = [];
    let tempo = null;
    for (const event of midi.tracks[0]) {
      tick += event.deltaTime;
      if (event.type === 'marker') markers.push({ tick, text: event.text });
      if (event.type === 'setTempo' && tempo === null) tempo = event.microsecondsPerBeat;
    }
    assert.equal(tempo, 500000, '120 bpm');
    // At the tick of the ppq the relay stamped (checked against the heard frame
    // above): a frame that falls on half a tick rounds by that ppq's last bit.
    assert.deepEqual(markers.map((m) => m.tick), [Math.round(note.ppq * 480)]);
    assert.ok(Math.abs(markers[0].tick - expectedPpq * 480) <= 0.5 + 1e-6, `tick ${markers[0].tick} for ppq ${expectedPpq}`);
    assert.match(markers[0].text, /vocal is too loud$/);

    const csv = await producer.evaluate(() => window.orraNotes.csv());
    assert.match(csv.split('\r\n')[1], new RegExp(`^${bar},`));
    assert.deepEqual(pageErrors, []);
  });
}
