#!/usr/bin/env bash
# target_python.sh VERSION SCRIPT [ARGS...]: runs SCRIPT under the reference CPython of VERSION.
# SOURCE=pyodide picks the pyodide build for 3.13 and 3.14 too (see ../target_python.sh).
[ "${SOURCE:-}" = pyodide ] && export KIND=pyodide
exec "$(dirname "${BASH_SOURCE[0]}")/../target_python.sh" "$@"
