/*
 * Turns the paths a user typed into the list of files to run on, opening folders on the way. Each
 * path goes through folderId; one that is no folder is kept untouched, while a folder is walked by
 * list, whose relative names are then filtered by extension and joined to the folder as typed. The
 * set of seen folders is shared down one walk.
 */
#include "VelkorCLI/Execution/Inputs.hpp"

#include "VelkorCLI/RunError.hpp"

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>

namespace vkl {

namespace {

namespace fs = std::filesystem;

struct Listing {
  std::vector<std::string> names;
  bool passedFolders = false;
};

// Inode numbers are unique only within one file system, so the device belongs to the identity. The
// ordering exists for std::set.
struct FolderId {
  dev_t device;
  ino_t inode;
  bool operator<(const FolderId &other) const {
    return device != other.device ? device < other.device : inode < other.inode;
  }
};

// stat follows links, so a link to a folder counts as a folder. A path that cannot be examined
// gives nothing and is treated by expand as a plain file.
std::optional<FolderId> folderId(const std::string &path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    return std::nullopt;
  return FolderId{info.st_dev, info.st_ino};
}

void list(const std::string &folder, bool recursive, const std::string &prefix,
          std::set<FolderId> &seen, Listing &listing) {
  std::vector<std::string> names;
  for (const fs::directory_entry &entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  // Directory iteration has no defined order; sorting makes runs repeatable. A subfolder's entries
  // land where its own name sorts, so folder "a" holding "b.wav" gives "a/b.wav" before "a.wav".
  std::sort(names.begin(), names.end());
  for (const std::string &name : names) {
    if (name.empty() || name.front() == '.')
      continue;
    const std::string path = folder + "/" + name;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
      continue; // a dangling link
    if (!S_ISDIR(info.st_mode)) {
      listing.names.push_back(prefix + name);
      continue;
    }
    if (!recursive) {
      listing.passedFolders = true;
      continue;
    }
    // A folder reached twice (a link back up, or two links to one folder) is listed once.
    if (!seen.insert(FolderId{info.st_dev, info.st_ino}).second)
      continue;
    list(path, recursive, prefix + name + "/", seen, listing);
  }
}

// The folder as typed and an entry name joined by one "/": "talks/" and "a.wav" give
// "talks/a.wav", not "talks//a.wav".
std::string joined(const std::string &folder, const std::string &name) {
  // Stops at one character so that the root stays "/" instead of becoming empty.
  size_t end = folder.size();
  while (end > 1 && folder[end - 1] == '/')
    --end;
  const std::string base = folder.substr(0, end);
  return base == "/" ? "/" + name : base + "/" + name;
}

} // namespace

std::string lowercaseExtension(const std::string &path) {
  std::string last = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  auto dot = last.rfind('.');
  if (dot == std::string::npos)
    return "";
  std::string extension = last.substr(dot + 1);
  // Only ASCII letters change: 'W' is 87, and 87 + 32 is 'w'.
  for (char &c : extension)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c + 32);
  return extension;
}

Inputs::Expanded Inputs::expand(const std::vector<std::string> &paths,
                                const std::optional<std::set<std::string>> &extensions,
                                const std::string &noun, bool recursive) {
  Expanded expanded;
  if (paths.empty())
    return expanded;
  bool anyFolder = false;
  bool passedFolders = false;
  for (const std::string &path : paths) {
    auto id = folderId(path);
    if (!id) {
      expanded.files.push_back(path);
      continue;
    }
    anyFolder = true;
    // The starting folder is entered first, so a link back to it is not walked again.
    std::set<FolderId> seen = {*id};
    Listing listing;
    list(path, recursive, "", seen, listing);
    passedFolders = passedFolders || listing.passedFolders;
    for (const std::string &name : listing.names) {
      if (!extensions || extensions->count(lowercaseExtension(name)))
        expanded.files.push_back(joined(path, name));
      else
        expanded.skipped.push_back(name);
    }
  }
  expanded.several = paths.size() > 1 || anyFolder;
  if (expanded.files.empty()) {
    std::string joined;
    for (const std::string &path : paths)
      joined += (joined.empty() ? "" : ", ") + path;
    throw RunError("no " + (noun.empty() ? std::string() : noun + " ") + "files in " + joined +
                   (passedFolders ? ". Pass --recursive to look inside its folders" : "") + ".");
  }
  return expanded;
}

} // namespace vkl
