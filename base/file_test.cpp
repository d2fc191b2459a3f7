/*
 * Tests atomic replacement, write_whole, file reads and OutputFile, mostly inside a fresh folder
 * that each FileTest gets under the system's temp folder and loses on teardown. entries() counts
 * what is left in that folder, so a test can show that no temporary file stayed behind. The
 * POSIX-only cases force failures with folder permissions, a file size limit, a fifo and device
 * links. write_whole runs as parameterized cases against scripted writers that stand in for
 * write(2).
 */
#include "base/file.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <csignal>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/random.h"

namespace base {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random six-character suffix keeps runs that share the temp folder from colliding.
    dir_ = fs::temp_directory_path() / ("tovra-file-test-" + random_alphanumeric(6).value());
    ASSERT_TRUE(fs::create_directory(dir_));
    fs::permissions(dir_, fs::perms::owner_all);
  }
  void TearDown() override {
    // Permissions are widened first so remove_all can delete entries of a folder a test made
    // read-only.
    fs::permissions(dir_, fs::perms::owner_all);
    fs::remove_all(dir_);
  }
  // Counts only the folder's direct entries; a leftover temporary file shows up as one more than
  // the test expects.
  size_t entries() const { return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator())); }
  fs::path dir_;
};

TEST_F(FileTest, ReplaceWritesNewContentWithMode) {
  auto path = dir_ / "tls-key.der";
  ASSERT_TRUE(replace_file_atomically(path, std::string_view("old"), 0644));
  // Replacing a 0644 file with mode 0600 shows the new file's mode comes from the call, not from
  // the file it replaces.
  ASSERT_TRUE(replace_file_atomically(path, std::string_view("new content"), 0600));
  EXPECT_EQ(read_text_file(path).value(), "new content");
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Only the permission bits are compared; the file type bits are masked off.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  EXPECT_EQ(entries(), 1u);
}

#ifndef _WIN32
TEST_F(FileTest, FailureLeavesOldFileAndNoTemporary) {
  // Root ignores folder write permission, so the read-only folder would not fail; this branch uses
  // a missing parent folder instead.
  if (geteuid() == 0) {
    // Root writes into read-only folders; a missing folder still fails.
    auto missing = dir_ / "absent" / "file";
    auto result = replace_file_atomically(missing, std::string_view("x"));
    ASSERT_FALSE(result);
    // The error text names the step that failed.
    EXPECT_NE(result.error().text().find("create temporary file for"), std::string::npos);
    EXPECT_EQ(entries(), 0u);
    return;
  }
  auto path = dir_ / "pairing-token";
  ASSERT_TRUE(replace_file_atomically(path, std::string_view("old")));
  // Read and search only: the old file can still be found and read, but no new entry, so no
  // temporary file, can be created.
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_FALSE(replace_file_atomically(path, std::string_view("new")));
  fs::permissions(dir_, fs::perms::owner_all);
  EXPECT_EQ(read_text_file(path).value(), "old");
  // Still one entry: the old file, with no temporary beside it.
  EXPECT_EQ(entries(), 1u);
}

