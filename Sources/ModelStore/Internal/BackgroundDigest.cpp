#include "ModelStore/Internal/BackgroundDigest.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace vkl::store {
namespace {

// Buffers kept between digests, so that a download of many files touches fresh memory once.
constexpr std::size_t kKeptBuffers = 4;

class BufferShelf {
public:
  static BufferShelf &shared() {
    static BufferShelf shelf;
    return shelf;
  }
  // A buffer of blockBytes; its bytes are whatever a digest before left there.
  std::unique_ptr<char[]> take() {
    {
      std::lock_guard guard(keptLock_);
      if (!kept_.empty()) {
        std::unique_ptr<char[]> buffer = std::move(kept_.back());
        kept_.pop_back();
        return buffer;
      }
    }
    // Not zeroed: every byte is read into before it is hashed.
    return std::make_unique_for_overwrite<char[]>(BackgroundDigest::blockBytes);
  }
  void give(std::unique_ptr<char[]> buffer) {
    std::lock_guard guard(keptLock_);
    if (kept_.size() < kKeptBuffers)
      kept_.push_back(std::move(buffer));
  }

private:
  std::mutex keptLock_; // guards kept_
  std::vector<std::unique_ptr<char[]>> kept_;
};

} // namespace

BackgroundDigest::BackgroundDigest(int fd) : fd_(fd), buffer_(BufferShelf::shared().take()) {}

BackgroundDigest::~BackgroundDigest() {
  if (hasher_.joinable()) {
    {
      std::lock_guard guard(lock_);
      stopping_ = true;
    }
    changed_.notify_all();
    hasher_.join();
  }
  BufferShelf::shared().give(std::move(buffer_));
}

void BackgroundDigest::written(std::uint64_t total) {
  const std::uint64_t before = total_;
  total_ = std::max(total_, total);
  if (!hasher_.joinable()) {
    if (total_ < blockBytes)
      return;
    hasher_ = std::thread([this] { hashWritten(); });
  }
  {
    std::lock_guard guard(lock_);
    written_ = total_;
  }
  // Woken once per block, not per receive.
  if (total_ / blockBytes != before / blockBytes)
    changed_.notify_all();
}

void BackgroundDigest::hashUpTo(std::uint64_t end) {
  while (hashed_ < end) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(blockBytes, end - hashed_));
    std::size_t got = 0;
    while (got < want) {
      const ssize_t n =
          ::pread(fd_, buffer_.get() + got, want - got, static_cast<off_t>(hashed_ + got));
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0)
        throw std::system_error(errno, std::generic_category(), "read back a download");
      if (n == 0)
        throw std::runtime_error("a download's file is shorter than what was written to it");
      got += static_cast<std::size_t>(n);
    }
    sha_.update(buffer_.get(), want);
    hashed_ += want;
  }
}

void BackgroundDigest::hashWritten() {
  std::unique_lock guard(lock_);
  for (;;) {
    changed_.wait(guard,
                  [&] { return stopping_ || finishing_ || written_ - hashed_ >= blockBytes; });
    if (stopping_)
      return;
    // Whole blocks while the writer goes on; everything once it has finished.
    const std::uint64_t end =
        finishing_ ? written_ : hashed_ + (written_ - hashed_) / blockBytes * blockBytes;
    if (finishing_ && end == hashed_)
      return;
    guard.unlock();
    try {
      hashUpTo(end);
    } catch (...) {
      guard.lock();
      failure_ = std::current_exception();
      return;
    }
    guard.lock();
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
  // The thread has stopped (or never started): what is left is hashed here.
  hashUpTo(total_);
  return SHA256::hex(sha_.finalize());
}

} // namespace vkl::store
