// SPDX-License-Identifier: AGPL-3.0-or-later
// The cluster as a client of the NATS servers that is not a relay would try
// it: publishing audio into a room, claiming a room in the ownership bucket,
// and a server that offers no TLS to a node told to use it.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer, connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { launch, stop, stopAll, waitForLine } from '../../scripts/lib/processes.mjs';
import {
  closeAll, makePacket, metricValue, metrics, openListener, openSource, sequenceOf, sleep, startNatsCluster, startRelayNode, waitFor,
} from '../../scripts/lib/cluster-rig.mjs';

const scratch = mkdtempSync(join(tmpdir(), 'orra-cluster-security-'));
const secretFile = join(scratch, 'cluster-secret');
writeFileSync(secretFile, 'a secret the nodes share\n', { mode: 0o600 });
const nodeArgs = ['--cluster-secret-file', secretFile, '--owner-timeout-ms', '1000'];
const sanitized = /build-(asan|tsan)/.test(process.env.ORRA_BUILD_DIR ?? '');
let nats;
let nodes;

before(async () => {
  nats = await startNatsCluster();
  nodes = [await startRelayNode(nats.urls, nodeArgs), await startRelayNode(nats.urls, nodeArgs)];
});

after(async () => {
  closeAll();
  await stopAll();
  await nats?.stop();
  rmSync(scratch, { recursive: true, force: true });
});

// A bare NATS client: publishes what it is given, then waits for the server's PONG.
async function publishRaw(natsUrl, messages) {
  const { hostname, port } = new URL(natsUrl);
  const socket = connect(Number(port), hostname);
  let received = '';
  socket.on('data', (chunk) => { received += chunk.toString('latin1'); });
  await waitFor(() => received.includes('INFO'), 'the NATS server to greet', 5000);
  socket.write('CONNECT {"verbose":false,"pedantic":false,"headers":true}\r\n');
  for (const [subject, payload] of messages) {
    socket.write(`PUB ${subject} ${payload.length}\r\n`);
    socket.write(Buffer.concat([payload, Buffer.from('\r\n')]));
  }
  socket.write('PING\r\n');
  await waitFor(() => received.includes('PONG'), 'the NATS server to take the messages', 5000);
  socket.destroy();
}

// A bare NATS client that records what is published on a subject, headers
// and all, as it arrives (HMSG frames), and can publish such a frame again.
async function natsRecorder(natsUrl, subject) {
  const { hostname, port } = new URL(natsUrl);
  const socket = connect(Number(port), hostname);
  let buffer = Buffer.alloc(0);
  const frames = [];
  let ponged = false;
  socket.on('data', (chunk) => {
    buffer = Buffer.concat([buffer, chunk]);
    for (;;) {
      const lineEnd = buffer.indexOf('\r\n');
      if (lineEnd < 0) return;
      const line = buffer.subarray(0, lineEnd).toString('latin1');
      const message = /^HMSG \S+ \S+ (\d+) (\d+)$/.exec(line);
      if (!message) {
        ponged ||= line === 'PONG';
        buffer = buffer.subarray(lineEnd + 2);
        continue;
      }
      const [headerBytes, totalBytes] = [Number(message[1]), Number(message[2])];
      if (buffer.length < lineEnd + 2 + totalBytes + 2) return;
      const body = buffer.subarray(lineEnd + 2, lineEnd + 2 + totalBytes);
      frames.push({ headerBytes, body: Buffer.from(body) });
      buffer = buffer.subarray(lineEnd + 2 + totalBytes + 2);
    }
  });
  await new Promise((resolve) => socket.once('data', resolve)); // INFO
  socket.write(`CONNECT {"verbose":false,"pedantic":false,"headers":true}\r\nSUB ${subject} 1\r\nPING\r\n`);
  await waitFor(() => ponged, 'the recorder to subscribe', 5000);
  return {
    frames,
    replay(frame) {
      socket.write(`HPUB ${subject} ${frame.headerBytes} ${frame.body.length}\r\n`);
      socket.write(Buffer.concat([frame.body, Buffer.from('\r\n')]));
    },
    close() { socket.destroy(); },
  };
}

const signatureFailures = async (node) => metricValue(await metrics(node.adminPort), 'orra_relay_cluster_signature_failures_total');

