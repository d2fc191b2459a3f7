// tovra-test-launcher: CTest starts every test program through it (cmake/tovra.cmake), so that
// a test leaves nothing behind however it ends: passed, failed, crashed or timed out.
//
//   tovra-test-launcher PROGRAM [ARGUMENT...]
//
// - The test gets folders of its own under one root that goes when it ends: TMPDIR and
//   TEST_TMPDIR (GoogleTest's captured streams), XDG_RUNTIME_DIR (lock files, sockets) and
//   HOME (data, settings and caches), and a shared-memory namespace of its own
//   (TOVRA_SHARED_NAMESPACE; base/testing/shared_namespace.h nests namespaces in it).
// - The launcher is the subreaper of everything the test starts: a process whose parent ended
//   comes to it, not to init, so none slips away.
// - What the test left running when it ended is named, ended (SIGTERM, then SIGKILL) and fails
//   the test; so does shared memory left in its namespace.
// - TOVRA_TEST_TIMEOUT (seconds): the test and all it started are ended after that long, with
//   SIGTERM first, before CTest's own time-out would kill them with SIGKILL; X servers and the
//   programs under test then remove their sockets and shared memory themselves.
//
// The exit status is the test's. A test ended by a signal ends the launcher with that signal;
// a test that timed out or left something behind ends it with 1.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// What the test's own processes get to end by themselves once it has ended, and to end after
// SIGTERM before SIGKILL.
constexpr auto kSettle = 2s;
constexpr auto kTermGrace = 5s;

void say(const std::string& line) { std::fprintf(stderr, "test launcher: %s\n", line.c_str()); }

// A small file of /proc whole; empty when it cannot be read (the process has gone).
std::string read_proc(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(got));
  ::close(fd);
  return text;
}

// Every process of the system with its parent, from /proc.
std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    // "pid (name) state ppid ...": the name may hold anything, so the fields after it are
    // found from its last parenthesis. Zombies have ended: they count as gone.
    const std::string stat = read_proc(std::string("/proc/") + entry->d_name + "/stat");
    const size_t close = stat.rfind(')');
    char state = 0;
    long parent = 0;
    if (close == std::string::npos || std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &parent) != 2) continue;
    if (state != 'Z') out[static_cast<pid_t>(pid)] = static_cast<pid_t>(parent);
  }
  ::closedir(proc);
  return out;
}

// The live processes under this one.
std::set<pid_t> descendants() {
  const std::map<pid_t, pid_t> all = parents();
  std::set<pid_t> found{::getpid()};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, parent] : all) {
      if (found.count(parent) != 0 && found.insert(pid).second) grew = true;
    }
  }
  found.erase(::getpid());
  return found;
}

std::string command_line(pid_t pid) {
  std::string text = read_proc("/proc/" + std::to_string(pid) + "/cmdline");
  while (!text.empty() && text.back() == '\0') text.pop_back();
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  return text.empty() ? "?" : text;
}

// Reaps every child that has ended; the test's wait status once it is among them. Whether a
// child is left: with none, nothing runs under this process (a process whose parent ends
// comes to it), and the look through /proc is spared.
bool reap(pid_t test, std::optional<int>& test_status) {
  int status = 0;
  pid_t pid;
  while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
    if (pid == test) test_status = status;
  }
  return pid == 0;
}

// Waits for a signal of `set` up to `timeout`; the signal, or 0.
int wait_signal(const sigset_t& set, Clock::duration timeout) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::max(timeout, Clock::duration::zero()));
  timespec wait{static_cast<time_t>(ns.count() / 1000000000), static_cast<long>(ns.count() % 1000000000)};
  const int got = ::sigtimedwait(&set, nullptr, &wait);
  return got > 0 ? got : 0;
}

// Ends every process under this one: SIGTERM, then SIGKILL for what is still there after the
// grace. The processes it found, with their command lines.
std::vector<std::string> end_all(const sigset_t& set, pid_t test, std::optional<int>& test_status) {
  std::vector<std::string> named;
  std::set<pid_t> left = descendants();
  // Once each: a second SIGTERM makes some programs skip their orderly end. What they start
  // on their way out (a shell's trap running rm) is part of that end and is left to run.
  for (pid_t pid : left) {
    named.push_back("process " + std::to_string(pid) + ": " + command_line(pid));
    ::kill(pid, SIGTERM);
  }
  const auto deadline = Clock::now() + kTermGrace;
  while (!left.empty() && Clock::now() < deadline) {
    wait_signal(set, 50ms);
    reap(test, test_status);
    left = descendants();
  }
  for (int round = 0; round < 10 && !(left = descendants()).empty(); ++round) {
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    wait_signal(set, 50ms);
    reap(test, test_status);
  }
  reap(test, test_status);
  return named;
}

// Removes the shared memory of `space` ("tovra.<uid>.<space>" followed by '.' or '-'); what
// it removed.
std::vector<std::string> remove_shared_memory(const std::string& space) {
  std::vector<std::string> removed;
  const std::string prefix = "tovra." + std::to_string(::geteuid()) + "." + space;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/dev/shm", error)) {
    const std::string name = entry.path().filename().string();
    if (name.compare(0, prefix.size(), prefix) != 0 || name.size() == prefix.size()) continue;
    if (name[prefix.size()] != '.' && name[prefix.size()] != '-') continue;
    std::error_code ignored;
    if (fs::remove(entry.path(), ignored)) removed.push_back("shared memory /dev/shm/" + name);
  }
  return removed;
}

