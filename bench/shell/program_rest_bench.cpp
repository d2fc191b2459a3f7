// The desktop program at rest: `tovra` on a private X session with a window manager, no phone,
// its window minimised and nothing changing. "process_cpu_percent" is the CPU time of the whole
// process (every thread) over 5 s of wall time, measured from the moment start-up is over (the
// window minimised, the camera published where there is one, and one more second gone);
// "<thread>_cpu_percent" splits it by thread name. Target: under 0.5.
//
// Two set-ups: BM_ProgramAtRest/no_camera, where the camera component is not registered, and
// BM_ProgramAtRest/camera, where it is and a private PipeWire server carries the camera (skipped
// without PipeWire). The camera service the program starts there is a process of its own and
// is not counted; its supervisor in the program is.
//
// TOVRA_BENCH_BASELINE may name another build of the program (an older one, say): it then runs
// the same way in the same run, as ".../baseline", for a figure to compare with.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "app/src/main/testing/x_client.h"
#include "base/env.h"
#include "base/testing/child_process.h"
#include "base/testing/temp_folder.h"
#include "platform/camera-service/camera_service.h"
#include "platform/camera-service/testing/private_pipewire.h"
#include "platform/mf/camera_registry.h"
#include "platform/win32/testing/x_session.h"
#include "vcam/src/source/activate/camera_activate.h"

namespace {

using namespace std::chrono_literals;
using base::testing::ChildProcess;

constexpr auto kSettle = 1s;
constexpr auto kMeasured = 5s;

// CPU time of every thread of `pid` by name (threads of one name summed), nanoseconds.
std::map<std::string, double> thread_cpu_ns(pid_t pid) {
  std::map<std::string, double> out;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::string name;
    double on_cpu = 0;
    std::ifstream(task.path() / "comm") >> name;
    std::ifstream(task.path() / "schedstat") >> on_cpu;
    if (!name.empty()) out[name] += on_cpu;
  }
  return out;
}

// CPU time of the whole process, ended threads included, nanoseconds; none when it is gone.
std::optional<double> process_cpu_ns(pid_t pid) {
  clockid_t clock{};
  if (clock_getcpuclockid(pid, &clock) != 0) return std::nullopt;
  timespec ts{};
  if (clock_gettime(clock, &ts) != 0) return std::nullopt;
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

enum class Camera { None, Registered };

void run_at_rest(benchmark::State& state, const std::string& program, Camera camera) {
  auto session = win32::testing::XSession::start({.width = 1920, .height = 1080, .window_manager = true});
  if (!session) return state.SkipWithError(session.error().text().c_str());
  base::testing::TempFolder data("tovra-rest-bench");
  base::ScopedEnvVar local("LOCALAPPDATA", (data.path() / "local").string());
  base::ScopedEnvVar companions("TOVRA_COMPANION_PATH", COMPANION_PATH);
  std::filesystem::create_directories(data.path() / "local");
  std::optional<camera_service::testing::PrivatePipeWire> server;
  if (camera == Camera::Registered) {
    if (!camera_service::testing::have_program("pipewire")) return state.SkipWithError("PipeWire is not installed");
    const auto registry = mf::camera_registry::registry_folder();
    if (!registry ||
        !mf::camera_registry::write_class_registration(*registry, vcam::kCameraSourceClsid, PLUGIN_PATH)) {
      return state.SkipWithError("cannot register the camera component");
    }
    server.emplace(data.path() / "runtime");
    if (auto started = server->start(); !started) return state.SkipWithError(started.error().text().c_str());
  }
  shell::testing::XClient x((*session)->display());
  if (!x) return state.SkipWithError("cannot reach the X server");

  for (auto _ : state) {
    auto desktop = ChildProcess::spawn({"env", "QT_QPA_PLATFORM=xcb",
                                        "TOVRA_SHARED_NAMESPACE=rest-bench-" + std::to_string(::getpid()), program,
                                        "--bind-ip", "127.0.0.1"});
    if (!desktop) return state.SkipWithError("cannot start the program");
    if (server && !server->wait_for_nodes(camera_service::kNodeName, 1, std::chrono::seconds(60))) {
      return state.SkipWithError(("the camera was not published: " + desktop->output()).c_str());
    }
    std::optional<shell::testing::Window> window;
    if (!shell::testing::eventually([&] { return (window = x.find("Tovra")).has_value() && x.viewable(*window); },
                                    60s)) {
      return state.SkipWithError(("no window: " + desktop->output()).c_str());
    }
    x.iconify(*window);
    if (!shell::testing::eventually([&] { return !x.viewable(*window); }, 20s)) {
      return state.SkipWithError("the window manager did not minimise the window");
    }
    std::this_thread::sleep_for(kSettle);

    const pid_t pid = desktop->pid();
    const auto threads_before = thread_cpu_ns(pid);
    const auto before = process_cpu_ns(pid);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kMeasured);
    const auto after = process_cpu_ns(pid);
    const double wall_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    const auto threads_after = thread_cpu_ns(pid);
    if (!before || !after) return state.SkipWithError(("the program ended: " + desktop->output()).c_str());
    if (x.viewable(*window)) return state.SkipWithError("the window came back during the measurement");

    state.counters["process_cpu_percent"] = 100 * (*after - *before) / wall_ns;
    for (const auto& [name, ns] : threads_after) {
      const auto it = threads_before.find(name);
      const double used = ns - (it == threads_before.end() ? 0 : it->second);
      if (used > 0) state.counters[name + "_cpu_percent"] = 100 * used / wall_ns;
    }
    desktop->stop(SIGTERM, 30s);
  }
}

void register_at_rest(const std::string& name, const std::string& program) {
  for (const auto& [label, camera] : {std::pair{"no_camera", Camera::None}, std::pair{"camera", Camera::Registered}}) {
    benchmark::RegisterBenchmark((name + "/" + label).c_str(),
                                 [program, camera = camera](benchmark::State& state) {
                                   run_at_rest(state, program, camera);
                                 })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  register_at_rest("BM_ProgramAtRest", TOVRA_PATH);
  if (auto baseline = base::env_var("TOVRA_BENCH_BASELINE"); baseline && !baseline->empty()) {
    register_at_rest("BM_ProgramAtRest/baseline", *baseline);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