test('signed packets cross the cluster; packets published by anyone else reach no listener', async () => {
  const [a, b] = nodes;
  const listener = await openListener(b.httpPort, 'signed');
  await waitFor(async () => metricValue(await metrics(b.adminPort), 'orra_relay_cluster_subscriptions') === 1, 'B to subscribe');

  const source = await openSource();
  for (let sequence = 0; sequence < 20; sequence++) {
    source.send(a.udpPort, 'signed', sequence);
    await sleep(5);
  }
  await waitFor(() => listener.packets.length === 20, 'the signed packets at B');

  // Straight into NATS: a packet that would play (the next sequence, another take).
  await publishRaw(nats.urls[0], [['orra-quelto.room.signed', makePacket('signed', 20, 7)]]);
  await waitFor(async () => await signatureFailures(b) >= 1, 'B to refuse the unsigned packet');
  await sleep(200);
  assert.equal(listener.packets.length, 20, 'nothing unsigned reached the listener');
  assert.deepEqual(listener.packets.map(sequenceOf), [...Array(20).keys()]);
});

// Recorded from NATS: a packet from late in a stream, signed. Played back
// once the stream has restarted, it would jump the room ahead and have the
// real packets dropped as late. It is refused: each signed packet is taken once.
test('a signed packet recorded from NATS and played back later reaches no listener', async () => {
  const [a, b] = nodes;
  const listener = await openListener(b.httpPort, 'recorded');
  await waitFor(async () => (await metrics(b.adminPort)).includes('orra_relay_cluster_subscriptions'), 'B to subscribe');
  await sleep(200);
  const recorder = await natsRecorder(nats.urls[0], 'orra-quelto.room.recorded');
  const source = await openSource();
  const sendRange = async (from, to, take) => {
    for (let sequence = from; sequence < to; sequence++) {
      source.send(a.udpPort, 'recorded', sequence, take);
      await sleep(5);
    }
  };
  await sendRange(0, 20, 0);
  await waitFor(() => listener.packets.length === 20 && recorder.frames.length === 20, 'the first take at B and in the recording');

  await sendRange(0, 5, 1); // the source restarts
  await waitFor(() => listener.packets.length === 25, 'the restart at B');
  recorder.replay(recorder.frames.at(-1)); // sequence 19 of the first take
  await waitFor(async () => metricValue(await metrics(b.adminPort), 'orra_relay_cluster_replays_dropped_total') >= 1, 'B to refuse the replay');
  await sendRange(5, 15, 1);
  await waitFor(() => listener.packets.length === 35, 'the rest of the restarted stream', 5000);
  recorder.close();
  assert.deepEqual(listener.packets.slice(20).map(sequenceOf), [...Array(15).keys()], 'the restarted stream, whole');
});

test('a claim written into the ownership bucket by anyone else holds no room', async () => {
  const [a] = nodes;
  await publishRaw(nats.urls[0], [['$KV.orra-quelto-rooms.taken', Buffer.from('intruder-node')]]);
  const listener = await openListener(a.httpPort, 'taken');
  const source = await openSource();
  for (let sequence = 0; sequence < 20; sequence++) {
    source.send(a.udpPort, 'taken', sequence);
    await sleep(5);
  }
  await waitFor(() => listener.packets.length === 20, 'the room\'s own source to be heard on its node');
  assert.ok(await signatureFailures(a) >= 1, 'the forged claim was seen and written over');
});

test('a burst of new codes from one network cannot fill a node\'s claims and lock new rooms out', async () => {
  const node = await startRelayNode(nats.urls, [...nodeArgs, '--max-rooms', '40']);
  const listener = await openListener(node.httpPort, 'real');
  const attacker = await openSource('127.0.0.1');
  for (let code = 0; code < 120; code++) attacker.send(node.udpPort, `burst-${code}`, 0);

  // At once, from another network: every packet of the real stream is heard.
  const producer = await openSource('127.0.1.1');
  for (let sequence = 0; sequence < 30; sequence++) {
    producer.send(node.udpPort, 'real', sequence);
    await sleep(5);
  }
  await waitFor(() => listener.packets.length === 30, 'the real stream\'s 30 packets', 5000);
  const figures = await metrics(node.adminPort);
  const refused = metricValue(figures, 'orra_relay_packets_dropped_total{reason="sender_room_limit"}');
  console.log(`burst: ${refused} of 120 codes refused at the sender's limit; the real stream heard whole`);
  assert.ok(refused >= 120 - 16, 'one network asks for at most its rooms\' worth of claims');
});

