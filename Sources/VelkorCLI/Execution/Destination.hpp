#pragma once

#include <optional>
#include <string>

namespace vkl {

// Names for output files that never take a name already there.
struct Destination {
  // The sibling of `path` with `suffix` after its stem and `extension` (the input's own when
  // absent), absolute: talk.m4a, "_sonvel" -> /abs/talk_sonvel.m4a.
  static std::string sibling(const std::string &path, const std::string &suffix,
                             const std::optional<std::string> &extension);
  // The first of stem-2.ext … stem-9999.ext beside `path` at which nothing exists (links
  // followed), absolute. Throws RunError naming the path when all 9,998 are taken: a name is
  // never reused.
  static std::string firstFreeName(const std::string &path);
  // `path` with "-<n>" after its stem: the names firstFreeName and create step aside to.
  static std::string numberedName(const std::string &path, int n);
  // Both paths name one existing file: same device and inode once links are resolved (so ./x,
  // symbolic and hard links all count).
  static bool sameFile(const std::string &a, const std::string &b);
  // The caller rule: `candidate` (the --output path or a sibling), moved into `outputDir` when
  // given (created with its parents), absolute; refused with "the output would replace the
  // input. Choose another --output." when it is the input. The path comes back as it is, taken or
  // not: without `force` a taken name steps aside when the file is placed (`place`), numbered from
  // it; refused now (RunError from firstFreeName) only when all its numbered names are taken.
  // Throws RunError, or the platform's error for the folder.
  static std::string choose(const std::string &candidate, const std::string &input,
                            const std::optional<std::string> &outputDir, bool force);

  // A file opened for writing, closed when dropped.
  class File {
  public:
    File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    File(File &&other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }
    File &operator=(File &&) = delete;
    ~File();
    int fd() const { return fd_; }
    // The path actually written.
    const std::string &path() const { return path_; }

  private:
    int fd_;
    std::string path_;
  };
  // Creates the file at `path` (made absolute) exclusively (O_CREAT|O_EXCL, `mode`), so two runs
  // never write one file; when the name is taken by then, the next free name is created
  // instead. Under `force` an existing file is replaced (truncated). Throws RunError, or
  // std::system_error.
  static File create(const std::string &path, bool force, unsigned mode = 0644);
  // Moves the whole file `pending` to `path` and gives the absolute path it took: under `force`
  // over what is there; otherwise never over anything, stepping aside to stem-2.ext, stem-3.ext …
  // beside `path` while the names are taken (another run may have finished first). Throws
  // RunError when every name is taken, std::system_error with the failed move's error otherwise.
  static std::string place(const std::string &pending, const std::string &path, bool force);
};

} // namespace vkl
