#!/usr/bin/env bash
# The catalog pages and `velkor schema` as whole processes beside /bin/true and `jq -S .` of the
# catalog document (and of the schema document), and the cache walk of `velkor cache` over 100,000 files beside `du -sb`. Three rounds each.
# Usage: Benchmarks/VelkorCLI/catalog_pages.sh [build folder]
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
root="$(cd "$(dirname "$0")/../.." && pwd)"
velkor="$build/bin/velkor"
catalog="$root/Sources/VelkorCLI/Catalog/catalog.json"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export XDG_CACHE_HOME="$work/empty-cache" OPENBLAS_NUM_THREADS=1

# Milliseconds per run of a command, the median of `runs` runs.
median_ms() {
  local runs=$1
  shift
  local times=()
  for ((i = 0; i < runs; i++)); do
    local start end
    start=$(date +%s%N)
    "$@" > /dev/null
    end=$(date +%s%N)
    times+=($(((end - start) / 1000)))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {printf "%.2f", a[int((NR+1)/2)]/1000}'
}

if ! command -v jq > /dev/null; then
  echo "jq is not installed (Tools/setup-bench); the jq peer is skipped" >&2
fi
for round in 1 2 3; do
  echo "round $round (ms per run, median of 30)"
  echo "  /bin/true                       $(median_ms 30 /bin/true)"
  if command -v jq > /dev/null; then
    echo "  jq -S . catalog.json            $(median_ms 30 jq -S . "$catalog")"
  fi
  echo "  velkor home --json              $(median_ms 30 "$velkor" home --json)"
  echo "  velkor models --json            $(median_ms 30 "$velkor" models --json)"
  echo "  velkor info snippa --json       $(median_ms 30 "$velkor" info snippa --json)"
  "$velkor" schema > "$work/schema.json"
  if command -v jq > /dev/null; then
    echo "  jq -S . schema.json             $(median_ms 30 jq -S . "$work/schema.json")"
  fi
  echo "  velkor schema                   $(median_ms 30 "$velkor" schema)"
done

# 100,000 files in 1,000 folders.
tree="$work/cache/velkor-models"
mkdir -p "$tree"
for ((d = 0; d < 1000; d++)); do
  mkdir "$tree/d$d"
  (cd "$tree/d$d" && printf 'x%.0s' {1..100} > f0 && for ((f = 1; f < 100; f++)); do : > "f$f"; done)
done
export XDG_CACHE_HOME="$work/cache"
for round in 1 2 3; do
  ours=$(median_ms 5 "$velkor" cache --json)
  du=$(median_ms 5 du -sb "$tree")
  echo "round $round: velkor cache ${ours} ms, du -sb ${du} ms, ratio $(awk "BEGIN {printf \"%.2f\", $ours / $du}")"
done
