// phone-sim: the test phone as a program. Exit codes: 0 when it ran to its limit, 1 when
// pairing or streaming failed, 2 for a bad command line.
#include <atomic>
#include <csignal>
#include <cstdio>

extern "C" {
#include <libavutil/log.h>
}

#include "base/diag.h"
#include "base/file.h"
#include "base/thread.h"
#include "net/src/phone/phone_sim.h"
#include "tools/phone-sim/command_line.h"

namespace {

// Lets the signal handler reach the live simulation. It is set before the handlers are installed
// and cleared once run returns, so a signal arriving later finds nullptr and does nothing.
std::atomic<phone_sim::PhoneSim*> running{nullptr};

// Only asks the simulation to stop; the stats summary and the exit code are still produced after
// run returns.
extern "C" void on_interrupt(int) {
  if (phone_sim::PhoneSim* sim = running.load()) sim->stop();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto line = phone_sim::parse_command_line(args);
  if (!line) {
    base::diagf("phone-sim: {:#}", line.error());
    std::fputs(phone_sim::usage_text().c_str(), stderr);
    return 2;
  }
  if (line->help) {
    std::fputs(phone_sim::usage_text().c_str(), stdout);
    return 0;
  }
  // Keeps FFmpeg's output down to warnings and errors.
  av_log_set_level(AV_LOG_WARNING);

  phone_sim::PhoneSim sim(line->options);
  running.store(&sim);
  std::signal(SIGINT, on_interrupt);
  std::signal(SIGTERM, on_interrupt);
  base::Result<void> result = sim.run();
  running.store(nullptr);

  phone_sim::PhoneStats stats = sim.stats();
  base::diagf(
      "phone-sim: frames={} keyframes={} datagrams={} dropped={} bytes={} send_errors={} keyframe_requests={} "
      "pings_sent={} pongs={} pings_answered={}",
      stats.frames_sent, stats.keyframes_sent, stats.datagrams_sent, stats.datagrams_dropped, stats.bytes_sent,
      stats.send_errors, stats.keyframe_requests, stats.pings_sent, stats.pongs_received, stats.pings_answered);
  if (line->stats_json) {
    if (auto written = base::replace_file_atomically(*line->stats_json, stats.to_json() + "\n"); !written) {
      base::diagf("phone-sim: write {}: {:#}", *line->stats_json, written.error());
      // A failed stats write turns an otherwise successful run into exit 1. If run itself failed,
      // its error is reported next and the exit code is 1 anyway.
      if (result) return 1;
    }
  }
  if (!result) {
    base::diagf("phone-sim: {:#}", result.error());
    return 1;
  }
  return 0;
}
