#!/usr/bin/env bash
# Start-up of velkor against /bin/true with hyperfine (installed by Tools/setup-bench).
# Usage: Benchmarks/VelkorCLI/startup.sh [build folder]
set -euo pipefail
build="${1:-build}"
if ! command -v hyperfine > /dev/null; then
  echo "hyperfine is not installed; run Tools/setup-bench" >&2
  exit 1
fi
hyperfine --warmup 20 -N \
  "/bin/true" \
  "$build/bin/velkor --version" \
  "$build/bin/velkor pikto --help"
