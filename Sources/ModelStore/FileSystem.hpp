#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vkl {

using FileBytes = std::vector<std::uint8_t>;

// The size and lower-case hex SHA-256 of a file's content.
struct FileDigest {
  std::int64_t size = 0;
  std::string sha256;
  bool operator==(const FileDigest &) const = default;
};

// The store's file interface. Paths are plain strings, absolute or relative to the working
// directory. Implementations hold no state beyond their cache root; every member may be called
// from several threads at once.
class FileSystem {
public:
  virtual ~FileSystem() = default;

  // Something (file or folder) is at the path. Never throws.
  virtual bool exists(const std::string &path) const = 0;
  // The item's byte count; absent when it is missing or has no size. Never throws.
  virtual std::optional<std::int64_t> size(const std::string &path) const = 0;
  // The whole file. Throws on failure.
  virtual FileBytes read(const std::string &path) const = 0;
  // Creates or replaces the file. Throws on failure.
  virtual void write(const std::string &path, std::span<const std::uint8_t> bytes) const = 0;
  // Creates the folder and every missing parent; an existing folder is fine. Throws on failure.
  virtual void makeDirectory(const std::string &path) const = 0;
  // Moves `from` to `to`, replacing a file there; a folder at `to` is never removed (the move
  // fails). Throws on failure.
  virtual void move(const std::string &from, const std::string &to) const = 0;
  // Removes the item; failures are ignored.
  virtual void remove(const std::string &path) const noexcept = 0;
  // The cache root folder. Never throws.
  virtual std::string defaultCacheRoot() const = 0;
  // Entry names of a folder, not recursive; empty on any failure. The default is always empty.
  virtual std::vector<std::string> listDirectory(const std::string &path) const;
  // A folder is at the path (links followed). Never throws. The default is always false.
  virtual bool isDirectory(const std::string &path) const;
  // Size and SHA-256 of the file. The default reads the whole file with `read`; a read failure
  // propagates.
  virtual FileDigest digest(const std::string &path) const;
  // Creates a new empty file whose name is `prefix` followed by a unique suffix (mode 0600) and
  // returns its path, so that two writers never share a file. Throws ModelStoreError.io.
  virtual std::string createUniqueFile(const std::string &prefix) const;
};

// The file system of every store this system builds: std::filesystem and POSIX calls, passing
// their errors through (std::filesystem::filesystem_error), with atomic writes.
class FoundationFileSystem final : public FileSystem {
public:
  // An empty cache root counts as none.
  explicit FoundationFileSystem(std::optional<std::string> cacheRoot = std::nullopt);

  const std::optional<std::string> &cacheRoot() const noexcept { return cacheRoot_; }

  bool exists(const std::string &path) const override;
  std::optional<std::int64_t> size(const std::string &path) const override;
  FileBytes read(const std::string &path) const override;
  // Writes into a temporary file beside the target, then renames it over the target.
  void write(const std::string &path, std::span<const std::uint8_t> bytes) const override;
  void makeDirectory(const std::string &path) const override;
  // A rename, which replaces a file at `to` in one step; a folder at `to` fails it with EISDIR.
  void move(const std::string &from, const std::string &to) const override;
  // A folder goes with its contents.
  void remove(const std::string &path) const noexcept override;
  // The cache root when set; else $XDG_CACHE_HOME when it is an absolute path; else the home
  // folder followed by "/.cache". The environment is read on every call.
  std::string defaultCacheRoot() const override;
  std::vector<std::string> listDirectory(const std::string &path) const override;
  bool isDirectory(const std::string &path) const override;
  // Streams the file in 1 MiB chunks. Throws ModelStoreError.io "cannot open <path>: <reason>"
  // when it cannot be opened; read errors propagate.
  FileDigest digest(const std::string &path) const override;

private:
  std::optional<std::string> cacheRoot_;
};

// The same operations over plain POSIX calls; every failure is ModelStoreError.io naming the call
// and the path ("open(<path>)", "read(<path>)", "create(<path>)", "write(<path>)",
// "mkdir(<prefix>)", "rename(<from> -> <to>)"). Its cache root is required; it cannot list.
class POSIXFileSystem final : public FileSystem {
public:
  explicit POSIXFileSystem(std::string cacheRoot);

  bool exists(const std::string &path) const override;
  std::optional<std::int64_t> size(const std::string &path) const override;
  FileBytes read(const std::string &path) const override;
  void write(const std::string &path, std::span<const std::uint8_t> bytes) const override;
  void makeDirectory(const std::string &path) const override;
  void move(const std::string &from, const std::string &to) const override;
  // unlink(2) only: a folder stays.
  void remove(const std::string &path) const noexcept override;
  std::string defaultCacheRoot() const override;
  bool isDirectory(const std::string &path) const override;
  // Streams the file through one 64 KiB buffer.
  FileDigest digest(const std::string &path) const override;

private:
  std::string cacheRoot_;
};

} // namespace vkl
