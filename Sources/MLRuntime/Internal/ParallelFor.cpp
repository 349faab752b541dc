#include "MLRuntime/Internal/ParallelFor.hpp"

#include <cblas.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vkl::mlrt {

namespace {

thread_local bool tlInsidePiece = false;

// How long a worker keeps looking for the next job before it sleeps, and the caller for the
// workers' end before it does: the loops of one prediction follow each other closely, and so do
// the predictions of a decoding loop with the caller's own work between them; a worker woken
// from sleep in a virtual machine often arrives after the loop it was woken for has ended.
constexpr auto kSpin = std::chrono::microseconds(1000);

// Spins until `ready()` or kSpin has passed; whether it became ready.
template <class F> bool spinUntil(F &&ready) {
  const auto deadline = std::chrono::steady_clock::now() + kSpin;
  for (int k = 0;; ++k) {
    if (ready())
      return true;
    if ((k & 63) == 63 && std::chrono::steady_clock::now() > deadline)
      return false;
#if defined(__x86_64__)
    __builtin_ia32_pause();
#endif
  }
}

// The CPU the calling thread runs on, or -1.
int currentCpu() {
#if defined(__linux__)
  return sched_getcpu();
#else
  return -1;
#endif
}

// Workers wait for a job, take pieces from a shared counter and report when they are done. A
// worker joins a job only while the caller still hands pieces out: once the caller has taken the
// last one it closes the job, and waits only for the workers that joined, never for one still
// waking up (in a short loop the caller may well have done every piece itself by then).
class LoopPool {
  // A sleeping worker is woken onto the CPU the scheduler last saw it on or onto its waker's; on
  // the waker's, which the caller keeps busy, it waits there for the scheduler's next balancing,
  // milliseconds in a virtual machine, while the loop runs on one thread. So a sleeping worker is
  // kept off its caller's CPU until it has taken its pieces.
  struct Worker {
    std::thread thread;
    pid_t tid = 0;       // guarded by the pool's mutex
    bool asleep = false; // waiting for a job; guarded by the pool's mutex
    bool narrowed = false;
    cpu_set_t allowed;

    void keepOff(int cpu) {
#if defined(__linux__)
      if (narrowed || cpu < 0 || cpu >= CPU_SETSIZE || tid == 0 ||
          sched_getaffinity(tid, sizeof allowed, &allowed) != 0 || !CPU_ISSET(cpu, &allowed) ||
          CPU_COUNT(&allowed) < 2)
        return;
      cpu_set_t others = allowed;
      CPU_CLR(cpu, &others);
      narrowed = sched_setaffinity(tid, sizeof others, &others) == 0;
#else
      (void)cpu;
#endif
    }
    // Called by the worker itself once it has woken.
    void restore() {
#if defined(__linux__)
      if (narrowed)
        sched_setaffinity(0, sizeof allowed, &allowed);
#endif
      narrowed = false;
    }
  };

public:
  ~LoopPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto &w : workers_)
      w->thread.join();
  }

  // False when another caller holds the pool (the caller then runs the loop itself).
  bool run(int threads, int64_t pieces, const std::function<void(int64_t)> &piece) {
    std::unique_lock busy(busy_, std::try_to_lock);
    if (!busy.owns_lock())
      return false;
    {
      std::lock_guard lock(mutex_);
      while (static_cast<int>(workers_.size()) < threads - 1) {
        auto worker = std::make_unique<Worker>();
        Worker &w = *worker;
        workers_.push_back(std::move(worker));
        w.thread = std::thread([this, &w] { work(w); });
      }
      piece_ = &piece;
      pieces_ = pieces;
      next_.store(0);
      helpers_ = threads - 1;
      failure_ = nullptr;
      callerCpu_ = currentCpu();
      for (auto &w : workers_)
        if (w->asleep)
          w->keepOff(callerCpu_);
      generation_.fetch_add(1);
    }
    wake_.notify_all();
    take();
    {
      std::lock_guard lock(mutex_);
      helpers_ = 0;
    }
    if (!spinUntil([this] { return running_.load() == 0; })) {
      std::unique_lock lock(mutex_);
      done_.wait(lock, [this] { return running_.load() == 0; });
    }
    std::lock_guard lock(mutex_);
    piece_ = nullptr;
    if (failure_)
      std::rethrow_exception(failure_);
    return true;
  }

