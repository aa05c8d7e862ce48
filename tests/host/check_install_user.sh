#!/usr/bin/env bash
# SPDX-License-Identifier: AGPL-3.0-or-later
# scripts/install-user into a scratch home: the bundles land where hosts look.
set -euo pipefail
source_dir="$1" build_dir="$2" home="$3"
rm -rf "$home" && mkdir -p "$home"
HOME="$home" "$source_dir/scripts/install-user" "$build_dir"
test -f "$home/.vst3/Orra Quelto.vst3/Contents/x86_64-linux/Orra Quelto.so"
test -f "$home/.lv2/Orra Quelto.lv2/manifest.ttl"
test -x "$home/.local/bin/orra-quelto"
test -x "$home/.local/bin/orra-quelto-relay"
echo "1 passed, 0 failed"
