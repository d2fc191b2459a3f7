// The build installed to a fresh prefix: no installed program or library names the build
// folder or the source folder. Such a path would be a place where whoever can create it gets
// their program run (the build may sit in a folder anyone can write).
//
// What is read is what a program carries when it runs: the contents of its loaded sections
// (code, constants, the dynamic linker's strings such as a run path). Debug information, which
// records where each file was compiled, is not loaded and is what stripping removes.
#include <elf.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/child_process.h"
#include "base/testing/temp_folder.h"

namespace shell {
namespace {

namespace fs = std::filesystem;

std::vector<char> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The printable runs (4 characters or more, as `strings` reads them) of every loaded section
// of the ELF file `bytes` that contain `needle`.
std::vector<std::string> loaded_strings_with(const std::vector<char>& bytes, const std::string& needle) {
  std::vector<std::string> found;
  Elf64_Ehdr header{};
  if (bytes.size() < sizeof header) return {"not an ELF file"};
  std::memcpy(&header, bytes.data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_shentsize != sizeof(Elf64_Shdr) ||
      header.e_shoff + uint64_t{header.e_shnum} * sizeof(Elf64_Shdr) > bytes.size()) {
    return {"not a whole 64-bit ELF file"};
  }
  for (uint16_t i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr section{};
    std::memcpy(&section, bytes.data() + header.e_shoff + uint64_t{i} * sizeof section, sizeof section);
    if ((section.sh_flags & SHF_ALLOC) == 0 || section.sh_type == SHT_NOBITS) continue;
    if (section.sh_offset + section.sh_size > bytes.size()) return {"a section past the end"};
    const char* begin = bytes.data() + section.sh_offset;
    const char* end = begin + section.sh_size;
    for (const char* at = begin; at < end;) {
      const char* stop = std::find_if(at, end, [](char c) { return c < 0x20 || c > 0x7E; });
      if (stop - at >= 4) {
        std::string run(at, stop);
        if (run.find(needle) != std::string::npos) found.push_back(std::move(run));
      }
      at = stop + 1;
    }
  }
  return found;
}

TEST(ShippingPaths, NoInstalledProgramNamesTheBuildOrSourceFolder) {
  base::testing::TempFolder root("tovra-shipping");
  const fs::path prefix = root.path() / "prefix";
  // The install registers the plug-in for the user: into the test's own data folder.
  const base::testing::Outcome installed =
      base::testing::run({"env", "LOCALAPPDATA=" + (root.path() / "data").string(),
                          "XDG_DATA_HOME=" + (root.path() / "data").string(), CMAKE_COMMAND, "--install", BUILD_DIR,
                          "--prefix", prefix.string()});
  ASSERT_EQ(installed.status, 0) << installed.output;

  std::vector<fs::path> shipped;
  for (const fs::path& folder : {prefix / "bin", prefix / "libexec/tovra", prefix / "lib/tovra"}) {
    for (const auto& entry : fs::directory_iterator(folder)) shipped.push_back(entry.path());
  }
  for (const char* name : {"bin/tovra", "bin/tovra-update", "libexec/tovra/tovra-camera-service",
                           "libexec/tovra/camera-host", "lib/tovra/tovra_source.so"}) {
    EXPECT_NE(std::find(shipped.begin(), shipped.end(), prefix / name), shipped.end()) << name << " is not installed";
  }
  for (const fs::path& file : shipped) {
    const std::vector<char> bytes = read_bytes(file);
    for (const std::string& folder : {std::string(BUILD_DIR), std::string(SOURCE_DIR)}) {
      for (const std::string& found : loaded_strings_with(bytes, folder)) {
        ADD_FAILURE() << file.filename() << " names " << folder << ": " << found;
      }
    }
  }
}

}  // namespace
}  // namespace shell
