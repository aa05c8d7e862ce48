// SPDX-License-Identifier: AGPL-3.0-or-later
// Three relay nodes joined through a three-server NATS cluster, all real
// processes on loopback, driven from outside as sources and listeners would:
// UDP packets in, WebSocket listeners out, metrics from the admin ports.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { stop, stopAll, waitForLine } from '../../scripts/lib/processes.mjs';
import {
  closeAll, metricValue, metrics, openListener, openSource, sequenceOf, sleep, startLoadBalancer, startNatsCluster, startRelayNode, waitFor,
} from '../../scripts/lib/cluster-rig.mjs';

const ownerTimeoutMs = 1000;
// Listeners' queues hold 5 s instead of 0.5 s: these tests are about what the
// cluster delivers, and under a sanitizer three relays and three NATS servers
// on two cores can starve a node's loop for longer than half a second, after
// which the drop-oldest policy (tested on its own in the relay's suite) rightly drops.
const nodeArgs = ['--owner-timeout-ms', String(ownerTimeoutMs), '--threads', '2', '--trusted-proxy', '127.0.0.1',
  '--listener-queue', '960'];
// Gaps are timing: bounded in the plain build, printed under a sanitizer.
const sanitized = /build-(asan|tsan)/.test(process.env.ORRA_BUILD_DIR ?? '');

const takeOf = (packet) => Math.round(packet.readFloatLE(packet.indexOf(0, 18) + 1 + 28) * 16);
// Sequences a listener should have had and did not, as "from-to" ranges.
function missing(packets) {
  const ranges = [];
  const sequences = packets.map(sequenceOf);
  for (let i = 1; i < sequences.length; i++) {
    if (sequences[i] !== sequences[i - 1] + 1) ranges.push(`${sequences[i - 1] + 1}-${sequences[i] - 1}`);
  }
  return ranges;
}
const longestGapMs = (arrivals) => arrivals.slice(1).reduce((worst, at, i) => Math.max(worst, at - arrivals[i]), 0);
const total = async (nodes, name) => (await Promise.all(nodes.map(async (n) => metricValue(await metrics(n.adminPort), name))))
  .reduce((a, b) => a + b, 0);

let nats;
let nodes;

before(async () => {
  nats = await startNatsCluster();
  nodes = [];
  for (let i = 0; i < 3; i++) nodes.push(await startRelayNode(nats.urls, nodeArgs));
});

after(async () => {
  closeAll();
  await stopAll();
  await nats?.stop();
});

test('a room fed into node A reaches listeners on B and C byte for byte, in order', async () => {
  const [a, b, c] = nodes;
  const listeners = [await openListener(a.httpPort, 'fanout'), await openListener(b.httpPort, 'fanout'),
    await openListener(c.httpPort, 'fanout')];
  await waitFor(async () => await total([b, c], 'orra_relay_cluster_subscriptions') === 2, 'B and C to subscribe');

  const source = await openSource();
  // About the pace of a 48 kHz stream: a room takes no more than twice that.
  for (let sequence = 0; sequence < 300; sequence++) {
    source.send(a.udpPort, 'fanout', sequence);
    if (sequence % 10 === 9) await sleep(50);
  }
  await waitFor(() => listeners.every((l) => l.packets.length >= 300), 'every packet at every listener', 10000);

  for (const listener of listeners) {
    assert.equal(listener.packets.length, 300);
    listener.packets.forEach((packet, i) => assert.ok(packet.equals(source.sent[i]), `packet ${i}`));
  }
  const atA = await metrics(a.adminPort);
  assert.equal(metricValue(atA, 'orra_relay_cluster_publishes_total'), 300);
  source.close();
  for (const l of listeners) l.ws.close();
});

