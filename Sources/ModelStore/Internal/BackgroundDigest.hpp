#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ModelStore/SHA256.hpp"

namespace vkl::store {

// The SHA-256 of a byte stream, hashed on a thread of its own once the stream passes one block,
// so that hashing a download overlaps receiving and writing it instead of following each
// receive. `update` copies the bytes into one of a few blocks and returns at once unless every
// block is still waiting to be hashed. The blocks come from a few kept for the whole process, so
// a download of many files touches fresh memory once, not per file. One thread calls `update`
// and `hexDigest`.
class BackgroundDigest {
public:
  static constexpr std::size_t blockBytes = 1u << 20;
  static constexpr std::size_t blockCount = 4;

  // Throws std::runtime_error when the crypto library cannot start a computation.
  BackgroundDigest();
  // Stops the hashing thread; what it had not hashed yet is dropped, and the blocks go back.
  ~BackgroundDigest();
  BackgroundDigest(const BackgroundDigest &) = delete;
  BackgroundDigest &operator=(const BackgroundDigest &) = delete;

  void update(const char *data, std::size_t count);

  // The lower-case hex SHA-256 of every byte given; waits for the hashing thread. Call once.
  // Throws what the hashing threw.
  std::string hexDigest();

private:
  struct Block {
    std::unique_ptr<char[]> bytes; // blockBytes, or none until first filled
    std::size_t used = 0;
  };

  void submitFilling();
  void hashQueued();

  SHA256 sha_;
  std::vector<Block> blocks_;
  Block *filling_ = nullptr;
  std::thread hasher_;

  std::mutex lock_; // guards queued_, free_, finishing_, stopping_, failure_
  std::condition_variable changed_;
  std::deque<Block *> queued_;
  std::vector<Block *> free_;
  bool finishing_ = false;
  bool stopping_ = false;
  std::exception_ptr failure_;
};

} // namespace vkl::store
