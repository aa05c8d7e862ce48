// SPDX-License-Identifier: AGPL-3.0-or-later
// The listener tiers at the relay, on loopback with the engine streaming
// (orra-quelto-stream): bytes each listener is sent per second on each tier,
// measured at the relay (/metrics), as a ratio to the original; and the
// relay's CPU for one room encoded to both Opus tiers against the same
// room's original fanned out to 100 listeners, in the same run (from
// /proc/<pid>/stat).
// Usage: node --experimental-websocket bench/relay-tiers.mjs [seconds per phase]
import { readFileSync } from 'node:fs';
import { startRelay, startStream, stopAll } from '../tests/e2e/harness.mjs';

const seconds = Number(process.argv[2] ?? 20);
const TIERS = ['original', 'high', 'low'];
const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });
const ticksPerSecond = 100; // USER_HZ on Linux

function cpuSeconds(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / ticksPerSecond; // utime, stime
}

async function metrics(relay) {
  const text = await (await fetch(`http://127.0.0.1:${relay.adminPort}/metrics`)).text();
  const value = (name) => Number(text.match(new RegExp(`^${name.replace(/[{}"]/g, '\\$&')} (\\S+)$`, 'm'))?.[1] ?? 0);
  return { value };
}

async function listeners(relay, room, tier, count) {
  const sockets = [];
  for (let i = 0; i < count; i++) {
    const socket = new WebSocket(`ws://127.0.0.1:${relay.httpPort}/quelto/${room}/ws?tier=${tier}`);
    socket.binaryType = 'arraybuffer';
    socket.onmessage = () => {};
    await new Promise((resolve, reject) => { socket.onopen = resolve; socket.onerror = reject; });
    sockets.push(socket);
  }
  return sockets;
}

// Runs a phase: the given listeners for the given time; returns per-tier
// bytes per listener per second and the relay's CPU share of one core.
async function phase(signal, plan) {
  // Every listener comes from 127.0.0.1.
  const relay = await startRelay(0, 0, undefined, ['--max-listeners-per-address', '1000', '--max-connections-per-address', '1000', '--join-burst', '1000', '--max-network-share', '1']);
  const room = 'tiers';
  await startStream({ room, udpPort: relay.udpPort, ...signal });
  const sockets = [];
  for (const [tier, count] of plan) sockets.push(...await listeners(relay, room, tier, count));
  await sleep(1000); // encoders started, queues settled
  const before = await metrics(relay);
  const cpuBefore = cpuSeconds(relay.child.pid);
  const started = performance.now();
  await sleep(seconds * 1000);
  const elapsed = (performance.now() - started) / 1000;
  const cpu = (cpuSeconds(relay.child.pid) - cpuBefore) / elapsed;
  const after = await metrics(relay);
  const perListener = {};
  for (const [tier, count] of plan) {
    const name = `orra_relay_tier_bytes_sent_total{tier="${tier}"}`;
    perListener[tier] = (after.value(name) - before.value(name)) / count / elapsed;
  }
  const encoderSeconds = after.value('orra_relay_room_encoder_seconds_total{room="tiers"}') - before.value('orra_relay_room_encoder_seconds_total{room="tiers"}');
  for (const socket of sockets) socket.close();
  await stopAll();
  return { perListener, cpu, encoderShare: encoderSeconds / elapsed };
}

const kb = (bytes) => `${(bytes / 1000).toFixed(1)} kB/s (${((bytes * 8) / 1000).toFixed(0)} kb/s)`;
console.log(`listener tiers at the relay, loopback, 48 kHz, ${seconds} s per phase`);
for (const [name, signal] of [['the demo tune', { demo: true }], ['a 440 Hz tone', {}]]) {
  const { perListener } = await phase(signal, TIERS.map((tier) => [tier, 1]));
  console.log(`bytes sent per listener per second, ${name}:`);
  for (const tier of TIERS) {
    const ratio = perListener.original / perListener[tier];
    console.log(`  ${tier.padEnd(8)} ${kb(perListener[tier]).padEnd(26)} ${tier === 'original' ? '' : `${ratio.toFixed(1)}x less than the original`}`);
  }
}

const fanout = await phase({ demo: true }, [['original', 100]]);
const encode = await phase({ demo: true }, [['high', 1], ['low', 1]]);
const idle = await phase({ demo: true }, []);
console.log('relay CPU, one room, the demo tune (share of one core):');
console.log(`  streaming, no listener:                     ${(100 * idle.cpu).toFixed(1)}%`);
console.log(`  original to 100 listeners:                  ${(100 * fanout.cpu).toFixed(1)}%`);
console.log(`  both Opus tiers encoded, one listener each: ${(100 * encode.cpu).toFixed(1)}% (encoders ${(100 * encode.encoderShare).toFixed(1)}% of it), `
  + `${(encode.cpu / fanout.cpu).toFixed(2)}x the fan-out`);
