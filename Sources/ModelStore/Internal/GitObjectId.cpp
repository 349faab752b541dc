/*
 * Recognises git object ids and computes the one git gives a file's content as a blob: a SHA-1
 * over a short header and then the bytes. Every failure, from opening to the final digest, gives
 * an empty optional instead of an exception of its own.
 */
#include "ModelStore/Internal/GitObjectId.hpp"

#include "ModelStore/SHA256.hpp"
#include "PlatformSupport/UniqueFd.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vkl::store {
namespace {

constexpr std::size_t kGitObjectIdLength = 40;
constexpr std::size_t kChunkBytes = 1024 * 1024;

} // namespace

bool isGitObjectId(std::string_view text) {
  return text.size() == kGitObjectIdLength && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::optional<std::string> gitBlobObjectId(const std::string &path) {
  // Non-blocking, so that opening a FIFO returns at once and the type check below can refuse it.
  const int raw = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0)
    return std::nullopt;
  const UniqueFd closes(raw);
  struct stat info {};
  if (::fstat(raw, &info) != 0 || !S_ISREG(info.st_mode))
    return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha1(), nullptr) != 1)
    return std::nullopt;
  // The size goes in ahead of the content: a 5-byte file starts with "blob 5" and a zero byte. The
  // loop therefore counts what it reads, to compare with this size.
  const std::string header = "blob " + std::to_string(info.st_size) + std::string(1, '\0');
  EVP_DigestUpdate(context.get(), header.data(), header.size());
  std::vector<unsigned char> buffer(kChunkBytes);
  std::int64_t total = 0;
  for (;;) {
    const ssize_t got = ::read(raw, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return std::nullopt;
    if (got == 0)
      break;
    EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got));
    total += got;
  }
  // A file that changed size while read has no one object id.
  if (total != info.st_size)
    return std::nullopt;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1)
    return std::nullopt;
  // SHA-1 fills 20 bytes of the larger array, which gives 40 hex digits.
  return SHA256::hex(std::span<const std::uint8_t>(digest.data(), length));
}

} // namespace vkl::store
