// SPDX-License-Identifier: AGPL-3.0-or-later
// A relay cluster on loopback: NATS servers clustered with JetStream (Debian's
// nats-server, a temporary store), relay nodes joined to them, and HAProxy
// (Debian's) in front of the nodes' public ports. Used by tests/cluster,
// bench/relay-cluster.mjs and scripts/cluster. Every port is a free one.
import { createSocket } from 'node:dgram';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer, connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { packetLength, splitPackets } from '../../web/packet.js';
import { launch, startRelay, stop, waitForLine } from './processes.mjs';

export function freePort() {
  return new Promise((resolvePort, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolvePort(port));
    });
  });
}

const bindFailure = /address already in use/i;

// A port freePort() returns is free when picked, not when a server binds it:
// another process on the machine may take it in between. start(ports) is
// tried again on new ports when it fails on a bind; it stops what it launched
// before it throws.
export async function onFreePorts(count, start, attempts = 5) {
  for (let attempt = 1; ; attempt++) {
    const ports = [];
    while (ports.length < count) {
      const port = await freePort();
      if (!ports.includes(port)) ports.push(port);
    }
    try {
      return await start(ports);
    } catch (error) {
      if (attempt >= attempts || !bindFailure.test(String(error?.message))) throw error;
    }
  }
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// count NATS servers routed to each other, each with JetStream in the scratch
// directory. kill(i) stops one as a crash would; stop() all and the scratch.
export async function startNatsCluster({ count = 3, dir = mkdtempSync(join(tmpdir(), 'orra-nats-')) } = {}) {
  const configs = Array.from({ length: count }, (_, i) => join(dir, `nats-${i}.conf`));
  const { servers, clientPorts } = await onFreePorts(2 * count, async (ports) => {
    const clientPorts = ports.slice(0, count);
    const routePorts = ports.slice(count);
    const routes = routePorts.map((port) => `nats-route://127.0.0.1:${port}`).join(', ');
    const servers = configs.map((config, i) => {
      writeFileSync(config, [
        `server_name: orra-nats-${i}`,
        `listen: 127.0.0.1:${clientPorts[i]}`,
        `jetstream { store_dir: "${join(dir, `js-${i}`)}", max_memory_store: 64MB, max_file_store: 64MB }`,
        `cluster { name: orra-quelto, listen: 127.0.0.1:${routePorts[i]}, routes: [${routes}] }`,
        '',
      ].join('\n'));
      return launch('nats-server', ['-c', config]);
    });
    const ready = await Promise.allSettled(servers.map((child, i) => waitForLine(child, /Server is ready/, `nats-server ${i}`)));
    const failed = ready.find((r) => r.status === 'rejected');
    if (!failed) return { servers, clientPorts };
    for (const child of servers) await stop(child);
    throw failed.reason;
  });
  const urls = clientPorts.map((port) => `nats://127.0.0.1:${port}`);
  return {
    urls,
    servers,
    kill: (i) => stop(servers[i], 'SIGKILL'),
    async restart(i) {
      servers[i] = launch('nats-server', ['-c', configs[i]]);
      await waitForLine(servers[i], /Server is ready/, `nats-server ${i}`);
    },
    async stop() {
      for (const child of servers) await stop(child);
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

export async function metrics(adminPort) {
  const response = await fetch(`http://127.0.0.1:${adminPort}/metrics`);
  return response.text();
}

export function metricValue(text, name) {
  const line = text.split('\n').find((l) => l.startsWith(`${name} `));
  return line ? Number(line.slice(name.length + 1)) : 0;
}

export async function waitFor(condition, what, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (await condition()) return;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

// A relay node joined to the cluster, once its ownership bucket answers.
export async function startRelayNode(natsUrls, extraArgs = [], binary = undefined) {
  const node = await startRelay(0, 0, binary, ['--cluster', natsUrls.join(','), ...extraArgs]);
  await waitFor(async () => metricValue(await metrics(node.adminPort), 'orra_relay_cluster_ownership_ready') === 1,
    'the relay node to reach the ownership bucket');
  return node;
}

// HAProxy in front of the nodes' public ports: least connections, health
// checks on /healthz, WebSocket upgrades passed through, and the client's
// address for the nodes (started with --trusted-proxy): in X-Forwarded-For,
// or with proxyProtocol ('v2', or 'v1' for the text form) in a PROXY header
// (the nodes add --proxy-protocol).
export async function startLoadBalancer(httpPorts, { port = 0, proxyProtocol = false,
  dir = mkdtempSync(join(tmpdir(), 'orra-haproxy-')) } = {}) {
  const config = join(dir, 'haproxy.cfg');
  const start = async ([chosen]) => {
    writeFileSync(config, loadBalancerConfig(chosen, httpPorts, { proxyProtocol }));
    const child = launch('haproxy', ['-f', config, '-db']);
    let output = '';
    child.stderr.on('data', (chunk) => { output += chunk; });
    child.stdout.on('data', (chunk) => { output += chunk; });
    // A port someone else holds answers too: HAProxy's own exit says it failed.
    await waitFor(() => new Promise((resolveUp, reject) => {
      if (child.exitCode !== null) reject(new Error(`haproxy exited with ${child.exitCode}\n${output}`));
      const socket = connect(chosen, '127.0.0.1', () => {
        socket.destroy();
        setTimeout(() => (child.exitCode === null ? resolveUp(true)
          : reject(new Error(`haproxy exited with ${child.exitCode}\n${output}`))), 100);
      });
      socket.once('error', () => resolveUp(false));
    }), 'HAProxy to listen');
    return { port: chosen, child };
  };
  const { port: bound, child } = port ? await start([port]) : await onFreePorts(1, start);
  return {
    port: bound,
    child,
    async stop() {
      await stop(child);
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

export function loadBalancerConfig(port, httpPorts, { proxyProtocol = false } = {}) {
  return [
    'global',
    '  maxconn 4096',
    'defaults',
    '  mode http',
    '  timeout connect 2s',
    '  timeout client 30s',
    '  timeout server 30s',
    '  # an upgraded WebSocket is a tunnel: idle between a stream\'s pauses',
    '  timeout tunnel 1h',
    'frontend listeners',
    `  bind 127.0.0.1:${port}`,
    '  default_backend relays',
    'backend relays',
    '  # the client\'s own X-Forwarded-For is replaced, never passed on',
    '  http-request set-header X-Forwarded-For %[src]',
    '  balance leastconn',
    '  option httpchk GET /healthz',
    '  http-check expect status 200',
    ...httpPorts.map((p, i) => `  server node-${i} 127.0.0.1:${p} check inter 500 fall 2 rise 1`
      + (proxyProtocol === 'v1' ? ' send-proxy check-send-proxy' : proxyProtocol ? ' send-proxy-v2 check-send-proxy' : '')),
    '',
  ].join('\n');
}

// A stream packet as the plug-in makes it (protocol/StreamPacket.h); take
// tells two sources' packets apart.
export function makePacket(room, sequence, take = 0, rate = 48000) {
  const header = Buffer.from(`ORRAQUELTO_PCM_V3\0${room}\0`, 'latin1');
  const body = Buffer.alloc(28 + 256 * 2 * 4);
  body.writeBigInt64LE(BigInt(sequence), 0);
  body.writeBigInt64LE(BigInt(sequence * 256), 8);
  body.writeInt32LE(rate, 16);
  body.writeInt32LE(2, 20);
  body.writeInt32LE(256, 24);
  body.writeFloatLE(take / 16, 28);
  for (let i = 1; i < 512; i++) body.writeFloatLE(((sequence + i) % 1000) / 1000, 28 + i * 4);
  return Buffer.concat([header, body]);
}

export const sequenceOf = (packet) => Number(packet.readBigInt64LE(packet.indexOf(0, 18) + 1));

// Sources and listeners still open: a test that fails half-way leaves its own
// open, and closeAll() (in the tests' after hook) closes them, so nothing
// keeps the process alive once the servers are gone.
const open = new Set();
export function closeAll() {
  for (const closer of [...open]) closer();
}

// Sends a room's packets from one local address, one every intervalMs.
export async function openSource(fromAddress = '127.0.0.1') {
  const socket = createSocket('udp4');
  await new Promise((r) => socket.bind(0, fromAddress, r));
  let timer = null;
  const source = {
    sent: [],
    sentAt: [],
    send(port, room, sequence, take = 0) {
      const packet = makePacket(room, sequence, take);
      this.sent.push(packet);
      this.sentAt.push(performance.now());
      socket.send(packet, port, '127.0.0.1');
      return packet;
    },
    stream(port, room, { take = 0, intervalMs = 256000 / 48000, from = 0 } = {}) {
      let sequence = from;
      timer = setInterval(() => this.send(port, room, sequence++, take), intervalMs);
    },
    stopStream() { clearInterval(timer); timer = null; },
    close() {
      if (!open.delete(closeSource)) return;
      this.stopStream();
      socket.close();
    },
  };
  const closeSource = () => source.close();
  open.add(closeSource);
  return source;
}

// A listener's WebSocket: every packet it gets, with when it got it.
// query: e.g. "?tier=high".
export function openListener(httpPort, room, { query = '' } = {}) {
  const ws = new WebSocket(`ws://127.0.0.1:${httpPort}/quelto/${room}/ws${query}`);
  ws.binaryType = 'arraybuffer';
  const listener = { ws, packets: [], arrivals: [], texts: [], closed: false };
  const closeListener = () => ws.close();
  open.add(closeListener);
  ws.onmessage = (event) => {
    if (typeof event.data === 'string') { listener.texts.push(JSON.parse(event.data)); return; }
    for (const piece of splitPackets(event.data)) {
      const bytes = Buffer.from(piece);
      if (packetLength(bytes) === bytes.length) {
        listener.packets.push(bytes);
        listener.arrivals.push(performance.now());
      }
    }
  };
  ws.onclose = () => {
    listener.closed = true;
    open.delete(closeListener);
  };
  return new Promise((resolveOpen, reject) => {
    // Joined once the hello and the tier have come.
    ws.onopen = () => waitFor(() => listener.texts.length >= 2, 'the join messages', 5000)
      .then(() => resolveOpen(listener), reject);
    ws.onerror = () => reject(new Error(`cannot listen to ${room} on ${httpPort}`));
  });
}
