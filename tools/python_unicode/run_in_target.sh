#!/usr/bin/env bash
# run_in_target.sh VERSION SCRIPT ARGS...: runs SCRIPT in the oracle's interpreter of a target.
exec "$(dirname "${BASH_SOURCE[0]}")/../target_python.sh" "$@"
