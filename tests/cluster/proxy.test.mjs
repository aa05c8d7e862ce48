// SPDX-License-Identifier: AGPL-3.0-or-later
// A relay behind a real HAProxy, as the README sets it up, tried by a client
// that forges X-Forwarded-For to dodge the per-address limits or to get
// someone else limited: the relay counts the address HAProxy saw.
import assert from 'node:assert/strict';
import { after, test } from 'node:test';
import { startRelay, stopAll } from '../../scripts/lib/processes.mjs';
import { startLoadBalancer, waitFor } from '../../scripts/lib/cluster-rig.mjs';
import { request } from 'node:http';

const relayArgs = ['--trusted-proxy', '127.0.0.1', '--join-burst', '3', '--join-rate', '0.01'];
const balancers = [];

after(async () => {
  for (const balancer of balancers) await balancer.stop();
  await stopAll();
});

// Two X-Forwarded-For headers, as a client may send them.
function pageLoad(port, forged) {
  return new Promise((resolveStatus, reject) => {
    const req = request({ host: '127.0.0.1', port, path: '/quelto/probe', headers: { 'X-Forwarded-For': forged } }, (res) => {
      res.resume();
      res.on('end', () => resolveStatus(res.statusCode));
    });
    req.on('error', reject);
    req.end();
  });
}

async function forgedLoads(port) {
  const statuses = [];
  for (let i = 0; i < 8; i++) statuses.push(await pageLoad(port, [`203.0.113.${i}`, `198.51.100.${i}, 192.0.2.${i}`]));
  return statuses;
}

for (const proxyProtocol of [false, 'v2', 'v1']) {
  test(`forged X-Forwarded-For headers gain nothing through HAProxy (${proxyProtocol ? `PROXY protocol ${proxyProtocol}` : 'X-Forwarded-For'})`, async () => {
    const relay = await startRelay(0, 0, undefined, [...relayArgs, ...(proxyProtocol ? ['--proxy-protocol'] : [])]);
    const balancer = await startLoadBalancer([relay.httpPort], { proxyProtocol });
    balancers.push(balancer);
    // HAProxy's health check passes first (with the PROXY protocol, a LOCAL header).
    await waitFor(async () => (await pageLoad(balancer.port, '')) !== 503, 'HAProxy to see the relay up');

    const statuses = await forgedLoads(balancer.port);
    console.log(`page loads with forged headers: ${statuses.join(' ')}`);
    assert.ok(statuses.filter((s) => s === 200).length <= 2, 'the burst of 3 covers the first loads only');
    assert.equal(statuses.at(-1), 429, 'one client, however many addresses it claims');

    if (proxyProtocol) {
      // Straight to the relay from the trusted address, without the header: closed.
      await assert.rejects(pageLoad(relay.httpPort, ''), /socket hang up|ECONNRESET/);
    }
  });
}