test('a tls:// server that offers no TLS never sees the credentials', async () => {
  let heard = '';
  let connections = 0;
  const fake = createServer((socket) => {
    connections++;
    socket.on('error', () => {}); // the node hangs up on it
    // As a plain NATS server answers what it cannot read (a TLS hello): an error, then it hangs up.
    socket.on('data', (chunk) => {
      heard += chunk.toString('latin1');
      socket.end("-ERR 'Unknown Protocol Operation'\r\n");
    });
    socket.write('INFO {"server_id":"fake","version":"2.9.0","proto":1,"max_payload":1048576,"headers":true}\r\n');
  });
  await new Promise((r) => fake.listen(0, '127.0.0.1', r));
  const url = `tls://relay:hunter2@127.0.0.1:${fake.address().port}`;
  const relay = launch(process.env.ORRA_BUILD_DIR ? join(process.env.ORRA_BUILD_DIR, 'relay/orra-quelto-relay') : join('build', 'relay/orra-quelto-relay'), [
    '--udp-address', '127.0.0.1', '--udp-port', '0', '--http-address', '127.0.0.1', '--http-port', '0', '--admin-port', '0',
    '--threads', '1', '--cluster', url]);
  await waitForLine(relay, /listening/, 'relay');
  await sleep(1500);
  await stop(relay);
  fake.close();
  assert.ok(connections >= 1, 'the node tried the server');
  assert.doesNotMatch(heard, /hunter2/, 'the password went out in the clear');
});

// A leaked cluster secret is changed on each node in turn with SIGHUP, no
// restart: a room fed on the first node changed keeps reaching listeners on
// the node changed after it, every packet, with no signature refused.
test('a cluster secret changed node by node on SIGHUP takes hold without a restart, losing no packet', async () => {
  const [a, b] = nodes;
  const listener = await openListener(b.httpPort, 'rekeyed');
  await sleep(300); // B subscribes
  const source = await openSource();
  source.stream(a.udpPort, 'rekeyed', { take: 1 });
  await waitFor(() => listener.packets.length >= 50, 'the room at B');
  const refusedBefore = await signatureFailures(a) + await signatureFailures(b);

  writeFileSync(secretFile, 'the secret the nodes change to\n', { mode: 0o600 });
  for (const node of [a, b]) {
    const changed = waitForLine(node.child, /cluster secret read again from .*: changed, signing with it now/, 'the node to change its secret');
    node.child.kill('SIGHUP');
    await changed;
    await sleep(1500); // the next node is changed a while later
  }
  source.stopStream();
  await sleep(500);

  assert.equal(await signatureFailures(a) + await signatureFailures(b), refusedBefore, 'no signature refused');
  // Whole in the plain build; under a sanitizer two relays and three NATS
  // servers on two cores may drop for reasons of their own, so there the
  // signatures are what is checked.
  const sequences = listener.packets.map(sequenceOf);
  if (!sanitized) assert.deepEqual(sequences, sequences.map((_, i) => sequences[0] + i), 'every packet, in order');
  assert.ok(sequences.length > 300, `${sequences.length} packets`);
  source.close();
  listener.ws.close();
});

// --allowed-senders holds across the cluster: a node that keeps to a list
// takes from other nodes only the packets they admitted by a list of their
// own (the mark is signed), and reads its list again on SIGHUP.
test('a node with --allowed-senders passes on no packet another node took from anywhere, and reads its list again on SIGHUP', async () => {
  const [open] = nodes;
  const configFile = join(scratch, 'listed.toml');
  writeFileSync(configFile, 'allowed-senders = ["198.51.100.0/24"]\n');
  const listed = await startRelayNode(nats.urls, [...nodeArgs, '--config', configFile]);
  const dropped = async (node, reason) => metricValue(await metrics(node.adminPort), `orra_relay_packets_dropped_total{reason="${reason}"}`);

  // Fed into the node without a list: its listeners hear it, the listed node's do not.
  const fromAnywhere = await openListener(listed.httpPort, 'unlisted');
  const atOpen = await openListener(open.httpPort, 'unlisted');
  await sleep(300); // the listed node subscribes
  const source = await openSource();
  source.stream(open.udpPort, 'unlisted');
  await waitFor(() => atOpen.packets.length >= 50, 'the room at the node without a list');
  await waitFor(async () => await dropped(listed, 'cluster_sender_not_allowed') >= 20, 'the listed node to refuse the relayed packets');
  assert.equal(fromAnywhere.packets.length, 0, 'the listed node passed on packets taken from anywhere');
  source.stopStream();

  // Its own list, read again: the loopback source is let in, and what it
  // admits by its list reaches the other node's listeners as well.
  const atListed = await openListener(listed.httpPort, 'listed');
  const relayed = await openListener(open.httpPort, 'listed');
  await sleep(300);
  writeFileSync(configFile, 'allowed-senders = ["198.51.100.0/24", "127.0.0.0/8"]\n');
  const reread = waitForLine(listed.child, /--allowed-senders in use now: 198\.51\.100\.0\/24,127\.0\.0\.0\/8/, 'the list read again');
  listed.child.kill('SIGHUP');
  await reread;
  source.stream(listed.udpPort, 'listed', { take: 2 });
  await waitFor(() => atListed.packets.length >= 50 && relayed.packets.length >= 50, 'the listed room at both nodes');
  source.close();
  await stop(listed.child);
});
