/*
 * Tests the settings commands through a real `Settings` entity on a fresh model. The application
 * data and home folders are redirected to temporary ones, and a scripted window system records
 * program starts instead of running them. Parameterized suites cover each preference command, each
 * outside target and each notice document. Single tests cover failed and withheld saves, the
 * held-off overlay, queued ids, the lookup of sound settings programs, capture folder failures and
 * folder labels. A last group starts real stub programs found through PATH, and checks the
 * arguments they got and that no child process is left to reap.
 */
#include "app/src/settings/apply.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/src/capture/test_home.h"
#include "app/src/settings/notices.h"
#include "app/src/settings/settings.h"
#include "base/env.h"
#include "base/file.h"
#include "base/testing/child_process.h"
#include "base/testing/temp_folder.h"
#include "platform/win32/process.h"
#include "platform/win32/temp_path.h"
#include "platform/win32/testing/scripted_window_system.h"
#include "ui/testing/test_app.h"

namespace settings {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes; a missing file gives an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A settings view on a fresh model, with LOCALAPPDATA and HOME in a temporary folder.
class ApplyTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so the LOCALAPPDATA override exists before the model
  // and the view, and it lasts until the test ends.
  ApplyTest()
      : local_("tovra-apply"),
        local_var_("LOCALAPPDATA", local_.path().string()),
        home_("tovra-apply-home"),
        model_(make_settings_model(SettingsModel{})),
        view_(ui::testing::app().new_entity<Settings>([&](ui::Context<Settings>&) {
          // The view shares `model_`, so commands applied through it change the same model the
          // tests inspect.
          return make_settings(std::nullopt, std::nullopt, ui::testing::app().focus_handle(), model_);
        })) {}

  // Runs the command inside an entity update, which supplies the context that `apply` notifies.
  void apply(SettingsCommand command) {
    view_.update(ui::testing::app(), [&](Settings& s, ui::Context<Settings>& cx) { s.apply(command, cx); });
  }
  void action(std::string id) { apply({command::Action{std::move(id)}}); }

  fs::path studio() const { return local_.path() / "Tovra/studio.json"; }
  // The record the file holds, or none when there is no file.
  std::optional<Preferences> saved() const {
    // Reads the file at each call, so every check sees what the latest save wrote.
    if (!fs::exists(studio())) return std::nullopt;
    return parse_preferences(read_file(studio()));
  }
  // Borrows anew on each call; tests use the reference only between commands, never while `apply`
  // runs.
  SettingsModel& model() { return *model_.borrow(); }
  const Settings& view() { return view_.read(ui::testing::app()); }

  base::testing::TempFolder local_;
  base::ScopedEnvVar local_var_;
  capture::TestHome home_;
  SharedSettingsModel model_;
  ui::Entity<Settings> view_;
  // Records each program start as a program and its arguments, and lets a test script a start
  // failure for a given path.
  win32::testing::ScriptedWindowSystem windows_;
};

// `start` is applied to both the model and the expected record, then `expect` only to the expected
// one, so each case states just the change it looks for.
struct CommandCase {
  const char* name;
  std::function<void(Preferences&)> start;
  SettingsCommand command;
  std::function<void(Preferences&)> expect;
};
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class CommandTest : public ApplyTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(CommandTest, ChangesThePreferencesAndSavesThem) {
  const CommandCase& c = GetParam();
  Preferences expected;
  if (c.start) {
    // Scoped so this borrow has ended before `apply` borrows the model again.
    auto m = model_.borrow();
    c.start(m->preferences);
    c.start(expected);
  }
  // Beyond the change in memory, the command must write the same record to the file, clear the
  // error text and start nothing.
  c.expect(expected);
  apply(c.command);
  EXPECT_EQ(model_.borrow()->preferences, expected);
  EXPECT_EQ(saved(), expected);
  EXPECT_EQ(model_.borrow()->error_text, std::nullopt);
  EXPECT_TRUE(windows_.starts.empty());
}

