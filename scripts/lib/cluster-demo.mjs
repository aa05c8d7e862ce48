// SPDX-License-Identifier: AGPL-3.0-or-later
// scripts/cluster: a local three-node relay cluster to try by hand. Three NATS
// servers, three relay nodes joined to them, HAProxy in front of the nodes
// for listeners, and the demo signal streaming into node A. Ctrl-C stops all.
import { startStream, stopAll } from './processes.mjs';
import { metricValue, metrics, startLoadBalancer, startNatsCluster, startRelayNode } from './cluster-rig.mjs';

const room = process.env.ORRA_DEMO_ROOM ?? 'demo';
const balancerPort = Number(process.env.ORRA_CLUSTER_PORT ?? 8088);

const nats = await startNatsCluster();
const nodes = [];
for (let i = 0; i < 3; i++) nodes.push(await startRelayNode(nats.urls, ['--trusted-proxy', '127.0.0.1']));
const balancer = await startLoadBalancer(nodes.map((n) => n.httpPort), { port: balancerPort });
await startStream({ room, udpPort: nodes[0].udpPort, demo: true });

console.log(`NATS servers: ${nats.urls.join(' ')}`);
nodes.forEach((node, i) => console.log(`relay node ${'ABC'[i]}: stream packets udp 127.0.0.1:${node.udpPort}, `
  + `listeners http://127.0.0.1:${node.httpPort}/quelto/<room>, admin http://127.0.0.1:${node.adminPort}/metrics`));
console.log(`HAProxy in front of the nodes: http://127.0.0.1:${balancer.port}/quelto/${room}`);
console.log(`The demo streams into node A. Open the HAProxy link (or a node's own) and press Listen; Ctrl-C stops everything.`);

const report = setInterval(async () => {
  const counts = await Promise.all(nodes.map(async (n) => metricValue(await metrics(n.adminPort), 'orra_relay_listeners')));
  process.stdout.write(`\rlisteners per node: ${counts.join(' / ')}   `);
}, 2000);

const shutdown = async () => {
  clearInterval(report);
  console.log('\nstopping');
  await balancer.stop();
  await stopAll();
  await nats.stop();
  process.exit(0);
};
process.on('SIGINT', shutdown);
process.on('SIGTERM', shutdown);
