#pragma once

// Every entry under a folder with what a run that only plans must not change: names, sizes,
// modes, modification times and inode numbers. Two snapshots compare equal only when nothing
// was added, removed, replaced, rewritten or touched.
//
//   const auto before = vkl::testsupport::snapshot(folder);
//   ...
//   EXPECT_EQ(vkl::testsupport::snapshot(folder), before);

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>

namespace vkl::testsupport {

struct TreeEntry {
  std::uintmax_t size;
  unsigned mode;
  long long mtime; // nanoseconds
  unsigned long long inode;
  bool operator==(const TreeEntry &) const = default;
};

inline std::ostream &operator<<(std::ostream &out, const TreeEntry &entry) {
  return out << "{size " << entry.size << ", mode " << std::oct << entry.mode << std::dec
             << ", mtime " << entry.mtime << ", inode " << entry.inode << "}";
}

// Every entry under `root` (not `root` itself) by path relative to it; symbolic links as
// themselves, not followed.
inline std::map<std::string, TreeEntry> snapshot(const std::filesystem::path &root) {
  std::map<std::string, TreeEntry> out;
  for (const auto &entry : std::filesystem::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    out[std::filesystem::relative(entry.path(), root).string()] = {
        S_ISREG(st.st_mode) ? static_cast<std::uintmax_t>(st.st_size) : 0,
        static_cast<unsigned>(st.st_mode),
        static_cast<long long>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
        static_cast<unsigned long long>(st.st_ino)};
  }
  return out;
}

} // namespace vkl::testsupport
