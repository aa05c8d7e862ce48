// SPDX-License-Identifier: AGPL-3.0-or-later
// A listener through the cluster, in each browser engine: the engine streams a
// 440 Hz tone into node A, the ingest node; the page is loaded through
// HAProxy in front of nodes B and C, which get the room from NATS. Then the
// listener's node dies: the page reconnects through HAProxy by its own
// backoff, to the other node, and plays again.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  engines, launchBrowser, median, sample, sleep, startStream, stop, stopAll, until, waitForState,
} from './harness.mjs';
import {
  metricValue, metrics, startLoadBalancer, startNatsCluster, startRelayNode,
} from '../../scripts/lib/cluster-rig.mjs';

const room = 'e2e-cluster';

for (const engine of engines) {
  test(`the page through HAProxy plays a room fed into another node, and survives its node dying, in ${engine}`, { timeout: 120000 }, async (t) => {
    const nats = await startNatsCluster();
    const nodes = [];
    for (let i = 0; i < 3; i++) nodes.push(await startRelayNode(nats.urls, ['--trusted-proxy', '127.0.0.1']));
    const balancer = await startLoadBalancer([nodes[1].httpPort, nodes[2].httpPort]);
    await startStream({ room, udpPort: nodes[0].udpPort, amplitude: 0.5 });
    const browser = await launchBrowser(engine);
    t.after(async () => {
      await browser.close();
      await balancer.stop();
      await stopAll();
      await nats.stop();
    });

    const page = await browser.newPage();
    await page.goto(`http://127.0.0.1:${balancer.port}/quelto/${room}`);
    await waitForState(page, 'Live: press Listen');
    await page.click('#listen');
    await waitForState(page, 'Playing');
    await sleep(1500);

    const heard = await sample(page, 2000);
    assert.ok(Math.abs(median(heard.map((s) => s.frequency)) - 440) < 10, 'the tone plays');
    // Underruns are the single-relay test's subject (listener.test.mjs); here they are reported.
    console.log(`underruns in the first ${((1500 + 2000) / 1000).toFixed(1)} s of playing through the cluster: ${heard.at(-1).underruns}`);

    // The node serving this listener dies; the page comes back through HAProxy on another.
    const perNode = await Promise.all(nodes.map(async (n) => metricValue(await metrics(n.adminPort), 'orra_relay_listeners')));
    const serving = perNode.findIndex((count) => count > 0);
    assert.ok(serving >= 0, `the listener is on a node: ${perNode}`);
    await stop(nodes[serving].child, 'SIGKILL');
    const killedAt = Date.now();
    await until(page, () => window.orraStats.state !== 'Playing');
    await waitForState(page, 'Playing', 30000);
    console.log(`playing again ${Date.now() - killedAt} ms after the listener's node was killed`);
    await sleep(1000);
    const after = await sample(page, 1500);
    assert.ok(Math.abs(median(after.map((s) => s.frequency)) - 440) < 10, 'the tone plays again');
  });
}
