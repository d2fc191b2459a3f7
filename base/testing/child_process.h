// Test support: a program started as a child process, its standard output and error read
// through one pipe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"

namespace base::testing {

// Ended (SIGTERM, then SIGKILL after 5 s) and reaped when the handle goes. The child inherits
// no descriptor of the test but its standard streams. Used by one thread.
class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts `args[0]` (searched in PATH) with the rest as its arguments; none when it cannot
  // be started.
  static std::unique_ptr<ChildProcess> spawn(const std::vector<std::string>& args);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The first whole line (its line feed arrived) that starts with `prefix`, reading output
  // until it appears, the output ends or the time-out passes.
  std::optional<std::string> wait_for_line_starting(std::string_view prefix, Clock::duration timeout);
  // Whether `line` arrives as a whole line, by the same rules.
  bool wait_for_line(std::string_view line, Clock::duration timeout);
  // The first whole line of digits only, by the same rules: a number a program writes among
  // its warnings (Xvfb's display with -displayfd 1).
  std::optional<std::string> wait_for_number(Clock::duration timeout);

  // Sends `signal`, then waits for the exit (SIGKILL after `timeout`); the exit code, or -1
  // when it had to be killed or ended by a signal.
  int stop(int signal, Clock::duration timeout);
  // Reads the output until it ends and waits for the exit (SIGKILL after `timeout`); the exit
  // code, or -1 when it had to be killed or ended by a signal.
  int finish(Clock::duration timeout);

  // Everything read so far.
  const std::string& output() const { return text_; }
  // The process id, for signals a test sends itself (SIGSTOP to make a program go silent).
  pid_t pid() const { return pid_; }

 private:
  ChildProcess(pid_t pid, base::UniqueFd out) : pid_(pid), out_(std::move(out)) {}

  std::optional<std::string> wait_for(const std::function<bool(std::string_view)>& matches, Clock::duration timeout);
  std::optional<std::string> find_line(const std::function<bool(std::string_view)>& matches) const;
  // False at the end of the output or at the deadline.
  bool read_some(Clock::time_point deadline);
  int reap(Clock::time_point deadline);

  pid_t pid_;
  base::UniqueFd out_;
  std::string text_;
};

struct Outcome {
  int status = -1;
  std::string output;
};

// Runs the program to its end (killed after `timeout`): its exit code and output.
Outcome run(const std::vector<std::string>& args, ChildProcess::Clock::duration timeout = std::chrono::seconds(60));

}  // namespace base::testing
