#!/usr/bin/env bash
# Start-up of velkor against /bin/true: with hyperfine when it is installed (Tools/setup-bench),
# else with a loop timed by date(1). Target: each velkor command under 10 ms and under 3 times
# /bin/true. Also prints how many shared libraries and threads `velkor --version` ends up with.
# Three rounds, each timing every command in turn, so that a change in the machine's load falls
# on all of them; give the median and range of the rounds.
# Usage: taskset -c 2,3 Benchmarks/VelkorCLI/startup.sh [build folder] [runs per command]
set -euo pipefail
build="${1:-build}"
runs="${2:-200}"
velkor="$build/bin/velkor"
# A thread count left in the environment changes nothing here (BLAS is not loaded at start-up),
# but the figures should not depend on one either way.
unset OPENBLAS_NUM_THREADS OMP_NUM_THREADS GOTO_NUM_THREADS
commands=("/bin/true" "$velkor --version" "$velkor pikto --help" "$velkor help")

for round in 1 2 3; do
  if command -v hyperfine > /dev/null; then
    echo "round $round"
    hyperfine --warmup 20 --runs "$runs" -N "${commands[@]}"
  else
    echo "round $round: hyperfine is not installed (Tools/setup-bench): timing $runs runs per" \
         "command with date"
    floor=""
    for command in "${commands[@]}"; do
      read -r -a words <<< "$command"
      for _ in 1 2 3 4 5 6 7 8 9 10; do "${words[@]}" > /dev/null; done # warm-up
      start=$(date +%s%N)
      for ((i = 0; i < runs; i++)); do "${words[@]}" > /dev/null; done
      end=$(date +%s%N)
      micros=$(((end - start) / runs / 1000))
      [ -z "$floor" ] && floor=$micros
      printf '%-36s %8.2f ms  %5.2f x /bin/true\n' "$command" "$(echo "$micros / 1000" | bc -l)" \
        "$(echo "$micros / $floor" | bc -l)"
    done
  fi
done

libraries=$(LD_TRACE_LOADED_OBJECTS=1 "$velkor" --version | wc -l)
echo "velkor --version: $libraries shared objects in ld.so's list"
if command -v strace > /dev/null; then
  threads=$(strace -f -e trace=clone,clone3 "$velkor" --version 2>&1 > /dev/null |
    grep -c -E '^(\[pid +[0-9]+\] )?clone3?\(' || true)
  echo "velkor --version: $threads threads started"
fi
