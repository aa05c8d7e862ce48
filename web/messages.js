// SPDX-License-Identifier: AGPL-3.0-or-later
// The relay's text messages to a listener, read in one place: the room's
// hello, the tier this listener is on, and errors. Their worked examples are
// tests/data/listener-messages.json, which the relay's tests build byte for
// byte. Whatever is not one of them whole is refused (null), never half-used.
const TIERS = ['original', 'high', 'low'];

const isCount = (value) => Number.isInteger(value) && value >= 0;

function readHello(message) {
  if (!isCount(message.sampleRate) || typeof message.live !== 'boolean' || !Array.isArray(message.tiers)) return null;
  return {
    type: 'hello',
    sampleRate: message.sampleRate,
    live: message.live,
    tiers: message.tiers
      .filter((tier) => TIERS.includes(tier?.name))
      .map(({ name, codec, bitrate, available }) => ({ name, codec, bitrate, available: available !== false })),
  };
}

function readTier(message) {
  if (!TIERS.includes(message.tier)) return null;
  const tier = { type: 'tier', tier: message.tier, reason: typeof message.reason === 'string' ? message.reason : '' };
  if (message.tier === 'original') return tier;
  if (!isCount(message.preSkip) || !isCount(message.sampleRate) || !isCount(message.frameSamples)) return null;
  return { ...tier, preSkip: message.preSkip, sampleRate: message.sampleRate, frameSamples: message.frameSamples };
}

function readError(message) {
  if (typeof message.reason !== 'string') return null;
  return { type: 'error', reason: message.reason, message: typeof message.message === 'string' ? message.message : '' };
}

const readers = { hello: readHello, tier: readTier, error: readError };

// A text message from the relay as the page uses it, or null.
export function readListenerMessage(text) {
  let message;
  try {
    message = JSON.parse(text);
  } catch {
    return null;
  }
  if (message === null || typeof message !== 'object' || Array.isArray(message)) return null;
  return readers[message.type]?.(message) ?? null;
}