TEST_F(FileTest, WriteErrorKeepsOldFileAndRemovesTemporary) {
  auto path = dir_ / "tls-certificate.der";
  ASSERT_TRUE(replace_file_atomically(path, std::string_view("old")));
  // A file size limit makes the write fail half-way, after the temporary file exists.
  struct rlimit old_limit {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // SIGXFSZ is ignored so that exceeding the limit makes the write fail with an error instead of
  // killing the process.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 4;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto result = replace_file_atomically(path, std::string(100, 'x'));
  // Limit and handler are restored before any assertion, so a failed ASSERT cannot leave the
  // process limited.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(result);
  EXPECT_EQ(read_text_file(path).value(), "old");
  EXPECT_EQ(entries(), 1u);
}

#endif

// A writer shaped like write(2) that answers from a script, one entry per call: a count of
// bytes taken, or -1 with the given errno.
struct ScriptedWrite {
  // Used as the test case's name.
  std::string name;
  // One answer per call: bytes taken, or a negative count paired with the errno to set.
  std::vector<std::pair<IoSize, int>> answers;
  std::optional<std::string> error;  // none: everything was written
  // How many calls write_whole is expected to make.
  size_t calls;
};
// Makes gtest print the case's name instead of the struct's raw bytes.
void PrintTo(const ScriptedWrite& c, std::ostream* os) { *os << c.name; }

class WriteWhole : public ::testing::TestWithParam<ScriptedWrite> {};

TEST_P(WriteWhole, RepeatsShortAndInterruptedWritesAndStopsOnNothingTaken) {
  const ScriptedWrite& c = GetParam();
  const std::string data(10, 'x');
  size_t calls = 0;
  std::string taken;
  auto result = write_whole(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()),
                            [&](std::span<const uint8_t> rest) -> IoSize {
                              // Past the end of the script every call fails, so a write_whole that
                              // keeps calling ends instead of reading beyond `answers`.
                              if (calls >= c.answers.size()) return -1;  // a runaway loop ends here
                              auto [n, code] = c.answers[calls++];
                              if (n < 0) {
                                errno = code;
                                return -1;
                              }
                              // Records the bytes taken from the front of `rest`; `taken` equals
                              // `data` only if write_whole advanced by exactly what each call
                              // took.
                              taken.append(reinterpret_cast<const char*>(rest.data()), static_cast<size_t>(n));
                              return n;
                            });
  EXPECT_EQ(calls, c.calls);
  if (c.error) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain(), *c.error);
  } else {
    ASSERT_TRUE(result) << result.error().chain();
    EXPECT_EQ(taken, data);
  }
}

// Example, Interrupted: two EINTR answers are retried and 4 + 6 bytes make the 10 in four calls;
// NothingTaken stops at the call that takes 0 after 4, so its third answer is never used.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriteWhole,
    ::testing::Values(ScriptedWrite{"AllAtOnce", {{10, 0}}, std::nullopt, 1},
                      ScriptedWrite{"ShortWrites", {{3, 0}, {3, 0}, {4, 0}}, std::nullopt, 3},
                      ScriptedWrite{"Interrupted", {{-1, EINTR}, {4, 0}, {-1, EINTR}, {6, 0}}, std::nullopt, 4},
                      ScriptedWrite{"NothingTaken", {{4, 0}, {0, 0}, {6, 0}}, "failed to write whole buffer", 2},
                      ScriptedWrite{"Failed", {{-1, ENOSPC}}, "No space left on device", 1}),
    [](const auto& info) { return info.param.name; });

TEST_F(FileTest, TargetBelowAFileFails) {
  auto blocker = dir_ / "not-a-folder";
  ASSERT_TRUE(replace_file_atomically(blocker, std::string_view("x")));
  // A regular file cannot serve as a folder, so this fails and only the blocker remains.
  EXPECT_FALSE(replace_file_atomically(blocker / "child", std::string_view("y")));
  EXPECT_EQ(entries(), 1u);
}

TEST_F(FileTest, KeepCreatesANewFileWithMode) {
  auto path = dir_ / "pairing-token";
  ASSERT_TRUE(replace_file_atomically(path, std::string_view("abc"), 0600, Existing::Keep));
  EXPECT_EQ(read_text_file(path).value(), "abc");
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  EXPECT_EQ(entries(), 1u);
}

// Whatever holds the name, even a link to nowhere, stays as it was and no temporary is left.
TEST_F(FileTest, KeepNeverReplacesAnExistingName) {
  auto file = dir_ / "pairing-token";
  ASSERT_TRUE(replace_file_atomically(file, std::string_view("old")));
  std::vector<fs::path> names{file};
#ifndef _WIN32
  auto dangling = dir_ / "dangling";
  // A dangling link names nothing that exists, yet Keep must still treat the name as taken.
  fs::create_symlink(dir_ / "nowhere", dangling);
  names.push_back(dangling);
#endif

  for (const fs::path& path : names) {
    SCOPED_TRACE(path.string());
    auto result = replace_file_atomically(path, std::string_view("new"), 0600, Existing::Keep);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().text().find("File exists"), std::string::npos) << result.error().text();
    // The count stays the same on every round, so no temporary file was left.
    EXPECT_EQ(entries(), names.size());
  }
  EXPECT_EQ(read_text_file(file).value(), "old");
