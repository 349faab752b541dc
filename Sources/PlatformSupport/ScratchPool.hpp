#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace vkl {

// Working buffers kept between the calls of an object that is otherwise immutable: each call
// borrows a set of its own (a new one when every set is out) and gives it back when done, so
// overlapping calls never share buffers and a caller of similar sizes allocates once. The sets
// live as long as the pool, except that a set grown past the pool's byte limit (by one unusually
// large call) is freed rather than kept. `Buffers` has `std::size_t capacityBytes() const`.
// Thread-safe.
template <class Buffers> class ScratchPool {
public:
  class Lease {
  public:
    Lease(ScratchPool &pool, std::unique_ptr<Buffers> buffers)
        : pool_(&pool), buffers_(std::move(buffers)) {}
    ~Lease() {
      if (buffers_) {
        pool_->giveBack(std::move(buffers_));
      }
    }
    Lease(Lease &&other) noexcept = default;
    Lease(const Lease &) = delete;
    Lease &operator=(const Lease &) = delete;
    Buffers &operator*() const { return *buffers_; }
    Buffers *operator->() const { return buffers_.get(); }

  private:
    ScratchPool *pool_;
    std::unique_ptr<Buffers> buffers_; // none once moved from
  };

  static constexpr std::size_t defaultKeptBytesLimit = 64u << 20;

  explicit ScratchPool(std::size_t keptBytesLimit = defaultKeptBytesLimit)
      : keptBytesLimit_(keptBytesLimit) {}
  ScratchPool(const ScratchPool &) = delete;
  ScratchPool &operator=(const ScratchPool &) = delete;

  Lease borrow() {
    std::unique_ptr<Buffers> buffers;
    {
      std::lock_guard guard(lock_);
      if (!spare_.empty()) {
        buffers = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    if (!buffers) {
      buffers = std::make_unique<Buffers>();
    }
    return Lease(*this, std::move(buffers));
  }

private:
  void giveBack(std::unique_ptr<Buffers> buffers) noexcept {
    if (buffers->capacityBytes() > keptBytesLimit_) {
      return; // freed here
    }
    try {
      std::lock_guard guard(lock_);
      spare_.push_back(std::move(buffers));
    } catch (...) {
      // No room to keep the set: it is freed instead.
    }
  }

  const std::size_t keptBytesLimit_;
  std::mutex lock_; // guards spare_
  std::vector<std::unique_ptr<Buffers>> spare_;
};

} // namespace vkl