test('a room has one owner across the nodes: another address is refused through the lease, the owner\'s address from a new port on another node takes it', async () => {
  const [a, b, c] = nodes;
  const listener = await openListener(c.httpPort, 'owned');
  const first = await openSource('127.0.0.1');
  const squatter = await openSource('127.0.0.2');
  first.stream(a.udpPort, 'owned', { take: 1 });
  await waitFor(() => listener.packets.length >= 20, 'the first source at C');
  const refusedBefore = metricValue(await metrics(b.adminPort), 'orra_relay_cluster_ownership_refusals_total');
  squatter.stream(b.udpPort, 'owned', { take: 2 });
  await sleep(500);
  assert.ok(metricValue(await metrics(b.adminPort), 'orra_relay_cluster_ownership_refusals_total') > refusedBefore + 50);

  // The owner falls silent. Its node keeps the claim for the room's lease,
  // so well past the owner timeout the other address is still refused.
  first.stopStream();
  await sleep(4 * ownerTimeoutMs);
  assert.ok(listener.packets.every((p) => takeOf(p) === 1), 'only the owner is heard, streaming or silent');

  // The owner's plug-in restarts on a new port, which reaches node B: its
  // address takes the room back there, and the squatter stays out.
  const restarted = await openSource('127.0.0.1');
  restarted.stream(b.udpPort, 'owned', { take: 3 });
  await waitFor(() => listener.packets.some((p) => takeOf(p) === 3), 'the restarted source at C', 10000);
  await sleep(500);
  const since = listener.packets.slice(listener.packets.findIndex((p) => takeOf(p) === 3));
  assert.ok(since.every((p) => takeOf(p) === 3), 'only the owner, back through B, is heard');
  for (const source of [first, squatter, restarted]) source.close();
  listener.ws.close();
});

