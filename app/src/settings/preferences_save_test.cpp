/*
 * Exercises the save path of the preferences record against a temporary data folder that
 * LOCALAPPDATA points at. Most tests call save_preferences_file through LoggedFiles, which
 * forwards each file call to the system's calls, records it in order, and on request fails one
 * named call with a chosen errno, chops writes or pins the temporary name; others go through
 * Preferences::save and its path lookup. Together they check the order of calls, that a failing
 * step leaves the old file and no temporary, temporary-name collisions and their limit, stale
 * temporaries, a saver killed at random moments in a forked child, and a random source denied by a
 * seccomp filter.
 */
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/src/settings/preferences.h"
#include "app/src/settings/preferences_files.h"
#include "base/env.h"
#include "base/file.h"
#include "base/testing/temp_folder.h"

namespace settings {
namespace {

// The system's calls, each logged, with one of them made to fail on request.
class LoggedFiles final : public PreferencesFiles {
 public:
  // One entry per call, in the order the save made it; create, rename, remove and flush folder
  // carry file names, so a test can compare the whole sequence at once.
  std::vector<std::string> log;
  // The call to fail: "create", "write", "flush", "close" or "rename". Empty means none fails;
  // remove, flush_folder and temporary_name never consult it.
  std::string fail_call;
  // The errno the failing call leaves behind; the tests expect the save's error text to be exactly
  // strerror of it.
  int fail_errno = EIO;
  // Interrupts the first write and takes only a few bytes of the next, as a slow disk may.
  bool choppy_writes = false;
  // When set, every draw returns this name, which makes the log predictable and lets a test force
  // a collision with a file already there.
  std::optional<std::string> fixed_name;
  // Counts every draw, fixed or not, so a test can see how many attempts the save made before
  // giving up.
  unsigned names_drawn = 0;

  int create_new(const std::filesystem::path& path) override {
    log.push_back("create " + path.filename().string());
    if (should_fail("create")) return -1;
    return system().create_new(path);
  }
  ssize_t write(int fd, const void* data, size_t size) override {
    log.push_back("write");
    if (should_fail("write")) return -1;
    // The first write returns -1 with EINTR and every later one passes at most 7 bytes, so a
    // 20-byte buffer goes out as 7, 7 and 6; the record only arrives whole if the save retries
    // EINTR and loops over short writes.
    if (choppy_writes) {
      if (++writes_ == 1) {
        errno = EINTR;
        return -1;
      }
      size = std::min<size_t>(size, 7);
    }
    return system().write(fd, data, size);
  }
  int flush(int fd) override {
    log.push_back("flush");
    if (should_fail("flush")) return -1;
    return system().flush(fd);
  }
  int close(int fd) override {
    // The real close runs first and the failure is reported afterwards, so the descriptor is
    // released even when the save is told that close failed.
    log.push_back("close");
    const int result = system().close(fd);
    if (should_fail("close")) return -1;
    return result;
  }
  int rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    log.push_back("rename " + from.filename().string() + " " + to.filename().string());
    if (should_fail("rename")) return -1;
    return system().rename(from, to);
  }
  int remove(const std::filesystem::path& path) override {
    log.push_back("remove " + path.filename().string());
    // Never failed on request: the save's cleanup of its temporary must work for the leftover
    // checks to hold.
    return system().remove(path);
  }
  int flush_folder(const std::filesystem::path& folder) override {
    log.push_back("flush folder " + folder.filename().string());
    return system().flush_folder(folder);
  }
  base::Result<std::string> temporary_name() override {
    ++names_drawn;
    if (fixed_name) return *fixed_name;
    return system().temporary_name();
  }

 private:
  // Every override ends here, so a test alters only what it logs, fails or names, and the disk
  // sees the real calls.
  static PreferencesFiles& system() { return system_preferences_files(); }
  bool should_fail(const std::string& call) {
    if (call != fail_call) return false;
    errno = fail_errno;
    return true;
  }
  // Counts write calls so choppy_writes can tell the interrupted first one from the rest.
  int writes_ = 0;
};

class PreferencesSave : public ::testing::Test {
 protected:
  std::filesystem::path folder() const { return home_.path() / "Tovra"; }
  std::filesystem::path file() const { return folder() / "studio.json"; }

