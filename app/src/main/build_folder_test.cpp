// The build stays in its folder: configured and built with an empty home, the home stays empty.
// Registering the camera component for the user is a step of its own (cmake --install,
// scripts/demo), never a side effect of building.
//
// A fresh tree is configured with HOME pointing at an empty folder. Its build steps are read
// from the build graph: compiling and linking write only into the tree, and every other step
// must be one of CMake's own scripts, which are then run the way the build runs them. A step
// that runs a program of its own making (which could write anywhere: a registration in the
// user's data folder, say) fails the test by name.
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/child_process.h"
#include "base/testing/temp_folder.h"

namespace shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// `command` with only HOME to find the user's folders by: the user's own are out of reach. A
// compiler launcher from the caller's environment goes too: its cache in the home folder is the
// user's choice, not the build's doing.
std::vector<std::string> with_home(const fs::path& home, std::vector<std::string> command) {
  std::vector<std::string> out{"env",
                               "-u", "CMAKE_C_COMPILER_LAUNCHER",
                               "-u", "CMAKE_CXX_COMPILER_LAUNCHER",
                               "-u", "LOCALAPPDATA",
                               "-u", "XDG_DATA_HOME",
                               "-u", "XDG_CONFIG_HOME",
                               "-u", "XDG_CACHE_HOME",
                               "-u", "XDG_STATE_HOME",
                               "HOME=" + home.string()};
  out.insert(out.end(), command.begin(), command.end());
  return out;
}

std::vector<std::string> split(const std::string& text, const std::string& separator) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (size_t at; (at = text.find(separator, from)) != std::string::npos; from = at + separator.size()) {
    parts.push_back(text.substr(from, at - from));
  }
  parts.push_back(text.substr(from));
  return parts;
}

std::string program_of(const std::string& part) {
  std::istringstream words(part);
  std::string first;
  words >> first;
  return fs::path(first).filename().string();
}

// What the home folder holds, for a failure's message.
std::string contents(const fs::path& home) {
  std::string listed;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(home)) {
    listed += "\n  " + fs::relative(entry.path(), home).string();
  }
  return listed;
}

// The value of `name` in the tree's CMakeCache.txt.
std::string cached(const fs::path& tree, const std::string& name) {
  const base::testing::Outcome cache = base::testing::run({"grep", "-E", "^" + name + ":[A-Z]+=", (tree / "CMakeCache.txt").string()});
  const size_t equals = cache.output.find('=');
  if (equals == std::string::npos) return {};
  std::string value = cache.output.substr(equals + 1);
  while (!value.empty() && value.back() == '\n') value.pop_back();
  return value;
}

TEST(BuildFolder, ABuildIntoAnEmptyHomeLeavesItEmpty) {
  base::testing::TempFolder root("tovra-build-home");
  const fs::path home = root.path() / "home";
  const fs::path tree = root.path() / "tree";
  fs::create_directories(home);
  const base::testing::Outcome configured = base::testing::run(
      with_home(home, {CMAKE_COMMAND, "-S", SOURCE_DIR, "-B", tree.string(), "-G", "Ninja",
                       "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DTOVRA_BENCH=OFF"}),
      300s);
  ASSERT_EQ(configured.status, 0) << configured.output;
  EXPECT_TRUE(fs::is_empty(home)) << "configuring wrote into the home folder:" << contents(home);

  const base::testing::Outcome graph = base::testing::run({"ninja", "-C", tree.string(), "-t", "commands", "all"}, 60s);
  ASSERT_EQ(graph.status, 0) << graph.output;
  // What compiles, archives and links writes its output into the tree; CMake runs its scripts.
  const std::string cmake = fs::path(cached(tree, "CMAKE_COMMAND")).filename().string();
  std::set<std::string> builders{"ccache"};
  for (const char* tool : {"CMAKE_CXX_COMPILER", "CMAKE_C_COMPILER", "CMAKE_AR", "CMAKE_RANLIB"}) {
    builders.insert(fs::path(cached(tree, tool)).filename().string());
  }
  std::istringstream lines(graph.output);
  size_t scripts = 0;
  for (std::string line; std::getline(lines, line);) {
    bool compiles = false;
    bool foreign = false;
    for (const std::string& part : split(line, " && ")) {
      const std::string program = program_of(part);
      if (program.empty() || program == ":" || program == "cd" || program == cmake) continue;
      (builders.count(program) != 0 ? compiles : foreign) = true;
    }
    EXPECT_FALSE(foreign) << "a build step runs a program of its own: " << line;
    if (compiles || foreign) continue;
    // One of CMake's own scripts (the embedded texts and icons): run as the build runs it.
    const base::testing::Outcome step = base::testing::run(with_home(home, {"sh", "-c", line}), 60s);
    EXPECT_EQ(step.status, 0) << line << "\n" << step.output;
    ++scripts;
  }
  EXPECT_GT(scripts, 0u) << "no script step was found: the graph was not read";
  EXPECT_TRUE(fs::is_empty(home)) << "a build step wrote into the home folder:" << contents(home);
}

}  // namespace
}  // namespace shell
