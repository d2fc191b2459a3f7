// Detached program starts: the Windows names mapped to the Linux programs, then a double fork
// so the program is adopted by the system (never waited for, never a zombie of ours), with a
// close-on-exec pipe that carries a failed exec's errno back before the call returns.
#include "platform/win32/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/env.h"
#include "platform/win32/window_system.h"

namespace win32 {

namespace {

DWORD win32_code_of(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case ENOEXEC:
      return ERROR_BAD_FORMAT;
    case ENOMEM:
    case EAGAIN:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_INVALID_PARAMETER;
  }
}

base::Error system_error(int error) {
  return base::Error::from_platform(base::hresult_from_win32(win32_code_of(error)), std::strerror(error));
}

bool ends_with(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The executable for a bare name through PATH, as execvp would find it.
base::Result<std::string> search_path(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    struct stat st {};
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return base::fail(system_error(ENOENT));
}

bool read_all(int fd, void* buffer, size_t size, size_t* got) {
  *got = 0;
  while (*got < size) {
    const ssize_t n = read(fd, static_cast<char*>(buffer) + *got, size - *got);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    *got += static_cast<size_t>(n);
  }
  return true;
}

// Only async-signal-safe calls between fork and exec: the process may have other threads.
[[noreturn]] void run_grandchild(const char* executable, char* const* argv, char* const* envp, int error_fd) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
  setsid();
  // Only the standard handles are inherited; the error pipe is close-on-exec already.
  syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
  execve(executable, argv, envp);
  const int error = errno;
  ssize_t written = write(error_fd, &error, sizeof error);
  (void)written;  // nothing more can be reported from here
  _exit(127);
}

}  // namespace

ProgramStart map_program(const std::filesystem::path& program, std::optional<std::string_view> argument) {
  ProgramStart start;
  const std::string name = program.filename().string();
  if (!program.has_parent_path() && (name == "explorer.exe" || name == "notepad.exe")) {
    start.executable = "xdg-open";
  } else if (ends_with(name, ".exe")) {
    std::filesystem::path linux_program = program;
    linux_program.replace_extension();
    start.executable = linux_program.string();
  } else {
    start.executable = program.string();
  }
  if (argument) start.arguments.emplace_back(*argument);
  return start;
}

base::Result<ProgramStart> resolve_program(const std::filesystem::path& program,
                                           std::optional<std::string_view> argument) {
  ProgramStart start = map_program(program, argument);
  start.executable = TRY(search_path(start.executable));
  return start;
}

base::Result<void> start_detached(const std::filesystem::path& program, std::optional<std::string_view> argument) {
  return window_system().start_program(map_program(program, argument));
}

base::Result<void> spawn_detached(const ProgramStart& mapped) {
  const std::string executable = TRY(search_path(mapped.executable));
  std::vector<std::string> args;
  args.push_back(mapped.executable);
  args.insert(args.end(), mapped.arguments.begin(), mapped.arguments.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The environment as the user gave it: what this process set for its own libraries stays here.
  std::vector<std::string> env = base::environment_for_children();
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return base::fail(system_error(errno));
  const pid_t middle = fork();
  if (middle < 0) {
    const int error = errno;
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return base::fail(system_error(error));
  }
  if (middle == 0) {
    close(pipe_fds[0]);
    const pid_t grandchild = fork();
    if (grandchild == 0) run_grandchild(executable.c_str(), argv.data(), envp.data(), pipe_fds[1]);
    if (grandchild < 0) {
      const int error = errno;
      ssize_t written = write(pipe_fds[1], &error, sizeof error);
      (void)written;  // the parent then sees no error and no program; nothing better is possible
    }
    _exit(0);
  }
  close(pipe_fds[1]);
  int status = 0;
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // The write end closes at the program's exec (or its failure), so this read ends then.
  int error = 0;
  size_t got = 0;
  const bool read_ok = read_all(pipe_fds[0], &error, sizeof error, &got);
  close(pipe_fds[0]);
  if (read_ok && got == sizeof error) return base::fail(system_error(error));
  return {};
}

namespace {

struct SettingsProgram {
  std::string_view desktop;  // as XDG_CURRENT_DESKTOP names it
  std::string_view program;
  std::optional<std::string_view> argument;
};

// The sound page of each desktop's settings program; a plain mixer last, for desktops whose
// settings have no sound page of their own.
constexpr SettingsProgram kSoundSettings[] = {
    {"GNOME", "gnome-control-center", "sound"},
    {"KDE", "systemsettings", "kcm_pulseaudio"},
    {"KDE", "systemsettings5", "kcm_pulseaudio"},
    {"X-Cinnamon", "cinnamon-settings", "sound"},
    {"MATE", "mate-volume-control", std::nullopt},
    {"XFCE", "pavucontrol", std::nullopt},
};

bool names_desktop(std::string_view current, std::string_view desktop) {
  while (!current.empty()) {
    const size_t end = current.find(':');
    if (current.substr(0, end) == desktop) return true;
    if (end == std::string_view::npos) break;
    current.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

base::Result<void> open_microphone_settings() {
  const std::string current = base::env_var("XDG_CURRENT_DESKTOP").value_or("");
  std::vector<const SettingsProgram*> order;
  for (const SettingsProgram& p : kSoundSettings) order.push_back(&p);
  std::stable_partition(order.begin(), order.end(),
                        [&](const SettingsProgram* p) { return names_desktop(current, p->desktop); });
  std::string looked_for;
  for (const SettingsProgram* p : order) {
    base::Result<std::string> found = search_path(std::string(p->program));
    if (found) return start_detached(*found, p->argument);
    if (!looked_for.empty()) looked_for += ", ";
    looked_for += p->program;
  }
  return base::fail("no settings program for sound is installed (looked for " + looked_for + ")");
}

base::Result<std::filesystem::path> module_file_name() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::fail(system_error(ec.value()));
  return p;
}

}  // namespace win32