  // Names in the data folder other than the preferences file.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    // A folder that was never made gives no leftovers instead of a throwing directory_iterator.
    if (!std::filesystem::is_directory(folder())) return names;
    for (const auto& entry : std::filesystem::directory_iterator(folder())) {
      if (entry.path().filename() != "studio.json") names.push_back(entry.path().filename().string());
    }
    return names;
  }
  // Reads through the file's name at the time of the call; "<missing>" never equals a serialized
  // record, so an absent file fails every comparison.
  std::string stored() const {
    auto text = base::read_text_file(file());
    return text ? *text : std::string("<missing>");
  }
  // Writes old_ with the base helper rather than the save under test, so each test starts from a
  // known file whatever the save does.
  void store_old() {
    std::filesystem::create_directories(folder());
    ASSERT_TRUE(base::replace_file_atomically(file(), old_));
  }

  // Declared before env_, so the folder exists when LOCALAPPDATA is pointed at it, and env_ is
  // restored before the folder is deleted.
  base::testing::TempFolder home_;
  base::ScopedEnvVar env_{"LOCALAPPDATA", home_.path().string()};
  // Differs from every serialized record, which writes all fields with indentation, so any
  // overwrite of the file shows in stored().
  const std::string old_ = "{\"version\": 2}";
};

TEST_F(PreferencesSave, CreatesTheFolderAndWritesTheRecord) {
  Preferences p;
  p.placement = {Layout::Right, 0.31f, 0.25f, 0.75f, 2};
  ASSERT_TRUE(p.save());
  EXPECT_EQ(stored(), serialize_preferences(p));
  EXPECT_EQ(parse_preferences(stored()), p);
  EXPECT_TRUE(leftovers().empty());
}

// The data must be on the disk before the rename makes it the file, and the rename must be
// flushed with the folder, or a crash can leave an empty or missing file.
TEST_F(PreferencesSave, FlushesTheFileBeforeTheRenameAndTheFolderAfterIt) {
  store_old();
  LoggedFiles files;
  files.fixed_name = ".tmpAbC123";
  // The file exists beforehand, so the rename replaces it rather than creating it.
  ASSERT_TRUE(save_preferences_file(Preferences{}, file(), files));
  EXPECT_EQ(files.log, (std::vector<std::string>{"create .tmpAbC123", "write", "flush", "close",
                                                 "rename .tmpAbC123 studio.json", "flush folder Tovra"}));
  EXPECT_EQ(stored(), serialize_preferences(Preferences{}));
}

TEST_F(PreferencesSave, RetriesInterruptedAndShortWrites) {
  LoggedFiles files;
  files.choppy_writes = true;
  Preferences p;
  p.microphone = true;
  ASSERT_TRUE(save_preferences_file(p, file(), files));
  EXPECT_EQ(stored(), serialize_preferences(p));
}

// 200 draws from the system's source: each must be ten characters, ".tmp" and six ASCII letters or
// digits.
TEST_F(PreferencesSave, TemporaryNamesFollowThePattern) {
  for (int i = 0; i < 200; ++i) {
    const std::string name = system_preferences_files().temporary_name().value();
    ASSERT_EQ(name.size(), 10u) << name;
    ASSERT_TRUE(name.starts_with(".tmp")) << name;
    for (char c : name.substr(4)) ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
  }
}

// Each failing step: an error, the old file as it was, no temporary file left.
TEST_F(PreferencesSave, AFailedStepKeepsTheOldFileAndLeavesNoTemporary) {
  // store_old rewrites the file each round, so a round can only pass on its own result.
  for (const char* call : {"create", "write", "flush", "close", "rename"}) {
    store_old();
    LoggedFiles files;
    files.fail_call = call;
    files.fail_errno = ENOSPC;
    // ENOSPC gives every failing step a distinctive error text to compare against.
    const auto saved = save_preferences_file(Preferences{}, file(), files);
    ASSERT_FALSE(saved) << call;
    EXPECT_EQ(saved.error().text(), std::strerror(ENOSPC)) << call;
    EXPECT_EQ(stored(), old_) << call;
    // The streamed message is built only when the check fails, so front() is never called on an
    // empty list.
    EXPECT_TRUE(leftovers().empty()) << call << ": " << leftovers().front();
  }
}

TEST_F(PreferencesSave, WithoutAnyDataFolderFails) {
  // All three variables go, because the path falls back from LOCALAPPDATA to XDG_DATA_HOME and
  // then to HOME.
  base::ScopedEnvVar unset("LOCALAPPDATA", std::nullopt);
  base::ScopedEnvVar no_xdg("XDG_DATA_HOME", std::nullopt);
  base::ScopedEnvVar no_home("HOME", std::nullopt);
  const auto saved = Preferences{}.save();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), "user preferences folder unavailable");
}