#ifndef _WIN32
  EXPECT_TRUE(fs::is_symlink(dangling));
  // Nothing was created through the link at its target.
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
#endif
}

TEST_F(FileTest, ReadMissingFileNamesIt) {
  auto result = read_file(dir_ / "missing");
  ASSERT_FALSE(result);
  // The error text names the file that was asked for.
  EXPECT_NE(result.error().text().find("missing"), std::string::npos);
}

#ifndef _WIN32
// Whatever sits at the path, the read neither waits nor exhausts memory: only a regular file
// up to the limit is read. Run in a child with an alarm, so that a read that blocks fails the
// test instead of hanging it.
TEST_F(FileTest, ReadTakesOnlyRegularFilesUpToTheLimit) {
  // A read that opened the fifo would block waiting for a writer.
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path zero = dir_ / "zero";
  // /dev/zero never ends, so reading it whole would exhaust memory.
  fs::create_symlink("/dev/zero", zero);
  // Sparse: no disk space taken.
  const fs::path huge = dir_ / "huge";
  { OutputFile file = OutputFile::create(huge).value(); }
  // Extends the empty file to one byte over the limit; the file is sparse.
  ASSERT_EQ(::truncate(huge.c_str(), static_cast<off_t>(kReadFileLimit + 1)), 0);
  const fs::path link = dir_ / "link";
  ASSERT_TRUE(replace_file_atomically(dir_ / "small", std::string_view("small")));
  fs::create_symlink(dir_ / "small", link);
  const auto reads = [&] {
    ::alarm(20);
    bool refused = true;
    // The fifo, the device link, the oversized file and the folder itself must each be refused.
    for (const fs::path& path : {fifo, zero, huge, dir_}) refused = refused && !read_file(path);
    const auto whole = read_file(link);
    return refused && whole && std::string(whole->begin(), whole->end()) == "small";
  };
  // The reads run in a child process; _Exit ends it with the verdict as its code, skipping
  // destructors and exit handlers there.
  EXPECT_EXIT(std::_Exit(reads() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}
#endif

TEST_F(FileTest, OutputFileWritesOrLeavesNothingWhenDiscarded) {
  const fs::path kept = dir_ / "kept";
  {
    auto file = OutputFile::create(kept);
    ASSERT_TRUE(file) << file.error().text();
    const uint8_t bytes[] = {'a', 'b', 'c'};
    ASSERT_TRUE(file->write(bytes));
    // The second write appends one byte, so the file reads "abca".
    ASSERT_TRUE(file->write(std::span<const uint8_t>(bytes, 1)));
    ASSERT_TRUE(file->close());
  }
  EXPECT_EQ(read_text_file(kept).value(), "abca");

  // A file of that name is emptied; a discarded one is gone.
  auto again = OutputFile::create(kept);
  ASSERT_TRUE(again);
  const uint8_t byte = 'x';
  ASSERT_TRUE(again->write(std::span<const uint8_t>(&byte, 1)));
  again->discard();
  EXPECT_FALSE(fs::exists(kept));
#ifndef _WIN32
  // Opening the device succeeds; discard must then leave it because it is not a regular file.
  auto device = OutputFile::create("/dev/null");
  ASSERT_TRUE(device);
  device->discard();
  EXPECT_TRUE(fs::exists("/dev/null")) << "only a regular file is removed";
#endif

  auto missing = OutputFile::create(dir_ / "no-folder" / "file");
  ASSERT_FALSE(missing);
  // rfind at position 0 checks that the text starts with "create {path}: ".
  EXPECT_EQ(missing.error().text().rfind("create " + (dir_ / "no-folder" / "file").string() + ": ", 0), 0u)
      << missing.error().text();
}

}  // namespace
}  // namespace base
