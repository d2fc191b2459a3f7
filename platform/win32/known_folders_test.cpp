/*
 * Checks the Linux folder lookups: parse_user_dir against a table of file texts, and
 * known_folder_path and local_app_data against environment variables set for each test.
 */
#include "platform/win32/known_folders.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "base/env.h"
#include "base/testing/temp_folder.h"

namespace win32 {
namespace {

namespace fs = std::filesystem;

// One table row; an empty expected means the text must give no path.
struct UserDirCase {
  const char* name;
  const char* text;
  std::optional<const char*> expected;
};

// gtest prints a parameter through PrintTo; printing only the name keeps failure messages short.
void PrintTo(const UserDirCase& c, std::ostream* os) { *os << c.name; }

class ParseUserDir : public ::testing::TestWithParam<UserDirCase> {};

TEST_P(ParseUserDir, TakesOnlyQuotedHomeOrAbsolutePaths) {
  const auto& c = GetParam();
  // Every row uses the same key and home, so expectations read as /home/ana paths.
  auto path = parse_user_dir(c.text, "XDG_PICTURES_DIR", "/home/ana");
  if (c.expected) {
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(path->string(), *c.expected);
  } else {
    // The streamed text is built only when the expectation fails, that is, when path holds a
    // value.
    EXPECT_FALSE(path.has_value()) << path->string();
  }
}

// The lambda names each test after its row, so names must be unique and made of letters and
// digits. Rows such as TrailingText and BrokenLastLineDecides show that text after the closing
// quote, or an unusable last line, gives none even when an earlier line was good.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseUserDir,
    ::testing::Values(
        UserDirCase{"HomeRelative", "XDG_PICTURES_DIR=\"$HOME/Pictures\"\n", "/home/ana/Pictures"},
        UserDirCase{"AsWrittenByTheTool",
                    "# This file is written by xdg-user-dirs-update\n"
                    "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                    "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n"
                    "XDG_VIDEOS_DIR=\"$HOME/Videos\"\n",
                    "/home/ana/Bilder"},
        UserDirCase{"Absolute", "XDG_PICTURES_DIR=\"/srv/photos\"", "/srv/photos"},
        UserDirCase{"HomeAlone", "XDG_PICTURES_DIR=\"$HOME\"", "/home/ana"},
        UserDirCase{"HomeWithSlash", "XDG_PICTURES_DIR=\"$HOME/\"", "/home/ana"},
        UserDirCase{"EscapedSpaceAndQuote", "XDG_PICTURES_DIR=\"$HOME/My\\ \\\"Pics\\\"\"", "/home/ana/My \"Pics\""},
        UserDirCase{"CrlfAndIndent", "  XDG_PICTURES_DIR=\"$HOME/P\"\r\n", "/home/ana/P"},
        UserDirCase{"LastLineWins", "XDG_PICTURES_DIR=\"$HOME/A\"\nXDG_PICTURES_DIR=\"$HOME/B\"\n", "/home/ana/B"},
        UserDirCase{"CommentedOut", "#XDG_PICTURES_DIR=\"$HOME/A\"\n", std::nullopt},
        UserDirCase{"OtherKeyOnly", "XDG_VIDEOS_DIR=\"$HOME/Videos\"\n", std::nullopt},
        UserDirCase{"LongerKey", "XDG_PICTURES_DIRS=\"$HOME/A\"\n", std::nullopt},
        UserDirCase{"Relative", "XDG_PICTURES_DIR=\"Pictures\"", std::nullopt},
        UserDirCase{"Unquoted", "XDG_PICTURES_DIR=$HOME/Pictures", std::nullopt},
        UserDirCase{"SingleQuoted", "XDG_PICTURES_DIR='$HOME/Pictures'", std::nullopt},
        UserDirCase{"Unterminated", "XDG_PICTURES_DIR=\"$HOME/Pictures", std::nullopt},
        UserDirCase{"TrailingText", "XDG_PICTURES_DIR=\"$HOME/a\" ; rm -rf x", std::nullopt},
        UserDirCase{"OtherVariable", "XDG_PICTURES_DIR=\"$USER/Pictures\"", std::nullopt},
        UserDirCase{"HomeNotLeading", "XDG_PICTURES_DIR=\"/x/$HOME\"", std::nullopt},
        UserDirCase{"HomePrefixOfLongerName", "XDG_PICTURES_DIR=\"$HOMER/x\"", std::nullopt},
        UserDirCase{"BracedVariable", "XDG_PICTURES_DIR=\"${HOME}/Pictures\"", std::nullopt},
        UserDirCase{"CommandSubstitution", "XDG_PICTURES_DIR=\"$(id)/x\"", std::nullopt},
        UserDirCase{"Backtick", "XDG_PICTURES_DIR=\"/x/`id`\"", std::nullopt},
        UserDirCase{"EscapedDollarIsNotHome", "XDG_PICTURES_DIR=\"\\$HOME/x\"", std::nullopt},
        UserDirCase{"DanglingBackslash", "XDG_PICTURES_DIR=\"/x\\\"", std::nullopt},
        UserDirCase{"Empty", "XDG_PICTURES_DIR=\"\"", std::nullopt},
        UserDirCase{"NoValue", "XDG_PICTURES_DIR=", std::nullopt},
        UserDirCase{"SpacesAroundEquals", "XDG_PICTURES_DIR = \"/x\"", std::nullopt},
        UserDirCase{"BrokenLastLineDecides", "XDG_PICTURES_DIR=\"/good\"\nXDG_PICTURES_DIR=\"bad\"\n", std::nullopt},
        UserDirCase{"EmptyFile", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// A home folder and a config folder under a fresh temporary folder, with the environment
// pointing at them for the test's length.
class KnownFolderPath : public ::testing::Test {
 protected:
  // The paths exist before HOME and XDG_CONFIG_HOME point at them; the optional holders are
  // emplaced here and end with the fixture.
  void SetUp() override {
    home_ = root_.path() / "home";
    config_ = root_.path() / "config";
    fs::create_directories(home_);
    fs::create_directories(config_);
    home_var_.emplace("HOME", home_.string());
    config_var_.emplace("XDG_CONFIG_HOME", config_.string());
  }
  // The folder is created first, so a file can go into a .config that does not exist yet.
  void write_user_dirs(const fs::path& folder, const std::string& text) {
    fs::create_directories(folder);
    std::ofstream(folder / "user-dirs.dirs") << text;
  }

  base::testing::TempFolder root_;
  fs::path home_, config_;
  std::optional<base::ScopedEnvVar> home_var_, config_var_;
};

// One entry relative to $HOME and one absolute, both read through the real file lookup.
TEST_F(KnownFolderPath, ReadsBothFoldersFromTheUserDirsFile) {
  write_user_dirs(config_, "XDG_PICTURES_DIR=\"$HOME/Fotos\"\nXDG_VIDEOS_DIR=\"/media/films\"\n");
  EXPECT_EQ(known_folder_path(KnownFolder::Pictures).value(), home_ / "Fotos");
  EXPECT_EQ(known_folder_path(KnownFolder::Videos).value(), fs::path("/media/films"));
}

// First with no file at all, then with a relative entry, which is refused; Videos has no entry
// either.
TEST_F(KnownFolderPath, FallsBackToHomeFoldersWithoutAUsableEntry) {
  EXPECT_EQ(known_folder_path(KnownFolder::Pictures).value(), home_ / "Pictures");
  write_user_dirs(config_, "XDG_PICTURES_DIR=\"relative\"\n");
  EXPECT_EQ(known_folder_path(KnownFolder::Pictures).value(), home_ / "Pictures");
  EXPECT_EQ(known_folder_path(KnownFolder::Videos).value(), home_ / "Videos");
}

// ~/.config says Clips and config_ says Wrong, so reading Clips proves config_ was passed over.
TEST_F(KnownFolderPath, UsesDotConfigWhenConfigHomeIsUnsetOrRelative) {
  write_user_dirs(home_ / ".config", "XDG_VIDEOS_DIR=\"$HOME/Clips\"\n");
  write_user_dirs(config_, "XDG_VIDEOS_DIR=\"$HOME/Wrong\"\n");
  {
    base::ScopedEnvVar unset("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(known_folder_path(KnownFolder::Videos).value(), home_ / "Clips");
  }
  // Declared after the inner block has restored XDG_CONFIG_HOME to config_; "config" is relative
  // and is ignored.
  base::ScopedEnvVar relative("XDG_CONFIG_HOME", "config");
  EXPECT_EQ(known_folder_path(KnownFolder::Videos).value(), home_ / "Clips");
}

TEST_F(KnownFolderPath, FailsWithoutAHomeFolder) {
  base::ScopedEnvVar unset("HOME", std::nullopt);
  auto path = known_folder_path(KnownFolder::Pictures);
  ASSERT_FALSE(path);
  // The exact text known_folder_path gives when HOME is unset.
  EXPECT_EQ(path.error().text(), "the user has no home folder");
}

// The order is LOCALAPPDATA, then an absolute XDG_DATA_HOME, then HOME/.local/share.
TEST(LocalAppData, PrefersLocalAppDataThenXdgDataHomeThenHome) {
  base::ScopedEnvVar local("LOCALAPPDATA", "/data/local");
  base::ScopedEnvVar xdg("XDG_DATA_HOME", "/data/xdg");
  base::ScopedEnvVar home("HOME", "/home/ana");
  EXPECT_EQ(local_app_data(), fs::path("/data/local"));
  {
    base::ScopedEnvVar unset("LOCALAPPDATA", std::nullopt);
    EXPECT_EQ(local_app_data(), fs::path("/data/xdg"));
    // LOCALAPPDATA is still unset and "xdg" is relative, so HOME decides.
    base::ScopedEnvVar relative("XDG_DATA_HOME", "xdg");
    EXPECT_EQ(local_app_data(), fs::path("/home/ana/.local/share"));
  }
}

// With all three unset no source is left.
TEST(LocalAppData, NoneWithoutAnySource) {
  base::ScopedEnvVar local("LOCALAPPDATA", std::nullopt);
  base::ScopedEnvVar xdg("XDG_DATA_HOME", std::nullopt);
  base::ScopedEnvVar home("HOME", std::nullopt);
  EXPECT_EQ(local_app_data(), std::nullopt);
}

}  // namespace
}  // namespace win32
