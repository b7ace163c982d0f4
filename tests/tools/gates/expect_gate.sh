#!/usr/bin/env bash
# Runs a gate and checks its verdict: `expect_gate.sh fail MESSAGE command...` passes when the command
# fails and prints MESSAGE (the control that proves the gate can fail); `expect_gate.sh pass command...`
# passes when the command succeeds.
set -uo pipefail
want=$1
shift
if [[ $want == fail ]]; then
  message=$1
  shift
fi
output=$("$@" 2>&1)
rc=$?
echo "$output"
if [[ $want == pass ]]; then
  [[ $rc -eq 0 ]] || { echo "expected the gate to pass, it failed ($rc)"; exit 1; }
  exit 0
fi
[[ $rc -ne 0 ]] || { echo "expected the gate to fail, it passed"; exit 1; }
grep -qF -- "$message" <<<"$output" || { echo "expected the gate to report: $message"; exit 1; }