// Removes the test's root with everything in it, also folders that a test made read-only.
void remove_tree(const fs::path& root) {
  std::error_code error;
  if (fs::remove_all(root, error) != static_cast<std::uintmax_t>(-1) && !error) return;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    std::error_code ignored;
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) fs::permissions(it->path(), fs::perms::owner_all, ignored);
  }
  fs::permissions(root, fs::perms::owner_all, error);
  fs::remove_all(root, error);
  if (error) say("cannot remove " + root.string() + ": " + error.message());
}

std::optional<long> seconds_from(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (*end != '\0' || value <= 0) return std::nullopt;
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: tovra-test-launcher PROGRAM [ARGUMENT...]\n", stderr);
    return 2;
  }
  const std::optional<long> timeout = seconds_from(std::getenv("TOVRA_TEST_TIMEOUT"));
  ::unsetenv("TOVRA_TEST_TIMEOUT");

  std::error_code error;
  const fs::path base = fs::temp_directory_path(error);
  std::string pattern = ((error ? fs::path("/tmp") : base) / "tovra-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    say("cannot make the test's folder " + pattern + ": " + std::strerror(errno));
    return 1;
  }
  const fs::path root = pattern;
  const fs::path tmp = root / "tmp";
  const fs::path runtime = root / "runtime";
  const fs::path home = root / "home";
  if (::mkdir(tmp.c_str(), 0700) != 0 || ::mkdir(runtime.c_str(), 0700) != 0 || ::mkdir(home.c_str(), 0700) != 0) {
    say("cannot make the test's folders in " + root.string() + ": " + std::strerror(errno));
    fs::remove_all(root, error);
    return 1;
  }
  // Nested in a namespace the caller gave, so that the caller's own processes stay apart too.
  std::string space = "test-" + root.filename().string().substr(std::string("tovra-test-").size());
  if (const char* outer = std::getenv("TOVRA_SHARED_NAMESPACE"); outer != nullptr && *outer != '\0') {
    space = std::string(outer) + "-" + space;
  }

  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  sigset_t set;
  sigemptyset(&set);
  for (int signal : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, signal);
  sigset_t before;
  ::sigprocmask(SIG_BLOCK, &set, &before);

  const pid_t test = ::fork();
  if (test < 0) {
    say(std::string("cannot start the test: ") + std::strerror(errno));
    fs::remove_all(root, error);
    return 1;
  }
  if (test == 0) {
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    ::setenv("TEST_TMPDIR", tmp.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    // The user's own files stay out of reach: the data folder (the camera's registration
    // among them), settings, caches and the capture folders all follow from HOME.
    ::setenv("HOME", home.c_str(), 1);
    for (const char* name : {"LOCALAPPDATA", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
      ::unsetenv(name);
    }
    ::setenv("TOVRA_SHARED_NAMESPACE", space.c_str(), 1);
    ::execvp(argv[1], argv + 1);
    std::fprintf(stderr, "test launcher: cannot run %s: %s\n", argv[1], std::strerror(errno));
    std::_Exit(127);
  }

  std::optional<int> status;
  bool timed_out = false;
  const Clock::time_point deadline = timeout ? Clock::now() + std::chrono::seconds(*timeout) : Clock::time_point::max();
  std::vector<std::string> left;
  while (!status) {
    const Clock::duration wait = std::min<Clock::duration>(deadline - Clock::now(), 1s);
    if (const int signal = wait_signal(set, wait); signal != 0 && signal != SIGCHLD) ::kill(test, signal);
    reap(test, status);
    if (!status && Clock::now() >= deadline) {
      timed_out = true;
      say("the test did not end within " + std::to_string(*timeout) + " s; these are ended:");
      for (const std::string& item : end_all(set, test, status)) std::fprintf(stderr, "  %s\n", item.c_str());
      if (!status) {
        ::kill(test, SIGKILL);
        int ignored = 0;
        if (::waitpid(test, &ignored, 0) == test) status = ignored;
      }
    }
  }

  // What the test started may still be on its way out.
  bool running = !timed_out && reap(test, status) && !descendants().empty();
  for (const auto settle = Clock::now() + kSettle; running && Clock::now() < settle;) {
    wait_signal(set, 50ms);
    running = reap(test, status) && !descendants().empty();
  }
  if (running) left = end_all(set, test, status);
  for (const std::string& item : remove_shared_memory(space)) left.push_back(item);
  remove_tree(root);

  if (!left.empty()) {
    say("the test left these behind (now removed):");
    for (const std::string& item : left) std::fprintf(stderr, "  %s\n", item.c_str());
  }
  if (WIFSIGNALED(*status)) {
    const int signal = WTERMSIG(*status);
    if (!timed_out) {
      // No core of the launcher itself: the test's is the one that tells.
      ::prctl(PR_SET_DUMPABLE, 0);
      ::signal(signal, SIG_DFL);
      ::sigprocmask(SIG_SETMASK, &before, nullptr);
      sigset_t only;
      sigemptyset(&only);
      sigaddset(&only, signal);
      ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
      ::raise(signal);
    }
    return 1;
  }
  const int code = WIFEXITED(*status) ? WEXITSTATUS(*status) : 1;
  if (timed_out || (!left.empty() && code == 0)) return 1;
  return code;
}