// The expectations show the defaults: size 0.24, overlay and motion on, microphone and playback
// off. One step up from 0.24 gives 0.26. From 0.47 a step of +0.02 stops at 0.48, and from 0.15 a
// step of -0.02 stops at 0.14.
INSTANTIATE_TEST_SUITE_P(
    Commands, CommandTest,
    ::testing::Values(
        CommandCase{"Layout", nullptr, {command::Layout{Layout::Left}},
                    [](Preferences& p) { p.placement.layout = Layout::Left; }},
        CommandCase{"Ratio", nullptr, {command::Ratio{2}}, [](Preferences& p) { p.placement.ratio = 2; }},
        CommandCase{"SizeStepUp", nullptr, {command::SizeStep{0.02f}},
                    [](Preferences& p) { p.placement.size = 0.24f + 0.02f; }},
        CommandCase{"SizeStepStopsAtTheTop", [](Preferences& p) { p.placement.size = 0.47f; },
                    {command::SizeStep{0.02f}}, [](Preferences& p) { p.placement.size = 0.48f; }},
        CommandCase{"SizeStepStopsAtTheBottom", [](Preferences& p) { p.placement.size = 0.15f; },
                    {command::SizeStep{-0.02f}}, [](Preferences& p) { p.placement.size = 0.14f; }},
        // A size step also pulls the position and the ratio back into their ranges.
        CommandCase{"SizeStepClampsThePlacement",
                    [](Preferences& p) {
                      // Position and ratio outside their ranges, so the clamp after the step has
                      // something to pull back.
                      p.placement.x = 1.5f;
                      p.placement.y = -2.0f;
                      p.placement.ratio = 7;
                    },
                    {command::SizeStep{-0.02f}},
                    [](Preferences& p) {
                      // The size steps down to 0.22, while x 1.5 becomes 1.0, y -2.0 becomes 0.0
                      // and ratio 7 becomes 3.
                      p.placement.size = 0.24f - 0.02f;
                      p.placement.x = 1.0f;
                      p.placement.y = 0.0f;
                      p.placement.ratio = 3;
                    }},
        CommandCase{"ToggleOverlay", nullptr, {command::ToggleOverlay{}}, [](Preferences& p) { p.overlay = false; }},
        CommandCase{"ToggleMicrophone", nullptr, {command::ToggleMicrophone{}},
                    [](Preferences& p) { p.microphone = true; }},
        CommandCase{"TogglePlayback", nullptr, {command::TogglePlayback{}}, [](Preferences& p) { p.playback = true; }},
        CommandCase{"ToggleMotion", nullptr, {command::ToggleMotion{}}, [](Preferences& p) { p.motion = false; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ApplyTest, SelectingAPageScrollsToTheTopAndSavesNothing) {
  // The view starts scrolled down, so the test can see the page change reset the offset.
  view_.update(ui::testing::app(),
               [](Settings& s, ui::Context<Settings>&) { s.scroll_handle.set_offset({0, -240}); });
  apply({command::Page{3}});
  EXPECT_EQ(view().page, 3);
  EXPECT_EQ(view().scroll_handle.offset().y, 0);
  // No file at all: a page change never saves.
  EXPECT_FALSE(fs::exists(studio()));
}

TEST_F(ApplyTest, AFailedSaveIsShownUntilTheNextSaveSucceeds) {
  {
    // Unsetting every variable the preferences folder could come from makes the save fail. The
    // overrides end with the block, before the next command.
    base::ScopedEnvVar no_folder("LOCALAPPDATA", std::nullopt);
    base::ScopedEnvVar no_xdg("XDG_DATA_HOME", std::nullopt);
    base::ScopedEnvVar no_home("HOME", std::nullopt);
    apply({command::ToggleMicrophone{}});
  }
  EXPECT_EQ(model().error_text, "Couldn’t save settings · user preferences folder unavailable");
  // The change stays in memory.
  EXPECT_TRUE(model().preferences.microphone);

  // A successful save for an unrelated command clears the message and writes the earlier change
  // along with it.
  apply({command::ToggleMotion{}});
  EXPECT_EQ(model().error_text, std::nullopt);
  ASSERT_TRUE(saved());
  EXPECT_TRUE(saved()->microphone);
}

// A file that could not be read nor moved aside is never written over: every change stays in
// memory and the panel says why.
TEST_F(ApplyTest, WithheldSavesLeaveTheFileAndSayWhy) {
  // A broken file, with saves withheld by hand. The file's text must come through the command
  // unchanged.
  fs::create_directories(studio().parent_path());
  ASSERT_TRUE(base::replace_file_atomically(studio(), std::string_view("{ broken")));
  model_.borrow()->saves_withheld = "studio.json could not be read and is left as it is";
  apply({command::ToggleMicrophone{}});
  EXPECT_EQ(model().error_text, "Couldn’t save settings · studio.json could not be read and is left as it is");
  EXPECT_TRUE(model().preferences.microphone);
  EXPECT_EQ(*base::read_text_file(studio()), "{ broken");
}

// After a failed overlay open the overlay is off in memory only: saves keep the user's
// choice, until the user turns the overlay on (or off) again.
TEST_F(ApplyTest, AnOverlayHeldOffAfterAFailedOpenIsSavedAsOn) {
  {
    // The state after a failed overlay open: off in memory, and marked as held off.
    auto m = model_.borrow();
    m->preferences.overlay = false;
    m->overlay_held_off = true;
  }
  // Any save now writes the overlay as on, while memory keeps it off.
  apply({command::ToggleMotion{}});
  ASSERT_TRUE(saved());
  EXPECT_TRUE(saved()->overlay);
  EXPECT_FALSE(model().preferences.overlay);

  // The first toggle turns the overlay on and ends the hold. The second turns it off, and now off
  // is what gets saved.
  apply({command::ToggleOverlay{}});
  EXPECT_TRUE(model().preferences.overlay);
  EXPECT_FALSE(model().overlay_held_off);
  apply({command::ToggleOverlay{}});
  EXPECT_FALSE(saved()->overlay);
}

TEST_F(ApplyTest, IdsOfTheRootStateWaitInOrderForTheOverlayTick) {
  // `no-such-action` shows that an unknown id is queued like the others, not dropped.
  for (const char* id : {"pairing", "format-1", "mirror", "flip", "no-such-action"}) action(id);
  EXPECT_EQ(model().pending_actions, (std::deque<std::string>{"pairing", "format-1", "mirror", "flip", "no-such-action"}));
  // Queued ids neither save nor start anything.
  EXPECT_FALSE(fs::exists(studio()));
  EXPECT_TRUE(windows_.starts.empty());
}

struct OutsideCase {
  const char* name;
  const char* id;
  // The argument "explorer.exe" gets, under the home folder when `in_home`.
  std::string argument;
  bool in_home = false;
};
void PrintTo(const OutsideCase& c, std::ostream* os) { *os << c.name; }

class OutsideTargetTest : public ApplyTest, public ::testing::WithParamInterface<OutsideCase> {};

TEST_P(OutsideTargetTest, StartsExplorerWithOneArgument) {
  const OutsideCase& c = GetParam();
  action(c.id);
  // Capture folder targets are compared as full paths under the test home.
  std::string argument = c.in_home ? (home_.path() / c.argument).string() : c.argument;
  // Exactly one start is recorded, with xdg-open as the program and the folder or address as its
  // only argument.
  EXPECT_EQ(windows_.starts, (std::vector<win32::ProgramStart>{{"xdg-open", {argument}}}));
  EXPECT_EQ(model().error_text, std::nullopt);
  EXPECT_FALSE(fs::exists(studio()));
}

INSTANTIATE_TEST_SUITE_P(Ids, OutsideTargetTest,
                         ::testing::Values(OutsideCase{"Photos", "photos", "Pictures/Tovra", true},
                                           OutsideCase{"Videos", "videos", "Videos/Tovra", true},
                                           OutsideCase{"Webcam", "webcam-access", "ms-settings:privacy-webcam"},
                                           OutsideCase{"Support", "support", "https://tovra.example/support"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct SoundSettingsCase {
  const char* desktop;  // XDG_CURRENT_DESKTOP; null: unset
  std::vector<std::string> installed;
  // Its executable is a bare name here; the test prefixes the temporary folder before comparing.
  std::optional<win32::ProgramStart> expected;  // the program as a name in the folder
};

// "Microphone access" opens the desktop's own sound settings, the running desktop's program
// first, and says so in the panel when there is none to open.
TEST_F(ApplyTest, MicrophoneAccessOpensTheDesktopsSoundSettings) {
  // A matching desktop name picks its own program, and a colon-separated value is matched by its
  // parts. A desktop with none of the listed programs gets pavucontrol even when
  // mate-volume-control is installed. With the variable unset, systemsettings5 wins over
  // pavucontrol. With only xdg-open on PATH, no candidate is found.
  const SoundSettingsCase cases[] = {
      {"GNOME", {"gnome-control-center", "systemsettings"}, win32::ProgramStart{"gnome-control-center", {"sound"}}},
      {"KDE", {"gnome-control-center", "systemsettings"}, win32::ProgramStart{"systemsettings", {"kcm_pulseaudio"}}},
      {"ubuntu:GNOME", {"pavucontrol", "gnome-control-center"}, win32::ProgramStart{"gnome-control-center", {"sound"}}},
      {"XFCE", {"pavucontrol", "mate-volume-control"}, win32::ProgramStart{"pavucontrol", {}}},
      {nullptr, {"systemsettings5", "pavucontrol"}, win32::ProgramStart{"systemsettings5", {"kcm_pulseaudio"}}},
      {"GNOME", {"xdg-open"}, std::nullopt},
  };
  for (const SoundSettingsCase& c : cases) {
    // A fresh folder for each case, which becomes the whole PATH, so the lookup sees only the
    // names listed for that case.
    base::testing::TempFolder bin("tovra-settings-bin");
    for (const std::string& name : c.installed) {
      std::ofstream(bin.path() / name) << "#!/bin/sh\n";
      // Each name is an executable script that does nothing.
      fs::permissions(bin.path() / name, fs::perms::owner_all);
    }
    base::ScopedEnvVar path("PATH", bin.path().string());
    base::ScopedEnvVar desktop("XDG_CURRENT_DESKTOP", c.desktop ? std::optional<std::string>(c.desktop) : std::nullopt);
    windows_.starts.clear();
    // Cleared for each case, because a successful open leaves an earlier message in place.
    model().error_text.reset();
    // Twice, as a user who sees nothing happen tries again: one start each, or one message.
    action("access");
    action("access");
    const std::string label = c.desktop ? c.desktop : "(unset)";
    if (c.expected) {
      win32::ProgramStart started = *c.expected;
      // The expected start names the program by its full path in the folder.
      started.executable = (bin.path() / started.executable).string();
      EXPECT_EQ(windows_.starts, (std::vector<win32::ProgramStart>(2, started))) << label;
      EXPECT_EQ(model().error_text, std::nullopt) << label;
    } else {
      EXPECT_TRUE(windows_.starts.empty()) << label;
      EXPECT_EQ(model().error_text,
                "Couldn’t open the microphone settings · no settings program for sound is installed (looked for "
                "gnome-control-center, systemsettings, systemsettings5, cinnamon-settings, mate-volume-control, "
                "pavucontrol)")
          << label;
    }
  }
}

TEST_F(ApplyTest, ACaptureFolderThatCannotBeMadeIsShownAndNothingOpens) {
  // A file named Pictures where the folder belongs makes the capture folder impossible to create.
  std::ofstream(home_.path() / "Pictures") << "a file where the folder belongs";
  action("photos");
  ASSERT_TRUE(model().error_text);
  // The panel shows exactly the lookup's error text, with no prefix.
  EXPECT_EQ(model().error_text, capture::capture_folder(capture::CaptureKind::Photo).error().text());
  EXPECT_TRUE(windows_.starts.empty());
  // The label lookup fails the same way and gives none.
  EXPECT_EQ(capture_folder_label(capture::CaptureKind::Photo), std::nullopt);
}

struct NoticeCase {
  const char* id;
  const char* file;
  std::string_view (*text)();
};
void PrintTo(const NoticeCase& c, std::ostream* os) { *os << c.id; }

class NoticeTest : public ApplyTest, public ::testing::WithParamInterface<NoticeCase> {};

// Overwriting the file between the two actions shows that each action writes the document again
// before opening it.
TEST_P(NoticeTest, WritesTheDocumentAndOpensItEveryTime) {
  const NoticeCase& c = GetParam();
  fs::path file = local_.path() / "Tovra/notices" / c.file;
  action(c.id);
  EXPECT_EQ(read_file(file), c.text());
  std::ofstream(file) << "changed";
  action(c.id);
  EXPECT_EQ(read_file(file), c.text());
  // Two starts, one for each action, both with the same file as the only argument.
  EXPECT_EQ(windows_.starts, (std::vector<win32::ProgramStart>(2, {"xdg-open", {file.string()}})));
  EXPECT_EQ(model().error_text, std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Documents, NoticeTest,
                         ::testing::Values(NoticeCase{"policy", "PRIVACY.txt", privacy_text},
                                           NoticeCase{"license", "LICENSE.txt", license_text},
                                           NoticeCase{"notices", "THIRD_PARTY_NOTICES.txt", third_party_notices_text}),
                         [](const auto& info) { return std::string(info.param.id); });

TEST_F(ApplyTest, NoticesWithoutLocalAppDataGoToTheUsersOwnTemporaryFolder) {
  base::ScopedEnvVar no_folder("LOCALAPPDATA", std::nullopt);
  // TMPDIR points at a shared folder and XDG_RUNTIME_DIR is unset.
  base::testing::TempFolder shared("tovra-shared-tmp");
  base::ScopedEnvVar tmpdir("TMPDIR", shared.path().string());
  base::ScopedEnvVar runtime("XDG_RUNTIME_DIR", std::nullopt);
  action("license");
  base::Result<fs::path> temp = win32::temp_path();
  ASSERT_TRUE(temp) << temp.error().chain();
  // The temporary path is a folder of its own directly inside TMPDIR, not TMPDIR itself.
  EXPECT_EQ(temp->parent_path(), shared.path());
  fs::path file = *temp / "Tovra/notices/LICENSE.txt";
  EXPECT_EQ(read_file(file), license_text());
  EXPECT_EQ(windows_.starts, (std::vector<win32::ProgramStart>{{"xdg-open", {file.string()}}}));
}

TEST_F(ApplyTest, ANoticeThatCannotBeWrittenOpensNothingAndSaysNothing) {
  // A plain file where the notices folder's parent belongs makes folder creation fail.
  std::ofstream(local_.path() / "Tovra") << "a file where the folder belongs";
  action("policy");
  EXPECT_TRUE(windows_.starts.empty());
  // The failure is silent: no start and no error text.
  EXPECT_EQ(model().error_text, std::nullopt);
}

TEST_F(ApplyTest, UpdatesStartsTheUpdaterBesideTheExecutableWithoutArguments) {
  base::Result<fs::path> executable = win32::module_file_name();
  ASSERT_TRUE(executable);
  action("updates");
  fs::path updater = executable->parent_path() / "tovra-update";
  EXPECT_EQ(windows_.starts, (std::vector<win32::ProgramStart>{{updater.string(), {}}}));
  EXPECT_EQ(model().error_text, std::nullopt);

  // A scripted failure for that path; its text alone becomes the error text, with no prefix added.
  windows_.start_failures.insert_or_assign(updater.string(), base::Error::from_platform(0x80070002, "No such file or directory"));
  action("updates");
  EXPECT_EQ(model().error_text, "No such file or directory");
}

TEST_F(ApplyTest, FolderLabelsNameTheParentFolder) {
  EXPECT_EQ(capture_folder_label(capture::CaptureKind::Photo), "Pictures / Tovra");
  EXPECT_EQ(capture_folder_label(capture::CaptureKind::Video), "Videos / Tovra");
  // A redirected folder shows its own name; bytes that are no text show as U+FFFD.
  fs::create_directories(home_.path() / ".config");
  // A user-dirs file that redirects pictures to a folder whose name holds one byte that is no
  // text.
  std::ofstream(home_.path() / ".config/user-dirs.dirs") << "XDG_PICTURES_DIR=\"$HOME/Bil\xff" "der\"\n";
  base::ScopedEnvVar config("XDG_CONFIG_HOME", (home_.path() / ".config").string());
  // That byte shows as U+FFFD in the label.
  EXPECT_EQ(capture_folder_label(capture::CaptureKind::Photo), "Bil\uFFFDder / Tovra");
}

// The real starts: stubs stand in for xdg-open and the updater, and nothing is left a zombie.
class RealStartTest : public ::testing::Test {
 protected:
  // The stub folder comes first in PATH and the system folders after it, so the stubs win the
  // lookup and their scripts still find mv.
  RealStartTest() : bin_("tovra-stub-bin"), path_var_("PATH", bin_.path().string() + ":/usr/bin:/bin") {}

  base::testing::TempFolder bin_;
  base::ScopedEnvVar path_var_;
};

// Polls every 10 ms for up to 2000 tries, about 20 seconds. The stubs write to a temporary name
// and then move it into place, so a non-empty file is complete.
bool wait_for_file(const fs::path& path) {
  for (int i = 0; i < 2000; ++i) {
    if (fs::exists(path) && fs::file_size(path) > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(RealStartTest, ExplorerStartsXdgOpenWithOneArgumentAndReapsIt) {
  fs::path record = bin_.path() / "arguments";
  // The stub writes its argument count and then each argument, one per line.
  fs::path stub = bin_.path() / "xdg-open";
  std::ofstream(stub) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > " << record.string() << ".tmp && mv "
                      << record.string() << ".tmp " << record.string() << "\n";
  fs::permissions(stub, fs::perms::owner_all);
  open_with_explorer(std::string_view("https://tovra.example/support"));
  ASSERT_TRUE(wait_for_file(record));
  // One argument, kept whole.
  EXPECT_EQ(read_file(record), "1\nhttps://tovra.example/support\n");
  // Started detached: no child of ours is left to reap.
  errno = 0;
  // With -1 and WNOHANG, waitpid fails with ECHILD only when this process has no children at all,
  // so the detached start left none behind.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// The updater is found beside the running executable, so this runs in a copy of the test
// program beside a stub updater; it is skipped when run on its own.
TEST(UpdaterStart, InACopyBesideAStub) {
  std::optional<std::string> record = base::env_var("TOVRA_TEST_UPDATER_RECORD");
  // The variable is set only by the outer test, so this test skips when run on its own.
  if (!record) GTEST_SKIP() << "runs inside UpdaterStart.StartsTheOneBesideTheExecutableWithoutArgumentsAndReapsIt";
  EXPECT_EQ(start_updater(), std::nullopt);
  ASSERT_TRUE(wait_for_file(*record));
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(UpdaterStart, StartsTheOneBesideTheExecutableWithoutArgumentsAndReapsIt) {
  base::testing::TempFolder folder("tovra-updater");
  base::Result<fs::path> executable = win32::module_file_name();
  ASSERT_TRUE(executable);
  fs::path copy = folder.path() / "tovra";
  std::error_code linked;
  // A hard link is tried first, and a copy is made only when linking fails, for example across
  // file systems.
  fs::create_hard_link(*executable, copy, linked);
  if (linked) fs::copy_file(*executable, copy);
  fs::path record = folder.path() / "arguments";
  // This stub records only its argument count.
  fs::path stub = folder.path() / "tovra-update";
  std::ofstream(stub) << "#!/bin/sh\nprintf '%s\\n' \"$#\" > " << record.string() << ".tmp && mv " << record.string()
                      << ".tmp " << record.string() << "\n";
  fs::permissions(stub, fs::perms::owner_all);
  // The child inherits the variable, which turns the inner test on and tells it where to wait for
  // the record.
  base::ScopedEnvVar record_var("TOVRA_TEST_UPDATER_RECORD", record.string());
  // Runs only the inner test inside the copy, so the executable's folder there is the one holding
  // the stub.
  base::testing::Outcome outcome =
      base::testing::run({copy.string(), "--gtest_filter=UpdaterStart.InACopyBesideAStub"});
  EXPECT_EQ(outcome.status, 0) << outcome.output;
  EXPECT_NE(outcome.output.find("[  PASSED  ] 1 test"), std::string::npos) << outcome.output;
  // Zero arguments.
  EXPECT_EQ(read_file(record), "0\n");
}

TEST_F(RealStartTest, AMissingUpdaterGivesTheSystemsMessage) {
  // Nothing named as the updater sits beside the test program itself, so the start fails with the
  // system's message.
  std::optional<std::string> failure = start_updater();
  ASSERT_TRUE(failure);
  EXPECT_NE(failure->find("No such file or directory"), std::string::npos) << *failure;
}

}  // namespace
}  // namespace settings
