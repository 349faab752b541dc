#include "ModelStore/Internal/BackgroundDigest.hpp"

#include <algorithm>
#include <cstring>

namespace vkl::store {
namespace {

// Blocks kept between digests: one digest's worth, so memory stays bounded when several run at
// once.
constexpr std::size_t kKeptBlocks = BackgroundDigest::blockCount;

class BlockShelf {
public:
  static BlockShelf &shared() {
    static BlockShelf shelf;
    return shelf;
  }
  // A block of blockBytes; its bytes are whatever a digest before left there.
  std::unique_ptr<char[]> take() {
    {
      std::lock_guard guard(keptLock_);
      if (!kept_.empty()) {
        std::unique_ptr<char[]> block = std::move(kept_.back());
        kept_.pop_back();
        return block;
      }
    }
    // Not zeroed: every byte is written before it is hashed.
    return std::make_unique_for_overwrite<char[]>(BackgroundDigest::blockBytes);
  }
  void give(std::unique_ptr<char[]> block) {
    std::lock_guard guard(keptLock_);
    if (kept_.size() < kKeptBlocks)
      kept_.push_back(std::move(block));
  }

private:
  std::mutex keptLock_; // guards kept_
  std::vector<std::unique_ptr<char[]>> kept_;
};

} // namespace

BackgroundDigest::BackgroundDigest() : blocks_(blockCount) {
  for (Block &block : blocks_)
    free_.push_back(&block);
}

BackgroundDigest::~BackgroundDigest() {
  if (hasher_.joinable()) {
    {
      std::lock_guard guard(lock_);
      stopping_ = true;
    }
    changed_.notify_all();
    hasher_.join();
  }
  for (Block &block : blocks_)
    if (block.bytes)
      BlockShelf::shared().give(std::move(block.bytes));
}

void BackgroundDigest::update(const char *data, std::size_t count) {
  while (count > 0) {
    if (filling_ == nullptr) {
      std::unique_lock guard(lock_);
      changed_.wait(guard, [&] { return !free_.empty() || failure_; });
      if (failure_)
        std::rethrow_exception(failure_);
      filling_ = free_.back();
      free_.pop_back();
      guard.unlock();
      if (!filling_->bytes)
        filling_->bytes = BlockShelf::shared().take();
      filling_->used = 0;
    }
    const std::size_t take = std::min(count, blockBytes - filling_->used);
    std::memcpy(filling_->bytes.get() + filling_->used, data, take);
    filling_->used += take;
    data += take;
    count -= take;
    if (filling_->used == blockBytes)
      submitFilling();
  }
}

// A body smaller than one block never starts the thread.
void BackgroundDigest::submitFilling() {
  if (!hasher_.joinable())
    hasher_ = std::thread([this] { hashQueued(); });
  {
    std::lock_guard guard(lock_);
    queued_.push_back(filling_);
  }
  filling_ = nullptr;
  changed_.notify_all();
}

void BackgroundDigest::hashQueued() {
  std::unique_lock guard(lock_);
  for (;;) {
    changed_.wait(guard, [&] { return stopping_ || finishing_ || !queued_.empty(); });
    if (stopping_ || (queued_.empty() && finishing_))
      return;
    Block *block = queued_.front();
    queued_.pop_front();
    guard.unlock();
    try {
      sha_.update(block->bytes.get(), block->used);
    } catch (...) {
      guard.lock();
      failure_ = std::current_exception();
      changed_.notify_all();
      return;
    }
    guard.lock();
    free_.push_back(block);
    changed_.notify_all();
  }
}

std::string BackgroundDigest::hexDigest() {
  if (hasher_.joinable()) {
    {
      std::lock_guard guard(lock_);
      finishing_ = true;
    }
    changed_.notify_all();
    hasher_.join();
    if (failure_)
      std::rethrow_exception(failure_);
  }
  // The thread has stopped: the last, partly filled block is hashed here.
  if (filling_ != nullptr)
    sha_.update(filling_->bytes.get(), filling_->used);
  filling_ = nullptr;
  return SHA256::hex(sha_.finalize());
}

} // namespace vkl::store
