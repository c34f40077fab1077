#!/usr/bin/env bash
# Installs every Debian package that building, testing, fuzzing and benchmarking need.
# Idempotent; run as root (or through sudo) on a fresh Debian 12 machine.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build ccache pkg-config
  clang libclang-rt-14-dev             # libFuzzer and the sanitizer runtime for fuzzing
  libmimalloc-dev                      # process allocator
  libcli11-dev                         # command line
  libgmp-dev                           # big-integer arithmetic
  libgtest-dev libgmock-dev            # tests
  libtsl-hopscotch-map-dev libtsl-ordered-map-dev  # deterministic hash tables
  libicu-dev                           # legacy codecs, Unicode data
  python3                              # helper scripts in tools/
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
