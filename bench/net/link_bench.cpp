// The link's network thread under the heaviest stream a phone sends: 3840x2160 at 60 fps and
// 80 Mbit/s, over loopback, for 10 seconds. The frames are synthetic payloads of a realistic
// size pattern (a key frame four times the size of the others, one a second), sealed before the
// run so that the sender keeps the rate; the link does not decode. Every frame must come out of
// the link with no receive drops, and the network thread should spend under 20 microseconds of
// CPU time per datagram; "targets_met" is 1 when both hold. Each repetition starts a link of its
// own and waits for the previous link's threads to end.
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/testing/temp_folder.h"
#include "net/src/lib/link_threads.h"
#include "net/src/lib/start_link.h"
#include "net/src/phone/control_client.h"
#include "net/src/phone/media_sender.h"
#include "platform/dnssd/recording_responder.h"

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr int kFps = 60;
constexpr int kSeconds = 10;
constexpr int kFrames = kFps * kSeconds;
constexpr double kBitsPerSecond = 80e6;
constexpr int kKeyframeWeight = 4;  // a key frame is this many times the size of the others

// Sizes of one second of frames: one key frame and 59 others, 80 Mbit in all.
size_t frame_size(int index) {
  const double per_second = kBitsPerSecond / 8;
  const double other = per_second / (kFps - 1 + kKeyframeWeight);
  return static_cast<size_t>(index % kFps == 0 ? other * kKeyframeWeight : other);
}

struct Phone {
  std::unique_ptr<phone_sim::ControlClient> control;
  std::unique_ptr<phone_sim::MediaSender> media;
};

struct PhoneCounters {
  uint64_t datagrams = 0;
  uint64_t send_errors = 0;
  uint64_t stats_seen = 0;
  uint64_t receive_drops = 0;
  uint64_t keyframe_requests = 0;
};

// Reads whatever control lines wait, answering nothing (the link sends no pings).
void drain(phone_sim::ControlClient& control, PhoneCounters& counters, std::chrono::milliseconds wait) {
  for (;;) {
    auto message = control.receive(wait);
    if (!message || !*message) return;
    if (auto* stats = std::get_if<net::control::Stats>(&**message)) {
      ++counters.stats_seen;
      counters.receive_drops = stats->receive_drops;
    } else if (std::holds_alternative<net::control::RequestKeyframe>(**message)) {
      ++counters.keyframe_requests;
    }
    wait = 0ms;
  }
}

// The ids of this process's threads called "tovra-network".
std::set<unsigned> network_threads() {
  std::set<unsigned> out;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (!std::getline(comm, name) || name != "tovra-network") continue;
    out.insert(static_cast<unsigned>(std::stoul(task.path().filename().string())));
  }
  return out;
}

