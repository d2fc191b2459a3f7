// The installer step's system calls on Linux. The file is created owner-only (0600) and new,
// a link refused; the check and the start go through one descriptor, the start by its name
// under /proc/self/fd.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

#include "app/src/update/installer.h"
#include "app/src/update/installer_os.h"
#include "base/file.h"

namespace update {

namespace fs = std::filesystem;

namespace {

base::Error system_error(std::string_view what, const fs::path& path, int error) {
  return base::Error(fmt::format("{} {}: {}", what, path.string(), std::strerror(error)));
}

// The release folder in use, for the signal handler: it may only make system calls, so the
// paths are kept as plain text. Main thread only, like the rest.
char g_signal_folder[PATH_MAX];
char g_signal_installer[PATH_MAX];
volatile sig_atomic_t g_signal_armed = 0;

void on_ending_signal(int) {
  if (g_signal_armed) {
    ::unlink(g_signal_installer);
    ::rmdir(g_signal_folder);
  }
  // The updater ends with exit code 0 on every path, an ending signal's included.
  ::_exit(0);
}

}  // namespace

void remove_release_folder_on_signals() {
  for (int number : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction action {};
    action.sa_handler = &on_ending_signal;
    sigemptyset(&action.sa_mask);
    for (int other : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&action.sa_mask, other);
    ::sigaction(number, &action, nullptr);
  }
}

namespace installer_os {

base::Result<FolderMade> create_private_folder(const fs::path& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return FolderMade::Made;
  if (errno == EEXIST) return FolderMade::NameTaken;
  return base::fail(system_error("cannot create release folder", path, errno));
}

void arm_end_cleanup(const fs::path& folder) {
  const std::string installer = (folder / kInstallerName).string();
  if (installer.size() >= sizeof g_signal_installer) return;
  g_signal_armed = 0;
  std::memcpy(g_signal_folder, folder.c_str(), folder.string().size() + 1);
  std::memcpy(g_signal_installer, installer.c_str(), installer.size() + 1);
  g_signal_armed = 1;
}

void disarm_end_cleanup() { g_signal_armed = 0; }

base::Result<NewFile> NewFile::create(const fs::path& path) {
  // Owner-only and new: nobody else can swap or change the bytes.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(system_error("cannot create", path, errno));
  return NewFile(path, fd);
}

NewFile::~NewFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

base::Result<void> NewFile::write(std::span<const uint8_t> bytes) {
  return base::write_whole(bytes, [&](std::span<const uint8_t> rest) {
    return ::write(static_cast<int>(handle_), rest.data(), rest.size());
  });
}

base::Result<void> NewFile::flush_and_close() {
  if (::fsync(static_cast<int>(handle_)) != 0) return base::fail(system_error("cannot flush", path_, errno));
  const int fd = static_cast<int>(std::exchange(handle_, -1));
  if (::close(fd) != 0) return base::fail(system_error("cannot close", path_, errno));
  return {};
}

base::Result<HeldFile> HeldFile::open(const fs::path& path, Hold hold) {
  // Held for the start, it stays open across exec, so that the started program can open it by
  // that name too.
  const int flags = O_RDONLY | O_NOFOLLOW | (hold == Hold::Start ? 0 : O_CLOEXEC);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return base::fail(system_error("cannot open", path, errno));
  return HeldFile(fd);
}

HeldFile::~HeldFile() {
  if (fd_ >= 0) ::close(fd_);
}

fs::path HeldFile::start_name(const fs::path&) const { return fmt::format("/proc/self/fd/{}", fd_); }

base::Result<FileFacts> inspect(int fd, const fs::path& path) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return base::fail(system_error("cannot inspect", path, errno));
  return FileFacts{S_ISREG(info.st_mode), static_cast<uint64_t>(info.st_size)};
}

base::Result<size_t> read_piece(int fd, const fs::path& path, std::span<uint8_t> buffer, uint64_t offset) {
  while (true) {
    ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(system_error("cannot read", path, errno));
    return static_cast<size_t>(n);
  }
}

}  // namespace installer_os

}  // namespace update
