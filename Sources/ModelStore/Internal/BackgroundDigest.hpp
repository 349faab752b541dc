#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ModelStore/SHA256.hpp"

namespace vkl::store {

// The SHA-256 of a file while it is written, hashed on a thread of its own that reads each block
// back once the writer has put it in the file, so that hashing overlaps receiving and writing and
// the writing thread copies nothing for it. The bytes hashed are the bytes in the file. A body
// smaller than one block never starts the thread. One thread calls `written` and `hexDigest`.
class BackgroundDigest {
public:
  static constexpr std::size_t blockBytes = 1u << 20;

  // Hashes the file open for reading as `fd` (which it does not own) from its start. Throws
  // std::runtime_error when the crypto library cannot start a computation.
  explicit BackgroundDigest(int fd);
  // Stops the hashing thread; what it had not hashed yet is dropped.
  ~BackgroundDigest();
  BackgroundDigest(const BackgroundDigest &) = delete;
  BackgroundDigest &operator=(const BackgroundDigest &) = delete;

  // The file now holds `total` bytes from its start (never fewer than told before).
  void written(std::uint64_t total);

  // The lower-case hex SHA-256 of the bytes written; waits for the hashing thread. Call once.
  // Throws what the hashing threw, and std::runtime_error when the file is shorter than written.
  std::string hexDigest();

private:
  void hashUpTo(std::uint64_t end);
  void hashWritten();

  int fd_;
  SHA256 sha_;
  std::unique_ptr<char[]> buffer_; // blockBytes
  std::uint64_t total_ = 0;        // the writer's count
  std::uint64_t hashed_ = 0;       // the hashing thread's, the caller's once it has stopped
  std::thread hasher_;

  std::mutex lock_; // guards written_, finishing_, stopping_, failure_
  std::condition_variable changed_;
  std::uint64_t written_ = 0;
  bool finishing_ = false;
  bool stopping_ = false;
  std::exception_ptr failure_;
};

} // namespace vkl::store
