// SPDX-License-Identifier: AGPL-3.0-or-later
// The cluster's costs, measured on loopback with real processes: three NATS
// servers (JetStream), relay nodes A and B joined to them, and a relay S
// running alone as the baseline, all in the same run.
//   - the hop: a packet's latency from the source to a listener on A (where
//     it entered), on B (through NATS) and on S (alone); median and p99;
//   - CPU per node for one room: A (ingest and publish) and B (subscribed)
//     against S doing the same for its one listener;
//   - where tiers are encoded: B's CPU with its listener on the original and
//     on the Opus tiers, against the backbone bytes a room costs per node;
//   - then, on one NATS server of its own, how many node subscriptions it
//     feeds one room in real time (build/bench/orra_nats_fanout_bench).
// usage: node --experimental-websocket bench/relay-cluster.mjs [SECONDS]
import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { buildDir, startRelay, stopAll } from '../scripts/lib/processes.mjs';
import {
  openListener, openSource, sequenceOf, sleep, startNatsCluster, startRelayNode, waitFor,
} from '../scripts/lib/cluster-rig.mjs';

const seconds = Number(process.argv[2] ?? 10);
const packetMs = 256000 / 48000;

const cpuSeconds = (pid) => {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100; // utime + stime, in ticks of 10 ms
};

const percentile = (values, q) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
};

// Arrival minus send time of every packet a listener got.
function lags(listener, source) {
  return listener.packets.map((packet, i) => listener.arrivals[i] - source.sentAt[sequenceOf(packet)]);
}

async function measure(room, nodes, listenAt, { tier = null } = {}) {
  const source = await openSource();
  const listeners = [];
  for (const node of listenAt) {
    listeners.push(await openListener(node.httpPort, room, { query: tier ? `?tier=${tier}` : '' }));
  }
  await sleep(300); // subscriptions in place
  const before = nodes.map((n) => cpuSeconds(n.child.pid));
  const started = performance.now();
  source.stream(nodes[0].udpPort, room);
  await sleep(seconds * 1000);
  source.stopStream();
  const elapsed = (performance.now() - started) / 1000;
  const cpu = nodes.map((n, i) => (100 * (cpuSeconds(n.child.pid) - before[i])) / elapsed);
  await sleep(200);
  for (const l of listeners) l.ws.close();
  source.close();
  return { source, listeners, cpu };
}

const nats = await startNatsCluster();
try {
  const a = await startRelayNode(nats.urls, ['--threads', '1']);
  const b = await startRelayNode(nats.urls, ['--threads', '1']);
  const alone = await startRelay(0, 0, undefined, ['--threads', '1']);

  console.log(`relay cluster on loopback: one 48 kHz room, ${seconds} s per measurement (this machine: 2 cores)`);

  // The hop, and each node's CPU, in one run: the room enters A; listeners on A and B.
  const clustered = await measure('hop', [a, b], [a, b]);
  // The baseline: the same room into a relay alone, one listener.
  const baseline = await measure('hop', [alone], [alone]);

  const row = (name, values) => {
    const median = percentile(values, 0.5);
    const p99 = percentile(values, 0.99);
    console.log(`  ${name.padEnd(34)} median ${median.toFixed(2).padStart(6)} ms, p99 ${p99.toFixed(2).padStart(6)} ms (${values.length} packets)`);
    return { median, p99 };
  };
  console.log('packet latency, source to listener:');
  const base = row('relay alone (baseline)', lags(baseline.listeners[0], baseline.source));
  const onA = row('node A, where the room enters', lags(clustered.listeners[0], clustered.source));
  const onB = row('node B, through NATS', lags(clustered.listeners[1], clustered.source));
  console.log(`  the hop through NATS adds ${(onB.median - onA.median).toFixed(2)} ms at the median, `
    + `${(onB.p99 - onA.p99).toFixed(2)} ms at p99; node A against the relay alone: `
    + `${(onA.median / base.median).toFixed(2)}x the median`);

  console.log('relay CPU, one room, one listener per node (% of one core):');
  console.log(`  relay alone ${baseline.cpu[0].toFixed(2)}%; node A (ingest, publish, its listener) ${clustered.cpu[0].toFixed(2)}% `
    + `= ${(clustered.cpu[0] / baseline.cpu[0]).toFixed(2)}x; node B (subscribed, its listener) ${clustered.cpu[1].toFixed(2)}% `
    + `= ${(clustered.cpu[1] / baseline.cpu[0]).toFixed(2)}x`);

  // Where tiers are encoded: B encodes for its own listeners from the original packets.
  const original = await measure('tiers', [a, b], [b]);
  const high = await measure('tiers-high', [a, b], [b], { tier: 'high' });
  const both = await measure('tiers-both', [a, b], [b, b], { tier: 'high' });
  console.log('node B encoding the Opus tiers for its listeners (% of one core):');
  console.log(`  listener on the original ${original.cpu[1].toFixed(2)}%, on high ${high.cpu[1].toFixed(2)}% `
    + `(+${(high.cpu[1] - original.cpu[1]).toFixed(2)} for one encoder), two on high ${both.cpu[1].toFixed(2)}%`);
  console.log(`  backbone per subscribed node and room: the original ${(2102 * 187.5 / 1000).toFixed(1)} kB/s; `
    + 'high alone would be 32.1 kB/s, low 12.1 kB/s (bench/relay-tiers.mjs)');
} finally {
  await stopAll();
  await nats.stop();
}

const single = await startNatsCluster({ count: 1 });
try {
  console.log();
  const bench = spawnSync(resolve(buildDir, 'bench/orra_nats_fanout_bench'),
    [single.urls[0], String(single.servers[0].pid), String(Math.min(seconds, 5))], { stdio: 'inherit' });
  if (bench.status !== 0) process.exitCode = 1;
} finally {
  await single.stop();
}
