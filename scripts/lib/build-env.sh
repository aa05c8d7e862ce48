# SPDX-License-Identifier: AGPL-3.0-or-later
# Shared by the scripts that build: one ccache for every build directory.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$repo_root}"
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"

orra_configure() {
  local build_dir="$1"
  shift
  cmake -S "$repo_root" -B "$repo_root/$build_dir" -G Ninja "$@" >/dev/null
}
