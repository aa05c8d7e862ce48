// SPDX-License-Identifier: AGPL-3.0-or-later
// A PulseAudio server of our own (Debian's pulseaudio, pulseaudio-utils) with
// one null sink, for browsers to play into as on a listener's desktop.
import { spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';

export async function startPulse(dir, rate = 48000) {
  const socket = join(dir, 'native');
  writeFileSync(join(dir, 'default.pa'), [
    `load-module module-native-protocol-unix auth-anonymous=1 socket=${socket}`,
    `load-module module-null-sink sink_name=orra rate=${rate} channels=2`,
    'set-default-sink orra',
  ].join('\n'));
  const env = { ...process.env, HOME: dir, XDG_RUNTIME_DIR: dir };
  const child = spawn('pulseaudio', ['-n', '--daemonize=no', '--exit-idle-time=-1', '--use-pid-file=no',
    '-F', join(dir, 'default.pa')], { env, stdio: 'ignore' });
  const server = `unix:${socket}`;
  for (let i = 0; i < 50; i++) {
    const ok = await new Promise((resolve) => {
      spawn('pactl', ['--server', server, 'info'], { stdio: 'ignore' }).once('exit', (code) => resolve(code === 0));
    });
    if (ok) return { child, server };
    await new Promise((resolve) => { setTimeout(resolve, 100); });
  }
  child.kill();
  throw new Error('pulseaudio did not start');
}
