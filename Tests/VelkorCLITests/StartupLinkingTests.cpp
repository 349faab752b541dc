// The program links at start-up only what parsing, help and the output layer need: every heavy
// library family is opened on first use, so a link line that names one directly would add its
// load time to `velkor --version` without any test failing. This reads the ELF dynamic section.
#include <gtest/gtest.h>

#include <elf.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Reads parts of a file at their offsets: programs with debug information run to 200 MB.
class ElfFile {
public:
  explicit ElfFile(const std::string &path) : in_(path, std::ios::binary) {
    if (!in_)
      throw std::runtime_error("cannot open " + path);
  }

  template <class T> T at(std::uint64_t offset) {
    T value{};
    in_.seekg(static_cast<std::streamoff>(offset));
    if (!in_.read(reinterpret_cast<char *>(&value), sizeof(T)))
      throw std::runtime_error("ELF read past the end at " + std::to_string(offset));
    return value;
  }

  std::string text(std::uint64_t offset) {
    std::string value;
    in_.seekg(static_cast<std::streamoff>(offset));
    for (char c; in_.get(c) && c != '\0';)
      value += c;
    if (!in_)
      throw std::runtime_error("unterminated ELF string at " + std::to_string(offset));
    return value;
  }

private:
  std::ifstream in_;
};

// The DT_NEEDED names of a 64-bit ELF file: the dynamic section's entries and the string table
// section it links to.
std::vector<std::string> neededLibraries(const std::string &path) {
  ElfFile file(path);
  const auto header = file.at<Elf64_Ehdr>(0);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
    throw std::runtime_error("not a 64-bit ELF file");
  const auto section = [&](std::uint64_t index) {
    return file.at<Elf64_Shdr>(header.e_shoff + index * header.e_shentsize);
  };
  std::vector<std::string> needed;
  for (std::uint64_t i = 0; i < header.e_shnum; ++i) {
    const Elf64_Shdr dynamic = section(i);
    if (dynamic.sh_type != SHT_DYNAMIC)
      continue;
    const Elf64_Shdr strings = section(dynamic.sh_link);
    for (std::uint64_t offset = 0; offset + sizeof(Elf64_Dyn) <= dynamic.sh_size;
         offset += sizeof(Elf64_Dyn)) {
      const auto entry = file.at<Elf64_Dyn>(dynamic.sh_offset + offset);
      if (entry.d_tag == DT_NULL)
        break;
      if (entry.d_tag != DT_NEEDED)
        continue;
      needed.push_back(file.text(strings.sh_offset + entry.d_un.d_val));
    }
  }
  return needed;
}

// Library families that are opened on first use (FFmpegLoader, FFTWLoader, BLASLoader, the model
// store's libcurl and libcrypto loaders, the image-format module, OCR, FontLoader for the caption
// renderer), and ICU, the C++ runtime, libgcc, zlib and libyaml, which the program links
// statically (each shared object costs the loader's mapping, relocation and re-protection).
const char *const kNotAtStartup[] = {
    "libavcodec",  "libavformat",  "libavutil",     "libavfilter", "libavdevice", "libswresample",
    "libswscale",  "libfftw3",     "libopenblas",   "libblas",     "libcurl",     "libcrypto",
    "libssl",      "libheif",      "libtiff",       "libjpeg",     "libpng",      "libwebp",
    "libexif",     "libtesseract", "liblept",       "libicuuc",    "libicui18n",  "libicudata",
    "libfreetype", "libharfbuzz",  "libfontconfig", "libstdc++",   "libgcc_s",    "libz",
    "libyaml",
};

// The names in `needed` of those families ("libavutil.so.57" is one, "libcryptsetup.so" is not).
std::vector<std::string> notAtStartup(const std::vector<std::string> &needed) {
  std::vector<std::string> found;
  for (const std::string &name : needed) {
    for (const char *family : kNotAtStartup) {
      const std::size_t length = std::strlen(family);
      if (name.compare(0, length, family) == 0 &&
          (name.size() == length || name[length] == '.' || name[length] == '-' ||
           std::isdigit(static_cast<unsigned char>(name[length]))))
        found.push_back(name);
    }
  }
  return found;
}

TEST(StartupLinkingTests, ProgramLinksNoHeavyLibraryAtStartup) {
  const std::vector<std::string> needed =
      neededLibraries(std::string(VKL_BINARY_DIR) + "/bin/velkor");
  // The reader itself: a dynamically linked program always needs the C library.
  ASSERT_NE(std::find_if(needed.begin(), needed.end(),
                         [](const std::string &name) { return name.rfind("libc.so", 0) == 0; }),
            needed.end());
  for (const std::string &name : notAtStartup(needed))
    ADD_FAILURE() << "velkor links " << name
                  << " at start-up; open it on first use through its loader, or link it statically";
}

TEST(StartupLinkingTests, FindsTheFamiliesInAProgramThatLinksThem) {
  // This test program links FFmpeg (its audio fixtures write media), libcrypto and ICU directly.
  const std::vector<std::string> found = notAtStartup(neededLibraries("/proc/self/exe"));
  const auto has = [&](const char *prefix) {
    return std::any_of(found.begin(), found.end(),
                       [&](const std::string &name) { return name.rfind(prefix, 0) == 0; });
  };
  EXPECT_TRUE(has("libavformat.so"));
  EXPECT_TRUE(has("libcrypto.so"));
  EXPECT_TRUE(has("libicuuc.so"));
  EXPECT_TRUE(has("libstdc++.so"));
  EXPECT_EQ(notAtStartup({"libcryptsetup.so.12", "libavahi-client.so.3", "libc.so.6"}),
            std::vector<std::string>{});
  EXPECT_EQ(notAtStartup({"libpng16.so.16", "libswscale.so.6"}),
            (std::vector<std::string>{"libpng16.so.16", "libswscale.so.6"}));
  // zlib and libyaml, not Zstandard or a library that only begins like them.
  EXPECT_EQ(notAtStartup({"libz.so.1", "libzstd.so.1", "libyaml-0.so.2", "libyamlcpp.so.0"}),
            (std::vector<std::string>{"libz.so.1", "libyaml-0.so.2"}));
  // The caption renderer's libraries (HarfBuzz's subset library with them), not libfontenc.
  EXPECT_EQ(notAtStartup({"libfreetype.so.6", "libharfbuzz.so.0", "libfontconfig.so.1",
                          "libharfbuzz-subset.so.0", "libfontenc.so.1"}),
            (std::vector<std::string>{"libfreetype.so.6", "libharfbuzz.so.0", "libfontconfig.so.1",
                                      "libharfbuzz-subset.so.0"}));
}

} // namespace
