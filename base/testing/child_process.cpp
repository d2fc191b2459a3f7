#include "base/testing/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char** environ;

namespace base::testing {

using namespace std::chrono_literals;

// What a child dropped by its handle gets between SIGTERM and SIGKILL.
constexpr auto kEndGrace = 5s;

std::unique_ptr<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& args) {
  if (args.empty()) return nullptr;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  base::UniqueFd read_end(fds[0]), write_end(fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDERR_FILENO);
  // Nothing else of the test's: a descriptor it keeps open on purpose (the pipe of a death
  // test's child) would otherwise stay open in the program, and with it whoever waits for
  // its end would wait until the program ends.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The termination signals as a fresh terminal gives them, also when the tests run under
  // nohup: a program keeps a signal that its starter ignored ignored, and tests send them.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signal : {SIGHUP, SIGINT, SIGTERM}) sigaddset(&defaults, signal);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return nullptr;
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, std::move(read_end)));
}

ChildProcess::~ChildProcess() {
  // SIGTERM first: servers (Xvfb) and the programs under test then remove their sockets and
  // shared memory, which SIGKILL would leave behind.
  if (pid_ > 0) stop(SIGTERM, kEndGrace);
}

std::optional<std::string> ChildProcess::wait_for_line_starting(std::string_view prefix, Clock::duration timeout) {
  return wait_for([prefix](std::string_view line) { return line.substr(0, prefix.size()) == prefix; }, timeout);
}

bool ChildProcess::wait_for_line(std::string_view line, Clock::duration timeout) {
  return wait_for([line](std::string_view l) { return l == line; }, timeout).has_value();
}

std::optional<std::string> ChildProcess::wait_for_number(Clock::duration timeout) {
  return wait_for([](std::string_view l) { return !l.empty() && l.find_first_not_of("0123456789") == std::string_view::npos; },
                  timeout);
}

int ChildProcess::stop(int signal, Clock::duration timeout) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal);
  return reap(Clock::now() + timeout);
}

int ChildProcess::finish(Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  while (read_some(deadline)) {
  }
  return reap(deadline);
}

std::optional<std::string> ChildProcess::wait_for(const std::function<bool(std::string_view)>& matches,
                                                  Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (auto line = find_line(matches)) return line;
    if (!read_some(deadline)) return std::nullopt;
  }
}

std::optional<std::string> ChildProcess::find_line(const std::function<bool(std::string_view)>& matches) const {
  std::string_view rest = text_;
  for (size_t end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
    if (matches(rest.substr(0, end))) return std::string(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

bool ChildProcess::read_some(Clock::time_point deadline) {
  if (!out_) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return false;
  pollfd p{out_.get(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
  char buffer[4096];
  const ssize_t n = ::read(out_.get(), buffer, sizeof buffer);
  if (n <= 0) {
    out_.reset();
    return false;
  }
  text_.append(buffer, static_cast<size_t>(n));
  return true;
}

int ChildProcess::reap(Clock::time_point deadline) {
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(10ms);
  }
  pid_ = -1;
  // What the child wrote just before it ended.
  while (read_some(Clock::now() + 100ms)) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Outcome run(const std::vector<std::string>& args, ChildProcess::Clock::duration timeout) {
  auto child = ChildProcess::spawn(args);
  if (!child) return {-1, "cannot start " + (args.empty() ? std::string() : args.front())};
  const int status = child->finish(timeout);
  return {status, child->output()};
}

}  // namespace base::testing
