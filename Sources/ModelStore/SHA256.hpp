#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vkl {

// A running SHA-256 computation over OpenSSL's EVP digest. One object per thread at a time.
class SHA256 {
public:
  using Digest = std::array<std::uint8_t, 32>;

  // Starts a computation. Throws std::runtime_error when the crypto library cannot start one.
  SHA256();
  ~SHA256();
  SHA256(SHA256 &&) noexcept;
  SHA256 &operator=(SHA256 &&) noexcept;

  void update(std::span<const std::uint8_t> bytes);
  void update(const std::vector<std::uint8_t> &bytes) { update(std::span(bytes)); }
  void update(std::string_view bytes);
  void update(const void *data, std::size_t count);

  // The 32 digest bytes. The computation is finished afterwards; a further call throws.
  Digest finalize();

  // Two lower-case hex digits per byte, high nibble first; no bytes give "".
  static std::string hex(std::span<const std::uint8_t> bytes);
  static Digest digest(std::span<const std::uint8_t> bytes);
  static Digest digest(std::string_view bytes);
  static std::string hexDigest(std::span<const std::uint8_t> bytes);
  static std::string hexDigest(std::string_view bytes);

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace vkl
