#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

// What the benchmarks that time a peer program share: their inputs, made once into the build
// folder, and the peer found and run.
namespace vkl::bench {

// The build folder's bench-data, where benchmarks keep their inputs and outputs.
const std::string &dataFolder();

// `name` in that folder, made by `write` into a partial file (with the same
// extension, so a muxer picks the same format) and moved into place when it is not there yet.
std::string madeOnce(const std::string &name, const std::function<void(const std::string &)> &write);

// Ten minutes of 1080p with a keyframe every 60 frames, shared by the media benchmarks.
const std::string &tenMinutes1080p();

// An executable named `name` on an absolute PATH entry.
std::optional<std::string> findOnPath(const std::string &name);

// Runs `program` with `args`, its input from /dev/null; true when it exits with status 0.
bool runQuietly(const std::string &program, std::vector<std::string> args);

// The thread count both sides of a benchmark use: VKL_BENCH_THREADS when set to a positive
// number, else the CPUs of this process's affinity mask (so taskset and cgroup pinning count,
// which std::thread::hardware_concurrency ignores).
int benchThreads();

// Sets OPENBLAS_NUM_THREADS, OMP_NUM_THREADS and MKL_NUM_THREADS to `threads` for this process
// and the peers it starts; call before the first BLAS or OpenMP use.
void setPeerThreads(int threads);

} // namespace vkl::bench
