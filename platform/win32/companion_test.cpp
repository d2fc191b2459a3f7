/*
 * Checks that the companion search lists the variable's absolute folders first, then the program's
 * own folder, then its install's libexec and lib folders, and that a lookup for the running
 * program finds a program only in those places.
 */
#include "platform/win32/companion.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <vector>

#include "base/env.h"

namespace win32 {
namespace {

namespace fs = std::filesystem;

// One layout: a display name, the program's path, the variable's value (nullopt unsets it) and the
// folders expected, in order.
struct Case {
  const char* name;
  const char* program;
  std::optional<std::string> variable;
  std::vector<fs::path> folders;
};

// Lets gtest print a failing case by its name instead of its raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class CompanionFolders : public ::testing::TestWithParam<Case> {};

// Only the program's own folder and its install's are searched, never a folder the build
// happened to use, and the variable's folders come first.
TEST_P(CompanionFolders, AreTheProgramsOwnAndTheVariables) {
  // Scoped so the variable is restored after each case; nullopt removes it for the case.
  base::ScopedEnvVar variable(kCompanionPathVariable, GetParam().variable);
  EXPECT_EQ(companion_folders(GetParam().program), GetParam().folders);
}

// InstalledService expects libexec/tovra twice because the program's own folder is also the
// install's libexec folder and duplicates are kept; VariableFirstAbsoluteOnly drops both the empty
// entry and relative/x.
INSTANTIATE_TEST_SUITE_P(
    Layouts, CompanionFolders,
    ::testing::Values(
        Case{"Installed", "/opt/t/bin/tovra", std::nullopt, {"/opt/t/bin", "/opt/t/libexec/tovra", "/opt/t/lib/tovra"}},
        Case{"InstalledService",
             "/opt/t/libexec/tovra/camera-host",
             std::nullopt,
             {"/opt/t/libexec/tovra", "/opt/t/libexec/tovra", "/opt/t/lib/tovra"}},
        Case{"Elsewhere", "/home/u/build/app/tovra", std::nullopt, {"/home/u/build/app"}},
        Case{"VariableFirstAbsoluteOnly",
             "/home/u/copy/tovra",
             "/b/service::relative/x:/b/plugin",
             {"/b/service", "/b/plugin", "/home/u/copy"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FindCompanion, FindsOnlyWhatTheVariableOrTheProgramsFolderHolds) {
  base::ScopedEnvVar variable(kCompanionPathVariable, std::nullopt);
  // With the variable unset, only the test binary's own folder and install are searched, and the
  // test expects no service there.
  EXPECT_FALSE(find_companion("tovra-camera-service", CompanionKind::Program));
  // /bin is listed first, so sh is expected at /bin/sh even where /usr/bin also holds one.
  base::ScopedEnvVar shell(kCompanionPathVariable, "/bin:/usr/bin");
  EXPECT_EQ(find_companion("sh", CompanionKind::Program), fs::path("/bin/sh"));
}

}  // namespace
}  // namespace win32