// The CPU-time clock of the network thread that a link started after `before` was taken.
// The thread names itself once it runs, so the name may come a little after `start_link`
// has returned; a thread of an earlier link may still be ending and is not it. Linux
// numbers a thread's clock after its id as pthread_getcpuclockid does.
std::optional<clockid_t> new_network_thread_cpu_clock(const std::set<unsigned>& before) {
  const auto deadline = Steady::now() + 5s;
  for (;;) {
    for (unsigned tid : network_threads()) {
      if (!before.contains(tid)) return static_cast<clockid_t>((~tid << 3) | 6);
    }
    if (Steady::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(1ms);
  }
}

double thread_cpu_seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// One run of the stream through a new link; the error that spoils the run, or nothing.
std::string run_once(benchmark::State& state) {
  net::LinkOptions options;
  options.bind_address = dnssd::Ipv4Address{127, 0, 0, 1};
  options.responder_factory =
      dnssd::RecordingResponder::factory(std::make_shared<dnssd::RecordingResponder::Journal>());
  const std::set<unsigned> earlier = network_threads();
  auto link = net::start_link(std::move(options));
  if (!link) return link.error().chain();
  const auto cpu_clock = new_network_thread_cpu_clock(earlier);
  if (!cpu_clock) return "no tovra-network thread";

  Phone phone;
  phone_sim::ConnectOptions connect;
  connect.host = "127.0.0.1";
  connect.port = link->tcp_port;
  connect.pin = link->pin;
  auto paired = phone_sim::connect_and_hello(
      connect, net::control::Hello{1, link->token, "bench", net::Codec::H264, 3840, 2160, 60});
  if (!paired) return paired.error().chain();
  phone.control = std::move(paired->client);
  const net::control::Welcome& w = paired->welcome;
  auto media = phone_sim::media_session_from(w, net::Codec::H264);
  if (!media) return "bad welcome key";
  auto sender = phone_sim::MediaSender::create(phone.control->local_address(), phone.control->peer_address(),
                                               w.udp_port, *media);
  if (!sender) return sender.error().chain();
  phone.media = std::move(*sender);
  auto connected = link->events.recv_for(10s);
  if (!connected || !std::holds_alternative<net::link_event::Connected>(*connected)) {
    return "no Connected event";
  }

  // Sealed before the clock starts, so the sender only sends.
  std::vector<std::vector<std::vector<uint8_t>>> frames(kFrames);
  uint64_t datagrams = 0;
  for (int i = 0; i < kFrames; ++i) {
    std::vector<uint8_t> payload(frame_size(i), static_cast<uint8_t>(i));
    auto sealed = phone.media->seal(static_cast<uint32_t>(i), static_cast<uint64_t>(i) * 1'000'000 / kFps,
                                    i % kFps == 0, payload);
    if (!sealed) return sealed.error().chain();
    datagrams += sealed->size();
    frames[static_cast<size_t>(i)] = std::move(*sealed);
  }

  PhoneCounters counters;
  const double cpu_before = thread_cpu_seconds(*cpu_clock);
  const auto start = Steady::now();
  // The phone: one frame's datagrams in a burst every 1/60 s, a ping a second, and the
  // link's messages read in between.
  std::thread sender_thread([&] {
    auto next_ping = start;
    uint64_t ping = 0;
    for (int i = 0; i < kFrames; ++i) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t{i} * 1'000'000 / kFps));
      for (const auto& datagram : frames[static_cast<size_t>(i)]) {
        if (phone.media->send(datagram)) {
          ++counters.datagrams;
        } else {
          ++counters.send_errors;
        }
      }
      if (Steady::now() >= next_ping) {
        if (!phone.control->send(net::control::Ping{++ping, 0})) ++counters.send_errors;
        next_ping += 1s;
      }
      drain(*phone.control, counters, 0ms);
    }
  });

  uint64_t delivered = 0;
  uint64_t out_of_order = 0;
  uint32_t expected = 0;
  const auto deadline = start + std::chrono::seconds(kSeconds + 5);
  while (delivered < kFrames) {
    auto event = link->events.recv_until(deadline);
    if (!event) break;
    if (auto* frame = std::get_if<net::link_event::Frame>(&*event)) {
      if (frame->frame.header.frame_id != expected) ++out_of_order;
      expected = frame->frame.header.frame_id + 1;
      ++delivered;
    }
  }
  const double cpu_used = thread_cpu_seconds(*cpu_clock) - cpu_before;
  const double wall = std::chrono::duration<double>(Steady::now() - start).count();
  sender_thread.join();
  // One more Stats carries the drops of the whole run.
  drain(*phone.control, counters, 2500ms);

  state.SetIterationTime(wall);
  state.counters["frames_delivered"] = static_cast<double>(delivered);
  state.counters["frames_skipped"] = static_cast<double>(out_of_order);
  state.counters["datagrams"] = static_cast<double>(counters.datagrams);
  state.counters["send_errors"] = static_cast<double>(counters.send_errors);
  state.counters["receive_drops"] = static_cast<double>(counters.receive_drops);
  state.counters["keyframe_requests"] = static_cast<double>(counters.keyframe_requests);
  state.counters["cpu_us_per_datagram"] = cpu_used * 1e6 / static_cast<double>(datagrams);
  state.counters["cpu_us_per_frame"] = cpu_used * 1e6 / kFrames;
  state.counters["cpu_percent"] = cpu_used * 100 / wall;
  // A missed target is a figure like the others, so that repetitions keep every figure.
  const bool met = delivered == kFrames && counters.receive_drops == 0 && counters.stats_seen != 0 &&
                   cpu_used * 1e6 / static_cast<double>(datagrams) < 20;
  state.counters["targets_met"] = met ? 1 : 0;
  return {};
}

void BM_LinkReceives4k60At80Mbps(benchmark::State& state) {
  base::testing::TempFolder folder("tovra-link-bench");
  base::ScopedEnvVar app_data("LOCALAPPDATA", folder.path().string());

  for (auto _ : state) {
    const std::string error = run_once(state);
    // The dropped link's threads end before a next repetition starts its own.
    if (!net::wait_for_link_threads(net::kExitWait)) state.SkipWithError("the link's threads did not end");
    if (!error.empty()) state.SkipWithError(error.c_str());
  }
}

BENCHMARK(BM_LinkReceives4k60At80Mbps)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
