#pragma once

#include "PlatformSupport/MessageError.hpp"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vkl {

// A library that could not be opened, or a function it lacks; the message says which.
class SharedLibraryError : public MessageError {
public:
  using MessageError::MessageError;
};

// A shared library opened with dlopen on first use instead of linked, so that a program that
// never needs it starts without loading it and the libraries it brings. The first of its files
// that opens (and has every required symbol) stays open for the life of the process; when none
// does, every later call reports the same failure without trying again.
// All members are thread-safe; concurrent first callers share one open.
class SharedLibrary {
public:
  // The message of a failed open, from the reason the last file tried gave (null when none).
  using FailureText = std::function<std::string(const char *reason)>;

  // `files` are tried in order (a bare name is searched for as dlopen does); a file that lacks
  // one of `required` is closed and the next tried. `label` names the library in the error of a
  // missing symbol. Opens nothing yet.
  SharedLibrary(std::vector<std::string> files, std::string label, FailureText failureText,
                std::vector<std::string> required = {});
  SharedLibrary(const SharedLibrary &) = delete;
  SharedLibrary &operator=(const SharedLibrary &) = delete;

  // "cannot load <file>, which <purpose> needs", then ": <reason>" when there is one.
  static FailureText neededFor(std::string file, std::string purpose);
  // "cannot load <name>: <reason>", or the file where there is no reason.
  static FailureText named(std::string name, std::string file);

  // The handle of the library, opening it on the first call. Throws SharedLibraryError with
  // the failure text when none of its files opened.
  void *handle() const;

  // Whether one of its files opened; opens it on the first call. Throws no SharedLibraryError.
  bool available() const;

  // The address of `name` in the library. Throws SharedLibraryError: the library's failure
  // text, or "<label> has no <name>".
  void *symbol(const char *name) const;

  // Points `function` at `name` in the library; throws as `symbol` does.
  template <class Function> void bind(const char *name, Function &function) const {
    function = reinterpret_cast<Function>(symbol(name));
  }

private:
  void open() const;

  const std::vector<std::string> files_;
  const std::string label_;
  const FailureText failureText_;
  const std::vector<std::string> required_;
  mutable std::once_flag opened_;
  mutable void *handle_ = nullptr; // written once, under opened_
  mutable std::string failure_;    // written once, under opened_
};

} // namespace vkl
