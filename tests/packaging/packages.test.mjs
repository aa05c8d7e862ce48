// SPDX-License-Identifier: AGPL-3.0-or-later
// The Debian packages scripts/package builds, checked as a user's machine
// would take them: their files and control fields, lintian, the relay
// started from the unpacked package with its shipped config, the unit
// through systemd-analyze, the LV2 bundle through lilv.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { buildDir, repo, startRelay, stopAll } from '../../scripts/lib/processes.mjs';
import { closeAll, openListener, openSource, waitFor } from '../../scripts/lib/cluster-rig.mjs';

const version = readFileSync(join(repo, 'CMakeLists.txt'), 'utf8').match(/project\(OrraQuelto VERSION ([\d.]+)/)[1];
const packagesDir = join(buildDir, 'packages');
const debOf = (name) => join(packagesDir, readdirSync(packagesDir).find((f) => f.startsWith(`${name}_`) && f.endsWith('.deb')));
const contents = (deb) => execFileSync('dpkg-deb', ['-c', deb], { encoding: 'utf8' }).split('\n').filter(Boolean)
    .map((line) => line.slice(line.indexOf('./') + 1).replace(/\/$/, ''));
const field = (deb, name) => execFileSync('dpkg-deb', ['-f', deb, name], { encoding: 'utf8' }).trim();

const unpacked = {};
before(() => {
  for (const name of ['orra-quelto-plugins', 'orra-quelto-relay']) {
    unpacked[name] = mkdtempSync(join(tmpdir(), `${name}-`));
    execFileSync('dpkg-deb', ['-x', debOf(name), unpacked[name]]);
  }
});

after(async () => {
  closeAll();
  await stopAll();
  for (const root of Object.values(unpacked)) rmSync(root, { recursive: true, force: true });
});

test('each package holds its files where hosts and systemd look, and nothing of the build', () => {
  const expected = {
    'orra-quelto-plugins': [
      '/usr/lib/vst3/Orra Quelto.vst3/Contents/x86_64-linux/Orra Quelto.so',
      '/usr/lib/vst3/Orra Quelto.vst3/Contents/Resources/moduleinfo.json',
      '/usr/lib/lv2/Orra Quelto.lv2/manifest.ttl', '/usr/lib/lv2/Orra Quelto.lv2/libOrra Quelto.so',
      '/usr/bin/orra-quelto', '/usr/share/applications/orra-quelto.desktop', '/usr/share/man/man1/orra-quelto.1.gz',
      '/usr/share/doc/orra-quelto-plugins/copyright', '/usr/share/doc/orra-quelto-plugins/changelog.Debian.gz',
    ],
    'orra-quelto-relay': [
      '/usr/bin/orra-quelto-relay', '/lib/systemd/system/orra-quelto-relay.service', '/etc/orra-quelto/relay.toml',
      '/usr/share/man/man1/orra-quelto-relay.1.gz', '/usr/share/doc/orra-quelto-relay/copyright',
      '/usr/share/doc/orra-quelto-relay/changelog.Debian.gz',
    ],
  };
  for (const [name, paths] of Object.entries(expected)) {
    const files = contents(debOf(name));
    for (const path of paths) assert.ok(files.includes(path), `${name} lacks ${path}`);
    const stray = files.filter((f) => !/^\/(usr\/(bin|lib\/(vst3|lv2)|share\/(applications|man|doc))|lib\/systemd\/system|etc\/orra-quelto)(\/|$)/.test(f)
      && !['/usr', '/usr/lib', '/usr/share', '/lib', '/lib/systemd', '/etc', ''].includes(f));
    assert.deepEqual(stray, [], `${name} installs outside its places`);
  }
});

test('control fields: names, the project version, dependencies from the linked libraries, the config kept as a conffile', () => {
  const table = [
    ['orra-quelto-plugins', 'sound', ['libasound2', 'libfreetype6', 'libstdc++6']],
    ['orra-quelto-relay', 'net', ['libnats3.4', 'libopus0', 'libsoxr0', 'libssl3', 'libsystemd0', 'init-system-helpers', 'procps']],
  ];
  for (const [name, section, dependencies] of table) {
    const deb = debOf(name);
    assert.equal(field(deb, 'Package'), name);
    assert.equal(field(deb, 'Version'), `${version}-1`);
    assert.equal(field(deb, 'Architecture'), execFileSync('dpkg', ['--print-architecture'], { encoding: 'utf8' }).trim());
    assert.equal(field(deb, 'Section'), section);
    assert.match(field(deb, 'Maintainer'), /^[^<]+ <[^>]+@[^>]+>$/);
    const depends = field(deb, 'Depends').split(',').map((d) => d.trim().split(' ')[0]);
    for (const dependency of dependencies) assert.ok(depends.includes(dependency), `${name} depends on ${dependency}: ${depends}`);
  }
  const conffiles = execFileSync('dpkg-deb', ['--info', debOf('orra-quelto-relay'), 'conffiles'], { encoding: 'utf8' });
  assert.equal(conffiles.trim(), '/etc/orra-quelto/relay.toml');
});

test('lintian finds no errors', () => {
  const run = spawnSync('lintian', ['--fail-on', 'error', '--suppress-tags', 'initial-upload-closes-no-bugs',
    debOf('orra-quelto-plugins'), debOf('orra-quelto-relay')], { encoding: 'utf8' });
  console.log(run.stdout.trim());
  assert.equal(run.status, 0, run.stdout + run.stderr);
  assert.doesNotMatch(run.stdout, /^E: /m);
});

test('the unpacked relay starts with its shipped config: the page loads and a WebSocket listener hears the stream', async () => {
  const root = unpacked['orra-quelto-relay'];
  // Flags put it on loopback and free ports; everything else is the shipped file.
  const relay = await startRelay(0, 0, join(root, 'usr/bin/orra-quelto-relay'),
    ['--config', join(root, 'etc/orra-quelto/relay.toml')]);
  const page = await fetch(`http://127.0.0.1:${relay.httpPort}/quelto/packaged`);
  assert.equal(page.status, 200);
  assert.match(await page.text(), /<html/i);

  const listener = await openListener(relay.httpPort, 'packaged');
  const source = await openSource();
  source.stream(relay.udpPort, 'packaged');
  await waitFor(() => listener.packets.length >= 20, 'the stream at the listener', 10000);
  source.close();
  listener.ws.close();
});

test('systemd accepts the unit, hardened', () => {
  const root = unpacked['orra-quelto-relay'];
  const unit = join(root, 'lib/systemd/system/orra-quelto-relay.service');
  // The unit as installed, pointed at the unpacked files, its man page found there too.
  const pointed = join(root, 'orra-quelto-relay.service');
  writeFileSync(pointed, readFileSync(unit, 'utf8').replaceAll('/usr/bin/orra-quelto-relay', join(root, 'usr/bin/orra-quelto-relay'))
    .replaceAll('/etc/orra-quelto/', join(root, 'etc/orra-quelto/')));
  const verify = spawnSync('systemd-analyze', ['verify', pointed],
    { encoding: 'utf8', env: { ...process.env, MANPATH: join(root, 'usr/share/man') } });
  assert.equal(verify.status, 0, verify.stdout + verify.stderr);
  assert.equal(verify.stderr.trim(), '', 'no complaints');

  const security = spawnSync('systemd-analyze', ['security', '--offline=yes', unit], { encoding: 'utf8' });
  const exposure = Number(security.stdout.match(/Overall exposure level for .*: ([\d.]+)/)?.[1]);
  console.log(`systemd-analyze security: exposure ${exposure}`);
  assert.ok(exposure <= 2, `exposure ${exposure}\n${security.stdout}`);
});

test('LV2 hosts find the plug-in in the unpacked package', () => {
  const root = unpacked['orra-quelto-plugins'];
  const plugins = execFileSync('lv2ls', { encoding: 'utf8', env: { ...process.env, LV2_PATH: join(root, 'usr/lib/lv2') } });
  assert.match(plugins, /orra-quelto/);
  const symbols = execFileSync('nm', ['-D', '--defined-only', join(root, 'usr/lib/vst3/Orra Quelto.vst3/Contents/x86_64-linux/Orra Quelto.so')],
    { encoding: 'utf8' });
  assert.match(symbols, / GetPluginFactory$/m, 'the VST3 entry point');
});