TEST_F(PreferencesSave, AFileWhereTheFolderGoesFails) {
  // A regular file where the data folder belongs makes creating the folder fail; any error text
  // will do, as long as the file itself is untouched.
  ASSERT_TRUE(base::replace_file_atomically(folder(), std::string_view("in the way")));
  const auto saved = Preferences{}.save();
  ASSERT_FALSE(saved);
  EXPECT_FALSE(saved.error().text().empty());
  EXPECT_EQ(*base::read_text_file(folder()), "in the way");
}

TEST_F(PreferencesSave, AReadOnlyFolderFails) {
  // The superuser ignores the 0555 mode, so the expected EACCES would never come.
  if (::geteuid() == 0) GTEST_SKIP() << "the superuser writes into read-only folders";
  store_old();
  ASSERT_EQ(::chmod(folder().c_str(), 0555), 0);
  const auto saved = Preferences{}.save();
  ::chmod(folder().c_str(), 0755);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), std::strerror(EACCES));
  EXPECT_EQ(stored(), old_);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(PreferencesSave, GivesUpAfterAllTemporaryNamesCollide) {
  store_old();
  // A file under the only name this test draws, belonging to no save, so every attempt collides.
  ASSERT_TRUE(base::replace_file_atomically(folder() / ".tmpAAAAAA", std::string_view("someone else's")));
  LoggedFiles files;
  files.fixed_name = ".tmpAAAAAA";
  const auto saved = save_preferences_file(Preferences{}, file(), files);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), "too many temporary files exist in " + folder().string());
  // All kTemporaryNameAttempts draws were made before the save reported the folder as full.
  EXPECT_EQ(files.names_drawn, 65536u);
  EXPECT_EQ(stored(), old_);
  // The colliding file belongs to someone else and stays.
  EXPECT_EQ(*base::read_text_file(folder() / ".tmpAAAAAA"), "someone else's");
  EXPECT_EQ(leftovers(), std::vector<std::string>{".tmpAAAAAA"});
}

TEST_F(PreferencesSave, ACollisionDrawsANewName) {
  std::filesystem::create_directories(folder());
  ASSERT_TRUE(base::replace_file_atomically(folder() / ".tmpAAAAAA", std::string_view("taken")));
  // A seam that forwards everything and varies only the names, to show the save draws again after
  // a name that exists.
  struct TwoNames final : public PreferencesFiles {
    int create_new(const std::filesystem::path& p) override { return system_preferences_files().create_new(p); }
    ssize_t write(int fd, const void* d, size_t n) override { return system_preferences_files().write(fd, d, n); }
    int flush(int fd) override { return system_preferences_files().flush(fd); }
    int close(int fd) override { return system_preferences_files().close(fd); }
    int rename(const std::filesystem::path& a, const std::filesystem::path& b) override {
      return system_preferences_files().rename(a, b);
    }
    int remove(const std::filesystem::path& p) override { return system_preferences_files().remove(p); }
    int flush_folder(const std::filesystem::path& f) override { return system_preferences_files().flush_folder(f); }
    base::Result<std::string> temporary_name() override {
      // The first draw collides with the file made above and the second is free, so drawn ends at
      // 2.
      return std::string(drawn++ == 0 ? ".tmpAAAAAA" : ".tmpBBBBBB");
    }
    int drawn = 0;
  } files;
  ASSERT_TRUE(save_preferences_file(Preferences{}, file(), files));
  EXPECT_EQ(files.drawn, 2);
  EXPECT_EQ(stored(), serialize_preferences(Preferences{}));
}

