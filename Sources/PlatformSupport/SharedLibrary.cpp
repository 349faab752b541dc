/*
 * Opens a library lazily and hands out its handle and its symbols. Every lookup first passes
 * through one call_once, which tries the files in order and leaves behind either a handle or a
 * failure text. Both are only read after that, so the readers need no lock.
 */
#include "PlatformSupport/SharedLibrary.hpp"

#include <dlfcn.h>

#include <utility>

namespace vkl {

SharedLibrary::SharedLibrary(std::vector<std::string> files, std::string label,
                             FailureText failureText, std::vector<std::string> required)
    : files_(std::move(files)), label_(std::move(label)), failureText_(std::move(failureText)),
      required_(std::move(required)) {}

SharedLibrary::FailureText SharedLibrary::neededFor(std::string file, std::string purpose) {
  return [file = std::move(file), purpose = std::move(purpose)](const char *reason) {
    return "cannot load " + file + ", which " + purpose + " needs" +
           (reason ? std::string(": ") + reason : std::string());
  };
}

SharedLibrary::FailureText SharedLibrary::named(std::string name, std::string file) {
  return [name = std::move(name), file = std::move(file)](const char *reason) {
    return "cannot load " + name + ": " + (reason ? std::string(reason) : file);
  };
}

void SharedLibrary::open() const {
  std::call_once(opened_, [this] {
    std::string reason;
    bool hasReason = false;
    for (const std::string &file : files_) {
      void *library = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (library == nullptr) {
        // dlerror describes the latest failure and clears it, so it is read at once and copied
        // into a string before another dl call can replace the text.
        const char *why = ::dlerror();
        hasReason = why != nullptr;
        reason = hasReason ? why : "";
        continue;
      }
      const std::string *missing = nullptr;
      for (const std::string &name : required_)
        if (::dlsym(library, name.c_str()) == nullptr) {
          missing = &name;
          break;
        }
      if (missing == nullptr) {
        handle_ = library;
        return;
      }
      // Another file of the list may be the complete one.
      ::dlclose(library);
      // Each failure replaces the one before: if the first file lacks a symbol and the second does
      // not open, the message carries the second's reason.
      reason = file + " has no " + *missing;
      hasReason = true;
    }
    failure_ = failureText_(hasReason ? reason.c_str() : nullptr);
  });
}

void *SharedLibrary::handle() const {
  open();
  if (handle_ == nullptr)
    throw SharedLibraryError(failure_);
  return handle_;
}

bool SharedLibrary::available() const {
  open();
  return handle_ != nullptr;
}

void *SharedLibrary::symbol(const char *name) const {
  // handle() throws before dlsym could get a null handle, which glibc takes as a search of the
  // whole program.
  void *found = ::dlsym(handle(), name);
  if (found == nullptr)
    throw SharedLibraryError(label_ + " has no " + name);
  return found;
}

} // namespace vkl
