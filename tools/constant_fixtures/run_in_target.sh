#!/usr/bin/env bash
# run_in_target.sh VERSION SCRIPT [ARGS...]: runs a Python script inside the target's CPython,
# picking the build whose C library matches ours (glibc), so float and complex bits are the ones
# CPython computes on Linux: the native pyenv 3.12.1 for 3.12, Debian's builds for 3.13 to 3.15.
# KIND=pyodide|native|debian overrides (see ../target_python.sh).
set -euo pipefail
KIND="${KIND:-$([ "$1" = 3.12 ] && echo native || echo debian)}" exec "$(dirname "${BASH_SOURCE[0]}")/../target_python.sh" "$@"
