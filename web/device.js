// SPDX-License-Identifier: AGPL-3.0-or-later
// What this browser and device can do, and what suits them: read from the
// browser once asked, never stored.

// Why this browser cannot play the stream here, before anyone presses Listen;
// null when it can.
export function cannotPlayReason() {
  if (!window.isSecureContext) {
    return 'Cannot play here: browsers play live audio only on secure pages. Open the https:// link';
  }
  if (typeof AudioContext !== 'function' || typeof AudioWorkletNode !== 'function') {
    return 'Cannot play here: this browser has no AudioWorklet. Try a current Safari, Chrome, Edge or Firefox';
  }
  return null;
}

// Shared memory needs both an isolated page and a browser that has it
// (WebKitGTK says it is isolated and has none).
export const sharedMemory = () => self.crossOriginIsolated === true && typeof SharedArrayBuffer === 'function';

// What decides whether the original suits this device (quality.js,
// originalFits): a phone, and what the browser says of its connection.
export function deviceFacts() {
  const connection = navigator.connection;
  const coarseSmallScreen = matchMedia('(pointer: coarse)').matches && Math.min(screen.width, screen.height) < 600;
  return {
    saveData: connection?.saveData === true,
    connectionType: connection?.type,
    effectiveType: connection?.effectiveType,
    phone: navigator.userAgentData?.mobile === true || coarseSmallScreen || /iPhone|Android.+Mobile/.test(navigator.userAgent),
  };
}

// Firefox with PulseAudio can deadlock its tab and audio threads when
// outputLatency is read while audio is starting: there it is not read.
export const outputLatencyReadable = () => !/\bFirefox\//.test(navigator.userAgent);

// Where the output's timestamp (getOutputTimestamp) tells where the device
// is to within a few milliseconds: Chromium. Firefox's leaves the device's
// delay out, and WebKitGTK's scatters by a few hundred milliseconds, against
// a steady reckoning from the worklet's reports.
export const outputTimestampTrusted = () => /Chrom(e|ium)\//.test(navigator.userAgent); // HeadlessChrome too

// How the worker gathers frames for the worklet where there is no shared
// memory: a batch of this many frames, or what it has after flushMs. In
// WebKitGTK every message into the AudioWorklet risks a stall of about a
// second, in which the page's main thread, its AudioWorklet thread and its
// IPC thread spin waiting on one another, and they come as often as the
// messages do (bench/README.md: a quarter of the messages, a seventh of the
// stalls). Elsewhere small batches keep the delay low.
export const messageBatching = () => (/AppleWebKit\//.test(navigator.userAgent) && !/Chrom(e|ium)\//.test(navigator.userAgent)
  ? { frames: 1920, flushMs: 40 }
  : { frames: 480, flushMs: 6 });
