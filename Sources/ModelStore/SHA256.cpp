/*
 * Computes SHA-256 through OpenSSL's EVP interface, in pieces or in one call. Construction starts
 * the digest, updates feed it, and finalizing frees the context and leaves it null, which marks
 * the object as spent. The static helpers run that same sequence on a local object.
 */
#include "ModelStore/SHA256.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace vkl {

struct SHA256::Impl {
  EVP_MD_CTX *context = nullptr;
  // Freeing null does nothing in OpenSSL, so this also holds after finalize.
  ~Impl() { EVP_MD_CTX_free(context); }
};

SHA256::SHA256() : impl_(std::make_unique<Impl>()) {
  impl_->context = EVP_MD_CTX_new();
  // On a throw here ~SHA256 does not run, but the already built impl_ is destroyed and frees the
  // context.
  if (impl_->context == nullptr || EVP_DigestInit_ex(impl_->context, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256: cannot start a digest");
}

SHA256::~SHA256() = default;
SHA256::SHA256(SHA256 &&) noexcept = default;
SHA256 &SHA256::operator=(SHA256 &&) noexcept = default;

void SHA256::update(const void *data, std::size_t count) {
  // A null impl_ means the object was moved from. This precedes the empty check, so even an empty
  // update throws on a spent object.
  if (!impl_ || impl_->context == nullptr)
    throw std::logic_error("SHA-256: update after finalize");
  if (count == 0)
    return;
  if (EVP_DigestUpdate(impl_->context, data, count) != 1)
    throw std::runtime_error("SHA-256: update failed");
}

void SHA256::update(std::span<const std::uint8_t> bytes) { update(bytes.data(), bytes.size()); }

void SHA256::update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

SHA256::Digest SHA256::finalize() {
  if (!impl_ || impl_->context == nullptr)
    throw std::logic_error("SHA-256: finalize called twice");
  Digest out{};
  unsigned int length = 0;
  const int ok = EVP_DigestFinal_ex(impl_->context, out.data(), &length);
  // Released before the result is checked, so a failed finalize spends the object too.
  EVP_MD_CTX_free(impl_->context);
  impl_->context = nullptr;
  if (ok != 1 || length != out.size())
    throw std::runtime_error("SHA-256: finalize failed");
  return out;
}

std::string SHA256::hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t byte : bytes) {
    // High half first: 0xA5 becomes "a5".
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0F]);
  }
  return text;
}

SHA256::Digest SHA256::digest(std::span<const std::uint8_t> bytes) {
  SHA256 sha;
  sha.update(bytes);
  return sha.finalize();
}

SHA256::Digest SHA256::digest(std::string_view bytes) {
  SHA256 sha;
  sha.update(bytes);
  return sha.finalize();
}

std::string SHA256::hexDigest(std::span<const std::uint8_t> bytes) { return hex(digest(bytes)); }

std::string SHA256::hexDigest(std::string_view bytes) { return hex(digest(bytes)); }

} // namespace vkl
