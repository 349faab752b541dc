#pragma once

// Runs the interpreter's non-BLAS loops over row ranges on a small pool of its own, sized like
// BLAS's thread count so the two never ask for more cores than BLAS was given.

#include <cstdint>
#include <functional>

namespace vkl::mlrt {

// The number of threads loops may use: BLAS's current thread count (at least 1).
int loopThreads();
// The threads a parallelFor called from here may use: loopThreads(), or 1 inside a piece.
int loopThreadsHere();

// Calls body(begin, end) over contiguous pieces covering [0, count), on up to loopThreads()
// threads (the caller's among them), and returns when every piece is done. Pieces hold at least
// `grain` items. Each item is handled by exactly one call, so results do not depend on the
// thread count. Runs on the calling thread alone when the work is small, when called from
// inside a piece, or while the pool serves another caller. The first exception of a piece is
// rethrown after all pieces ended.
void parallelFor(int64_t count, int64_t grain,
                 const std::function<void(int64_t begin, int64_t end)> &body);

// Moves the calling thread off `cpu` when its affinity allows another CPU, leaving the affinity
// as it was; otherwise does nothing. Loop workers call it when they wake on their caller's CPU.
void leaveCpu(int cpu);

} // namespace vkl::mlrt