// A child saves two records in turn until it is killed at a random moment: the file always
// reads as one of them, never a mix, an empty file or nothing.
TEST_F(PreferencesSave, AKilledSaverLeavesOneWholeRecord) {
  Preferences first;
  Preferences second;
  second.placement = {Layout::Bottom, 0.4f, 0.123456f, 0.5f, 3};
  second.motion = false;
  second.microphone = true;
  ASSERT_TRUE(first.save());

  // A fixed seed, so the kill delays repeat from run to run.
  std::mt19937 random(2026);
  // Up to 20 milliseconds, enough for the kill to land in any step of the child's saves.
  std::uniform_int_distribution<int> delay_us(0, 20000);
  for (int round = 0; round < 50; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child never returns: it alternates the two records until killed, so a kill can fall
      // between any two calls of a save.
      for (unsigned i = 0;; ++i) (void)((i % 2 ? second : first).save());
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    // SIGKILL cannot be caught, so the child gets no chance to tidy up after itself.
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const auto parsed = parse_preferences(stored());
    ASSERT_TRUE(parsed.has_value()) << "round " << round << ": " << stored();
    ASSERT_TRUE(*parsed == first || *parsed == second) << "round " << round;
    // A killed save may leave its temporary file; that is all it may leave.
    for (const auto& name : leftovers()) {
      ASSERT_TRUE(name.starts_with(".tmp")) << name;
      // Removed each round, so the next round's check sees only what its own kill left.
      std::filesystem::remove(folder() / name);
    }
  }
}

// Temporary files that killed saves left behind go at the next save or load; only our own
// names, only regular files, and only once they are old enough not to belong to a save still
// running elsewhere.
TEST_F(PreferencesSave, StaleTemporaryFilesOfKilledSavesAreRemoved) {
  // Five seconds past kStaleTemporaryAge, so these files count as stale when the save or load
  // runs.
  const auto old_time = std::filesystem::file_time_type::clock::now() - kStaleTemporaryAge - std::chrono::seconds(5);
  const std::vector<std::string> stale = {".tmpAbC123", ".tmpzzzzzz", ".tmp000000"};
  const std::vector<std::string> kept = {".tmpAbC12", ".tmpAbC1234", ".tmpAb-123", "x.tmpAbC12", ".TMPAbC123",
                                         ".studio.json.tmp-AbC123", "preferences.txt"};
  // The same layout is checked once through a save and once through the load, since both remove
  // stale temporaries.
  for (const bool by_load : {false, true}) {
    std::filesystem::remove_all(folder());
    store_old();
    for (const auto& name : stale) ASSERT_TRUE(base::replace_file_atomically(folder() / name, std::string_view("x")));
    for (const auto& name : kept) ASSERT_TRUE(base::replace_file_atomically(folder() / name, std::string_view("x")));
    // A folder and a symbolic link named like temporaries must stay, because only regular files
    // are removed.
    std::filesystem::create_directory(folder() / ".tmpFOLDER");
    std::filesystem::create_symlink(folder() / "preferences.txt", folder() / ".tmpLINKED");
    for (const auto& name : leftovers()) {
      // Links are skipped because last_write_time follows them and would age the target instead of
      // the link.
      if (!std::filesystem::is_symlink(folder() / name)) std::filesystem::last_write_time(folder() / name, old_time);
    }
    // A fresh one may be another save's, still being written.
    ASSERT_TRUE(base::replace_file_atomically(folder() / ".tmpFRESH1", std::string_view("x")));

    if (by_load) {
      (void)load_preferences();
    } else {
      ASSERT_TRUE(Preferences{}.save());
    }
    // Only the three stale regular files with well-formed names should be gone.
    std::vector<std::string> expected = kept;
    expected.insert(expected.end(), {".tmpFOLDER", ".tmpLINKED", ".tmpFRESH1"});
    std::vector<std::string> left = leftovers();
    std::sort(left.begin(), left.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected) << (by_load ? "load" : "save");
  }
}

// Without the system's random source no name can be drawn: the save fails with the source's
// error instead of drawing for ever. The child runs under a filter that fails getrandom.
TEST_F(PreferencesSave, AFailingRandomSourceFailsTheSave) {
  store_old();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(20);
    // Loads the system call number; for getrandom the call fails with ENOSYS, and every other call
    // is allowed.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    // PR_SET_NO_NEW_PRIVS must be set before an unprivileged process may install a filter; exit 3
    // marks a setup failure, apart from the 1 of a wrong result.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
      std::_Exit(3);
    const auto saved = Preferences{}.save();
    // The error text need only contain ENOSYS's message, so the save may wrap it in words of its
    // own.
    const bool reported = !saved && saved.error().text().find(std::strerror(ENOSYS)) != std::string::npos;
    // _Exit skips exit handlers and destructors, so the forked copy of the test runner does no
    // cleanup of its own.
    std::_Exit(reported ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the save did not end (signal " << WTERMSIG(status) << ")";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Checked in the parent after the child ends: the failed save left the old file and no
  // temporary.
  EXPECT_EQ(stored(), old_);
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace settings
