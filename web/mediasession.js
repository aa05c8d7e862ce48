// SPDX-License-Identifier: AGPL-3.0-or-later
// Lock screen and notification controls, where the browser has them: the
// room as the title, whether it plays, and play, pause and stop.
export function startMediaSession(room, { play, pause }) {
  if (!('mediaSession' in navigator)) return () => {};
  const handle = (action, handler) => {
    try { navigator.mediaSession.setActionHandler(action, handler); } catch { /* unsupported action */ }
  };
  handle('play', play);
  handle('pause', pause);
  handle('stop', pause);
  return (playbackState) => {
    try {
      if (typeof MediaMetadata === 'function' && !navigator.mediaSession.metadata) {
        navigator.mediaSession.metadata = new MediaMetadata({ title: `Room ${room}`, artist: 'Orra Quelto', album: 'Live' });
      }
      navigator.mediaSession.playbackState = playbackState;
    } catch { /* not this browser's */ }
  };
}
