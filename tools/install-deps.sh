#!/usr/bin/env bash
# Installs the Debian packages tulo needs, from Debian 12's own archive.
#
#   tools/install-deps.sh           what building and running tulo needs
#   tools/install-deps.sh --test    that, and what the tests, the checks and fuzzing need
#                                   (GoogleTest, python3, clang's libFuzzer and sanitizer
#                                   runtime, ccache)
#   tools/install-deps.sh --bench   that, and what the benchmarks under bench/ need besides
#                                   (valgrind, perf)
#
# The options add up (--test --bench). Idempotent: installs only what is missing, and runs
# nothing at all when nothing is. Run as root, or as a user who may use sudo.
set -euo pipefail

build=(
  build-essential g++ cmake ninja-build pkg-config
  libmimalloc-dev                      # process allocator
  libcli11-dev                         # command line
  libgmp-dev                           # big-integer arithmetic
  libtsl-hopscotch-map-dev libtsl-ordered-map-dev  # deterministic hash tables
)
test=(
  libgtest-dev libgmock-dev            # tests
  python3                              # checks and helper scripts in tools/
  clang libclang-rt-14-dev             # libFuzzer and clang's sanitizer runtime, for fuzzing
  ccache                               # faster rebuilds (used when present)
)
bench=(
  python3                              # the benchmark scripts
  valgrind                             # bench/compile/stages.py (callgrind)
  linux-perf                           # stages.py --perf and --samples
)

packages=("${build[@]}")
for argument in "$@"; do
  case "$argument" in
    --test) packages+=("${test[@]}") ;;
    --bench) packages+=("${bench[@]}") ;;
    -h|--help) sed -n '2,12s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) echo "install-deps.sh: unknown option '$argument' (expected --test, --bench or --help)" >&2; exit 2 ;;
  esac
done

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
