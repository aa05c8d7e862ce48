// SPDX-License-Identifier: AGPL-3.0-or-later
// The quality control: Auto, Original, High and Data saver with their
// bitrates, remembered across visits, what actually plays beside it, and
// Auto's moves (quality.js), each told to the listener.
import { AutoQuality, originalFits } from './quality.js';
import { deviceFacts } from './device.js';

const QUALITY_KEY = 'orra-quelto.quality';

function storedQuality() {
  try {
    const stored = localStorage.getItem(QUALITY_KEY);
    return ['auto', 'original', 'high', 'low'].includes(stored) ? stored : 'auto';
  } catch {
    return 'auto'; // storage may be off
  }
}

function describeBitrate(bitsPerSecond) {
  return bitsPerSecond >= 1e6 ? `${(bitsPerSecond / 1e6).toFixed(1)} Mb/s` : `${Math.round(bitsPerSecond / 1000)} kb/s`;
}

// ui: { quality (the select), qualityValue }; stats: the page's figures
// (quality, tier, tiers, decoder, opusPlayable, autoMoves are read and
// kept here); askForTier(tier) asks the relay through the receiver.
export function startQualityControl({ ui, stats, tierLabels, notify, askForTier }) {
  const tierBitrate = (tier) => stats.tiers.find((t) => t.name === tier)?.bitrate ?? 0;
  // Auto plays the original only where it fits the device (originalFits).
  const fitsOriginal = () => originalFits(deviceFacts());
  const tierFor = (quality) => (quality === 'auto' ? (fitsOriginal() ? 'original' : 'high') : quality);

  // Called on every report of the receiver; the control changes only with what it shows.
  let shown = '';
  function showQuality() {
    const now = JSON.stringify([stats.tiers, stats.tier, stats.decoder, stats.opusPlayable]);
    if (now === shown) return;
    shown = now;
    for (const option of ui.quality.options) {
      const bitrate = tierBitrate(option.value);
      option.textContent = option.value === 'auto' ? 'Auto'
        : `${tierLabels[option.value]}${bitrate ? ` (${describeBitrate(bitrate)})` : ''}`;
      // Without an Opus decoder only the original can play here.
      option.disabled = stats.tiers.find((t) => t.name === option.value)?.available === false
        || (option.value !== 'auto' && option.value !== 'original' && stats.opusPlayable === false);
    }
    const bitrate = tierBitrate(stats.tier);
    const decoder = stats.tier !== 'original' && stats.decoder ? `, ${stats.decoder === 'wasm' ? 'WebAssembly' : 'WebCodecs'}` : '';
    ui.qualityValue.textContent = `${tierLabels[stats.tier] ?? stats.tier}${bitrate ? ` · ${describeBitrate(bitrate)}` : ''}${decoder}`;
  }

  function chooseQuality(quality) {
    stats.quality = quality;
    ui.quality.value = quality;
    try {
      localStorage.setItem(QUALITY_KEY, quality);
    } catch { /* not remembered, still used */ }
    askForTier(tierFor(quality));
  }

  // Auto: a listener on the original whose connection keeps losing packets or
  // running dry is moved to High, and back once High has kept up; told each time.
  const autoQuality = new AutoQuality();
  function watchForAuto() {
    const move = autoQuality.observe(performance.now(), { ...stats, fits: fitsOriginal() });
    if (!move) return;
    stats.autoMoves++;
    if (move.tier === 'high') {
      const high = describeBitrate(tierBitrate('high') || 256000);
      const why = { lost: 'the original kept losing packets', underruns: 'the original kept running dry', metered: 'this connection is metered or saving data' };
      notify(`Auto: moved to High (${high}): ${why[move.reason]}`);
    } else {
      const seconds = Math.round(autoQuality.waitBeforeUpMs / 1000);
      notify(`Auto: back to the original: High played ${seconds} s without a loss or a gap`);
    }
    askForTier(move.tier);
  }

  stats.quality = storedQuality();
  ui.quality.value = stats.quality;
  ui.quality.addEventListener('change', () => chooseQuality(ui.quality.value));
  return { tierFor, showQuality, chooseQuality, watchForAuto };
}
