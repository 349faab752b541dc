#!/usr/bin/python3
# Runs a Google Benchmark program in three processes pinned with taskset and prints, per row and
# counter, the median and range of the three, with the load average before and after.
# Usage: three_processes.py CPUS PROGRAM [benchmark arguments...]
#   e.g. three_processes.py 0,1 build/bench/MLRuntimeBench --benchmark_filter='Conformer.*/2/'
import json
import os
import shlex
import subprocess
import sys
import tempfile


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__ or "usage: three_processes.py CPUS PROGRAM [arguments...]")
    cpus, program, arguments = sys.argv[1], sys.argv[2], sys.argv[3:]
    command = ["taskset", "-c", cpus, program] + arguments
    print("command:", " ".join(shlex.quote(part) for part in command))
    print("load average before:", load_average())
    rows = {}
    for run in range(3):
        with tempfile.NamedTemporaryFile(suffix=".json") as out:
            subprocess.run(command + ["--benchmark_out=" + out.name, "--benchmark_out_format=json"],
                           check=True, stdout=subprocess.DEVNULL)
            report = json.load(open(out.name))
        for row in report["benchmarks"]:
            if row.get("error_occurred"):
                rows.setdefault(row["name"], {"skipped": row.get("error_message", "")})
                continue
            values = rows.setdefault(row["name"], {})
            for key, value in row.items():
                if key in ("real_time", "cpu_time") or (
                        isinstance(value, (int, float)) and key not in (
                            "family_index", "per_family_instance_index", "repetitions",
                            "repetition_index", "threads", "iterations")):
                    values.setdefault(key, []).append(float(value))
    print("load average after:", load_average())
    for name, values in rows.items():
        print(name)
        if "skipped" in values:
            print("  skipped:", values["skipped"])
            continue
        for key, samples in sorted(values.items()):
            samples.sort()
            print(f"  {key:28s} {samples[len(samples) // 2]:.4g} "
                  f"({samples[0]:.4g}-{samples[-1]:.4g})")


if __name__ == "__main__":
    main()