private:
  void take() {
    for (int64_t k; (k = next_.fetch_add(1)) < pieces_;) {
      try {
        (*piece_)(k);
      } catch (...) {
        std::lock_guard lock(mutex_);
        if (!failure_)
          failure_ = std::current_exception();
      }
    }
  }

  void work(Worker &self) {
    tlInsidePiece = true;
#if defined(__linux__)
    {
      std::lock_guard lock(mutex_);
      self.tid = static_cast<pid_t>(syscall(SYS_gettid));
    }
#endif
    uint64_t seen = 0;
    for (;;) {
      spinUntil([&] { return generation_.load() != seen; });
      std::unique_lock lock(mutex_);
      self.asleep = true;
      wake_.wait(lock, [&] { return stopping_ || generation_.load() != seen; });
      self.asleep = false;
      if (stopping_)
        return;
      seen = generation_.load();
      // The job closed before this worker woke, or has its helpers: nothing left to join.
      if (helpers_ == 0) {
        self.restore();
        continue;
      }
      --helpers_;
      running_.fetch_add(1);
      const int callerCpu = callerCpu_;
      lock.unlock();
      if (callerCpu >= 0 && currentCpu() == callerCpu)
        leaveCpu(callerCpu);
      take();
      self.restore();
      lock.lock();
      if (running_.fetch_sub(1) == 1)
        done_.notify_one();
    }
  }

  std::mutex busy_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::vector<std::unique_ptr<Worker>> workers_;
  const std::function<void(int64_t)> *piece_ = nullptr;
  int64_t pieces_ = 0;
  std::atomic<int64_t> next_{0};
  // Places left for workers in the current job; workers in it now.
  int helpers_ = 0;
  std::atomic<int> running_{0};
  int callerCpu_ = -1; // where the caller of the current job runs
  std::atomic<uint64_t> generation_{0};
  std::exception_ptr failure_;
  bool stopping_ = false;
};

LoopPool &pool() {
  static LoopPool p;
  return p;
}

} // namespace

// A woken worker can land on its caller's CPU and stay there: both threads keep that CPU busy, so
// the scheduler sees no reason to move either, and the loop runs at half the speed of one thread
// while another CPU idles. Narrowing the affinity for a moment moves the thread at once.
void leaveCpu(int cpu) {
#if defined(__linux__)
  cpu_set_t allowed;
  if (cpu < 0 || cpu >= CPU_SETSIZE || sched_getaffinity(0, sizeof allowed, &allowed) != 0 ||
      !CPU_ISSET(cpu, &allowed) || CPU_COUNT(&allowed) < 2)
    return;
  cpu_set_t others = allowed;
  CPU_CLR(cpu, &others);
  if (sched_setaffinity(0, sizeof others, &others) == 0)
    sched_setaffinity(0, sizeof allowed, &allowed);
#else
  (void)cpu;
#endif
}

int loopThreads() { return std::max(1, openblas_get_num_threads()); }

int loopThreadsHere() { return tlInsidePiece ? 1 : loopThreads(); }

void parallelFor(int64_t count, int64_t grain,
                 const std::function<void(int64_t begin, int64_t end)> &body) {
  if (count <= 0)
    return;
  grain = std::max<int64_t>(grain, 1);
  const int threads =
      static_cast<int>(std::min<int64_t>(loopThreadsHere(), count / grain));
  if (threads <= 1) {
    body(0, count);
    return;
  }
  // A few pieces per thread even out uneven rows; each piece is a fixed range of items.
  const int64_t pieces = std::min<int64_t>(count / grain, int64_t(threads) * 4);
  const std::function<void(int64_t)> piece = [&](int64_t k) {
    const bool outer = tlInsidePiece;
    tlInsidePiece = true;
    struct Restore {
      bool value;
      ~Restore() { tlInsidePiece = value; }
    } restore{outer};
    body(count * k / pieces, count * (k + 1) / pieces);
  };
  if (!pool().run(threads, pieces, piece))
    body(0, count);
}

} // namespace vkl::mlrt