test('two nodes given the same name are told apart: each feeds only its own rooms, and says what is wrong', async () => {
  const twins = [await startRelayNode(nats.urls, [...nodeArgs, '--node-name', 'twin']),
    await startRelayNode(nats.urls, [...nodeArgs, '--node-name', 'twin'])];
  const warned = waitForLine(twins[1].child, /another node runs under this node's name \(twin\), and holds room twinned/, 'the warning', 10000);
  const listener = await openListener(nodes[2].httpPort, 'twinned');
  const first = await openSource('127.0.0.1');
  const second = await openSource('127.0.0.2');

  first.stream(twins[0].udpPort, 'twinned', { take: 1 });
  await waitFor(() => listener.packets.length >= 20, 'the first twin\'s source at C');
  second.stream(twins[1].udpPort, 'twinned', { take: 2 });
  await warned;
  await sleep(500);
  assert.ok(metricValue(await metrics(twins[1].adminPort), 'orra_relay_cluster_ownership_refusals_total') > 50);
  assert.ok(listener.packets.every((p) => takeOf(p) === 1), 'only the room\'s first source is heard');
  first.close();
  second.close();
  listener.ws.close();
  await Promise.all(twins.map((twin) => stop(twin.child)));
});

// A full node makes a quiet owner's room give way to a new stream; the
// room's code stays its owner's through the lease across the cluster, so
// another address cannot take it through another node meanwhile.
test('a room that made way on a full node stays its owner\'s through the lease at every node', async () => {
  const [, b] = nodes;
  const full = await startRelayNode(nats.urls, [...nodeArgs, '--max-rooms', '1', '--max-network-share', '1']);
  const listener = await openListener(b.httpPort, 'leased');
  await sleep(300); // B subscribes
  const owner = await openSource('127.0.0.5');
  owner.stream(full.udpPort, 'leased', { take: 1 });
  await waitFor(() => listener.packets.length >= 20, 'the owner at B');
  owner.stopStream();
  await sleep(2 * ownerTimeoutMs);

  // One packet of a new code at the full node: the quiet room makes way.
  const newcomer = await openSource('127.0.0.6');
  newcomer.stream(full.udpPort, 'newcomer', { take: 2 });
  await waitFor(async () => metricValue(await metrics(full.adminPort), 'orra_relay_rooms_evicted_total{reason="silent"}') >= 1,
    'the quiet room to make way');
  await sleep(3 * ownerTimeoutMs); // well past the owner timeout, well inside the lease

  const squatter = await openSource('127.0.0.7');
  const refusedBefore = metricValue(await metrics(b.adminPort), 'orra_relay_cluster_ownership_refusals_total');
  squatter.stream(b.udpPort, 'leased', { take: 3 });
  await sleep(1500);
  assert.ok(metricValue(await metrics(b.adminPort), 'orra_relay_cluster_ownership_refusals_total') > refusedBefore + 50,
    'the other address refused at B');
  assert.ok(listener.packets.every((p) => takeOf(p) === 1), 'only the owner was ever heard in its room');
  for (const source of [owner, newcomer, squatter]) source.close();
  listener.ws.close();
  await stop(full.child);
});

// A neighbour behind the owner's NAT (the same address, another port) must
// not take a room through another node while its owner streams. The owner's
// node says when its source last sent only at each refresh of the claim (a
// third of the owner timeout, 333 ms here, past a grace of 200 ms), so the
// grace counts from the latest the source may have sent.
test('a room streaming through one node is not taken at another by its owner\'s address from another port', async () => {
  const args = [...nodeArgs, '--owner-grace-ms', '200'];
  const [home, away] = [await startRelayNode(nats.urls, args), await startRelayNode(nats.urls, args)];
  const listener = await openListener(nodes[2].httpPort, 'natted');
  await sleep(300);
  const owner = await openSource('127.0.0.8');
  const neighbour = await openSource('127.0.0.8');
  owner.stream(home.udpPort, 'natted', { take: 1 });
  await waitFor(() => listener.packets.length >= 20, 'the owner at C');
  neighbour.stream(away.udpPort, 'natted', { take: 2 });
  await sleep(4000); // a dozen refreshes of the owner's claim
  assert.ok(listener.packets.every((p) => takeOf(p) === 1), 'only the owner was heard');
  assert.ok(metricValue(await metrics(away.adminPort), 'orra_relay_cluster_ownership_refusals_total') > 300, 'the neighbour refused');
  for (const source of [owner, neighbour]) source.close();
  listener.ws.close();
  await Promise.all([home, away].map((node) => stop(node.child)));
});

test('two sources racing for new rooms on two nodes end with exactly one owner each', async () => {
  const [a, b, c] = nodes;
  const rooms = Array.from({ length: 8 }, (_, i) => `race-${i}`);
  const listeners = await Promise.all(rooms.map((room) => openListener(c.httpPort, room)));
  const ownedBefore = await total([a, b], 'orra_relay_cluster_rooms_owned');
  const left = await openSource('127.0.0.3');
  const right = await openSource('127.0.0.4');
  for (let sequence = 0; sequence < 60; sequence++) {
    for (const room of rooms) {
      left.send(a.udpPort, room, sequence, 3);
      right.send(b.udpPort, room, sequence, 4);
    }
    await sleep(4);
  }
  assert.equal(await total([a, b], 'orra_relay_cluster_rooms_owned') - ownedBefore, rooms.length);
  await waitFor(() => listeners.every((l) => l.packets.length >= 50), 'every room at C');
  for (const listener of listeners) {
    const takes = new Set(listener.packets.map(takeOf));
    assert.equal(takes.size, 1, 'one source per room');
  }
  left.close();
  right.close();
  for (const l of listeners) l.ws.close();
});

test('listeners behind HAProxy reach any node over WebSocket', async () => {
  const balancer = await startLoadBalancer(nodes.map((n) => n.httpPort));
  try {
    const listeners = [];
    for (let i = 0; i < 6; i++) listeners.push(await openListener(balancer.port, 'balanced'));
    const perNode = await Promise.all(nodes.map(async (n) => metricValue(await metrics(n.adminPort), 'orra_relay_listeners')));
    assert.ok(perNode.filter((count) => count > 0).length >= 2, `listeners spread over the nodes: ${perNode}`);

    const source = await openSource();
    for (let sequence = 0; sequence < 50; sequence++) {
      source.send(nodes[0].udpPort, 'balanced', sequence);
      if (sequence % 10 === 9) await sleep(5);
    }
    await waitFor(() => listeners.every((l) => l.packets.length >= 50), 'the stream through the balancer');
    for (const l of listeners) l.packets.forEach((p, i) => assert.ok(p.equals(source.sent[i])));
    source.close();
    for (const l of listeners) l.ws.close();
  } finally {
    await balancer.stop();
  }
});

test('one NATS server of three killed mid-stream: listeners keep receiving', async () => {
  const [a, b, c] = nodes;
  const listeners = [await openListener(b.httpPort, 'survive'), await openListener(c.httpPort, 'survive')];
  const source = await openSource();
  source.stream(a.udpPort, 'survive');
  await waitFor(() => listeners.every((l) => l.packets.length >= 200), 'the stream before the fault');

  await nats.kill(0);
  const killedAt = performance.now();
  const countAtKill = listeners.map((l) => l.packets.length);
  await sleep(3000);
  source.stopStream();
  await sleep(300);

  for (const [i, listener] of listeners.entries()) {
    const after = listener.arrivals.filter((t) => t > killedAt).length;
    const sequences = listener.packets.map(sequenceOf);
    const lost = sequences.at(-1) - sequences[0] + 1 - sequences.length;
    console.log(`listener on ${i === 0 ? 'B' : 'C'}: longest gap ${longestGapMs(listener.arrivals).toFixed(0)} ms, `
      + `${lost} packets lost of ${sequences.length + lost}, ${after} received after the kill`);
    assert.ok(listener.packets.length - countAtKill[i] > 400, 'still receiving after the kill');
  }
  source.close();
  for (const l of listeners) l.ws.close();
});

test('node B killed: listeners on C are unaffected', async () => {
  const [a, b, c] = nodes;
  const onB = await openListener(b.httpPort, 'crash');
  const onC = await openListener(c.httpPort, 'crash');
  const source = await openSource();
  source.stream(a.udpPort, 'crash');
  await waitFor(() => onC.packets.length >= 100 && onB.packets.length >= 100, 'the stream at B and C');
  await stop(b.child, 'SIGKILL');
  await sleep(1500);
  source.stopStream();
  await sleep(200);

  // Where packets went missing, if any did: A's ingest, the cluster hop or C's listener.
  const counters = /^orra_relay_(sequence_gaps|packets_forwarded|cluster_publishes|cluster_received|listener_queue_drops)_total /;
  const figures = async (node) => (await metrics(node.adminPort)).split('\n').filter((l) => counters.test(l)).join(', ');
  const lost = missing(onC.packets);
  const gapMs = longestGapMs(onC.arrivals);
  console.log(`listener on C: longest gap ${gapMs.toFixed(0)} ms`);
  assert.deepEqual(lost, [], `C lost packets (longest gap ${gapMs.toFixed(0)} ms); A: ${await figures(a)}; C: ${await figures(c)}`);
  if (!sanitized) assert.ok(gapMs < 250, `C's longest gap ${gapMs} ms`);
  await waitFor(() => onB.closed, 'B\'s listener to see its node gone', 5000);
  source.close();
  onC.ws.close();
});

test('node A cut off from NATS keeps its own room alive, then reconnects and resubscribes', async () => {
  const [a, , c] = nodes;
  const local = await openListener(a.httpPort, 'island');
  const source = await openSource();
  source.stream(a.udpPort, 'island');
  await waitFor(() => local.packets.length >= 100, 'the local stream');

  await nats.kill(1);
  await nats.kill(2);
  await waitFor(async () => metricValue(await metrics(a.adminPort), 'orra_relay_cluster_connected') === 0, 'A to notice');
  // A load balancer stops sending new listeners to A; A's own port still answers.
  const publicHealth = await fetch(`http://127.0.0.1:${a.httpPort}/healthz`);
  assert.equal(publicHealth.status, 503);
  assert.match(await publicHealth.text(), /cluster: disconnected/);
  assert.equal((await fetch(`http://127.0.0.1:${a.adminPort}/healthz`)).status, 200);
  const countAtLoss = local.packets.length;
  await sleep(1500);
  assert.deepEqual(missing(local.packets), [], 'the local listener lost nothing');
  assert.ok(local.packets.length - countAtLoss > 200);

  // NATS comes back (one server, an empty store): A reconnects, the bucket is
  // made again, and C, subscribed again, hears the room.
  await nats.restart(1);
  const remote = await openListener(c.httpPort, 'island');
  await waitFor(async () => metricValue(await metrics(a.adminPort), 'orra_relay_cluster_connected') === 1, 'A to reconnect');
  assert.equal((await fetch(`http://127.0.0.1:${a.httpPort}/healthz`)).status, 200);
  await waitFor(() => remote.packets.length >= 50, 'the room at C after NATS came back', 15000);
  source.close();
  local.ws.close();
  remote.ws.close();
});
