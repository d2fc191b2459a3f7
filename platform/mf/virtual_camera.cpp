// The virtual-camera registrar: session cameras of the current user, kept as files in the
// per-user registry while they are started.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/diag.h"
#include "base/env.h"
#include "base/mutex.h"
#include "base/restart_backoff.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "platform/mf/camera_registry.h"
#include "platform/mf/hooks.h"
#include "platform/mf/mf.h"
#include "platform/mf/objects.h"
#include "platform/mf/stand_in.h"
#include "platform/win32/companion.h"

namespace mf_impl {
namespace {

namespace fs = std::filesystem;
namespace registry = mf::camera_registry;
using mf::stand_in::Call;

constexpr HRESULT kPathNotFound = 0x80070003;  // HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)

// S_OK when `clsid` has a registration naming a plug-in that is there. A registration left
// behind by a removed install serves no application: the class counts as not registered, so
// that the program says the camera component is to be installed.
HRESULT class_registered(const fs::path& folder, const mf::CLSID& clsid) {
  auto plugin = registry::read_class_registration(folder, clsid);
  if (!plugin) return mf::E_FAIL;
  std::error_code error;
  return *plugin && fs::is_regular_file(**plugin, error) ? mf::S_OK : mf::REGDB_E_CLASSNOTREG;
}

constexpr const char* kServiceProgram = "tovra-camera-service";

constexpr auto kStopWait = std::chrono::seconds(2);       // for a service told to end, before SIGKILL
constexpr auto kWatchBound = std::chrono::seconds(1);     // the supervisor's longest wait
constexpr uint32_t kUnavailableAfter = 3;                 // ends in a row that make the camera unavailable
constexpr const char* kNotOffered = "is not offered to other applications: ";

// The camera service program: one of the program's companions (platform/win32/companion.h).
base::Mutex g_program_mutex;
std::optional<fs::path> g_program GUARDED_BY(g_program_mutex);  // set by tests

std::optional<fs::path> find_service() {
  {
    base::MutexLock lock(g_program_mutex);
    if (g_program) return g_program->empty() ? std::nullopt : g_program;
  }
  return win32::find_companion(kServiceProgram, win32::CompanionKind::Program);
}

bool stand_in_without_service() {
  base::MutexLock lock(g_program_mutex);
  return g_program && g_program->empty();
}

// How a process ended, as a wait status describes it.
std::string describe_end(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    const char* name = sigdescr_np(signal);
    return name ? fmt::format("killed by signal {} ({})", signal, name) : fmt::format("killed by signal {}", signal);
  }
  return fmt::format("wait status {}", status);
}

// The camera service of one started camera, supervised by a thread of its own: the thread
// learns of the service's end at once (its pidfd), reaps it, says so once and starts it again
// after the back-off of base/restart_backoff.h. After several ends in a row the camera counts
// as unavailable to other applications, with the reason, until a run lasts a minute.
//
// Each service watches the read end of a pipe whose write end only this process holds, so it
// ends with this process however it ends (a crash, SIGKILL); a thread-bound parent-death
// signal would end it with the thread that started it. Its standard error comes through this
// process, line by line, so that the line that says why it ended is known.
//
// Threads: `start`, `fault` and the destructor on the caller's thread; everything else on the
// supervisor thread.
class CameraService {
 public:
  static std::unique_ptr<CameraService> start(const std::string& name, const mf::CLSID& source, fs::path program) {
    std::unique_ptr<CameraService> service(new CameraService(name, source, std::move(program)));
    service->wake_ = base::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!service->wake_) return failed(name, "eventfd");
    // The first start on the caller's thread, so that a program that cannot start is said
    // before `Start` returns.
    service->launch();
    auto thread = base::Thread::spawn("tovra-cam-watch", [raw = service.get()] { raw->supervise(); });
    if (!thread) {
      base::diagf("virtual camera: \"{}\" {}no supervisor thread: {}", name, kNotOffered, thread.error());
      if (service->child_) end(*service->child_);
      return nullptr;
    }
    service->thread_ = std::move(*thread);
    return service;
  }

  // The running service is told to end through its pipe and waited for, so that its node is
  // gone on return.
  ~CameraService() {
    stop_.store(true);
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t woken = ::write(wake_.get(), &one, sizeof one);
    if (thread_.joinable()) thread_.join();
  }

  CameraService(const CameraService&) = delete;
  CameraService& operator=(const CameraService&) = delete;

  // Why the camera does not reach other applications now; none while its service runs or is
  // about to run again.
  std::optional<std::string> fault() const {
    base::MutexLock lock(mutex_);
    return fault_;
  }

 private:
  struct Child {
    pid_t pid = -1;
    base::UniqueFd pidfd;   // readable once it has ended; none where the system has no pidfds
    base::UniqueFd held;    // the write end of its watch pipe
    base::UniqueFd errors;  // the read end of its standard error
    std::string partial;    // an unfinished line of it
    std::string last_line;  // its last whole line
  };

  CameraService(std::string name, mf::CLSID source, fs::path program)
      : name_(std::move(name)), source_(source), program_(std::move(program)) {}

  static std::unique_ptr<CameraService> failed(const std::string& name, const std::string& what) {
    base::diagf("virtual camera: \"{}\" {}{}: {}", name, kNotOffered, what, std::strerror(errno));
    return nullptr;
  }

  base::Result<Child> spawn() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return base::fail(fmt::format("pipe: {}", std::strerror(errno)));
    base::UniqueFd watched(ends[0]);
    base::UniqueFd held(ends[1]);
    if (::pipe2(ends, O_CLOEXEC) != 0) return base::fail(fmt::format("pipe: {}", std::strerror(errno)));
    base::UniqueFd errors(ends[0]);
    base::UniqueFd error_end(ends[1]);
    constexpr int kWatchFd = 3;
    // dup2 onto itself would keep close-on-exec: an end that is already 3 moves first.
    if (watched.get() == kWatchFd) watched = base::UniqueFd(::fcntl(kWatchFd, F_DUPFD_CLOEXEC, kWatchFd + 1));
    if (error_end.get() == kWatchFd) error_end = base::UniqueFd(::fcntl(kWatchFd, F_DUPFD_CLOEXEC, kWatchFd + 1));
    if (!watched || !error_end) return base::fail(fmt::format("pipe: {}", std::strerror(errno)));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, watched.get(), kWatchFd);
    posix_spawn_file_actions_adddup2(&actions, error_end.get(), STDERR_FILENO);
    const std::string source_text = com::guid_text(source_).text;
    const std::string fd_text = std::to_string(kWatchFd);
    std::vector<std::string> args{program_.string(), "--name", name_, "--source", source_text, "--watch-fd", fd_text};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = base::environment_for_children();
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program_.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return base::fail(fmt::format("start {}: {}", program_.string(), std::strerror(spawned)));
    ::fcntl(errors.get(), F_SETFL, O_NONBLOCK);
    Child child;
    child.pid = pid;
    child.pidfd = base::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    child.held = std::move(held);
    child.errors = std::move(errors);
    return child;
  }

  // Passes on what the service wrote to its standard error, whole lines at a time; at its end
  // (`final`) what is left too.
  void forward(Child& child, bool final) {
    char buffer[4096];
    while (child.errors) {
      const ssize_t got = ::read(child.errors.get(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) child.errors.reset();
        break;
      }
      child.partial.append(buffer, static_cast<size_t>(got));
      for (size_t end; (end = child.partial.find('\n')) != std::string::npos;) {
        say_line(child, child.partial.substr(0, end));
        child.partial.erase(0, end + 1);
      }
    }
    if (final && !child.partial.empty()) say_line(child, std::exchange(child.partial, {}));
  }

  void say_line(Child& child, std::string line) {
    if (line.empty()) return;
    // While the camera is unavailable the same lines would come at every try: they were said.
    if (!quiet_) base::diag(line);
    child.last_line = std::move(line);
  }

  // What the service's end means for the camera, from its last line when it ended with an
  // error of its own.
  std::string reason(const Child& child, int status) const {
    std::string line = child.last_line;
    if (const size_t at = line.find(kNotOffered); at != std::string::npos) line.erase(0, at + std::strlen(kNotOffered));
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0 && !line.empty()) return line;
    return describe_end(status);
  }

  // Tells the service to end and waits for it; SIGKILL when it does not end in time.
  static void end(Child& child) {
    child.held.reset();
    const auto deadline = std::chrono::steady_clock::now() + kStopWait;
    while (::waitpid(child.pid, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(child.pid, SIGKILL);
        ::waitpid(child.pid, nullptr, 0);
        return;
      }
      if (child.pidfd) {
        pollfd ended{child.pidfd.get(), POLLIN, 0};
        ::poll(&ended, 1, 10);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
  }

  void set_fault(std::optional<std::string> fault) {
    base::MutexLock lock(mutex_);
    fault_ = std::move(fault);
  }

  // Starts a service now; a failure counts as an end.
  void launch() {
    restart_at_.reset();
    backoff_.started();
    auto started = spawn();
    if (started) {
      child_ = std::move(*started);
    } else {
      ended(started.error().text(), started.error().text(), End::CouldNotStart);
    }
  }

  // The supervisor's loop: every wait ends at the next restart, at the stop request, or after
  // `kWatchBound`.
  void supervise() {
    while (!stop_.load()) {
      const auto now = std::chrono::steady_clock::now();
      if (restart_at_ && now >= *restart_at_) {
        launch();
        continue;
      }
      if (child_ && quiet_ && backoff_.healthy()) {
        quiet_ = false;
        set_fault(std::nullopt);
        base::diagf("virtual camera: \"{}\" is offered to other applications again", name_);
      }

      pollfd fds[3] = {{wake_.get(), POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}};
      if (child_) {
        fds[1].fd = child_->pidfd.get();
        fds[2].fd = child_->errors.get();
      }
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kWatchBound);
      if (restart_at_) wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*restart_at_ - now));
      // Without a pidfd the end is looked for at short intervals.
      if (child_ && !child_->pidfd) wait = std::min(wait, std::chrono::milliseconds(50));
      ::poll(fds, 3, static_cast<int>(std::max<int64_t>(wait.count(), 0)));
      if (stop_.load()) break;
      if (!child_) continue;
      if (fds[2].revents != 0) forward(*child_, false);

      int status = 0;
      if (::waitpid(child_->pid, &status, WNOHANG) != child_->pid) continue;
      // Reaped: what it wrote last is read to its end first.
      forward(*child_, true);
      const std::string why = reason(*child_, status);
      child_.reset();
      ended(describe_end(status), why, End::Ended);
    }
    if (child_) end(*child_);
  }

  enum class End { Ended, CouldNotStart };

  // The service ended (`how`), or could not start: said once, and its restart planned. A
  // service that cannot be started, or that ended several times in a row, makes the camera
  // unavailable (`why`).
  void ended(const std::string& how, const std::string& why, End kind) {
    const base::Duration wait = backoff_.ended();
    restart_at_ = std::chrono::steady_clock::now() + wait;
    if (quiet_) return;
    if (kind == End::Ended && backoff_.failures() < kUnavailableAfter) {
      base::diagf("virtual camera: the camera service of \"{}\" ended ({}); it starts again in {} s", name_, how,
                  std::chrono::duration_cast<std::chrono::seconds>(wait).count());
      return;
    }
    const std::string fault = kind == End::CouldNotStart
                                  ? fmt::format("the camera service could not be started: {}", why)
                                  : fmt::format("the camera service keeps ending: {}", why);
    base::diagf("virtual camera: \"{}\" {}{}; it is tried again every {} s at most", name_, kNotOffered, fault,
                std::chrono::duration_cast<std::chrono::seconds>(base::RestartBackoff::kLongest).count());
    quiet_ = true;
    set_fault(fault);
  }

  const std::string name_;
  const mf::CLSID source_;
  const fs::path program_;
  base::UniqueFd wake_;  // an eventfd: the supervisor wakes to stop
  std::atomic<bool> stop_{false};
  // The supervisor thread's, and `start`'s before the thread runs.
  base::RestartBackoff backoff_{base::steady_clock()};
  std::optional<Child> child_;
  std::optional<std::chrono::steady_clock::time_point> restart_at_;
  bool quiet_ = false;  // the camera was said to be unavailable
  mutable base::Mutex mutex_;
  std::optional<std::string> fault_ GUARDED_BY(mutex_);
  base::Thread thread_;
};

class VirtualCamera final : public com::Object<mf::IMFVirtualCamera> {
 public:
  VirtualCamera(fs::path folder, std::string name, mf::CLSID source)
      : folder_(std::move(folder)), name_(std::move(name)), source_(source) {}

  HRESULT Start(mf::IMFAsyncCallback* callback) override {
    if (HRESULT forced = intercept(Call::VirtualCameraStart); forced != mf::S_OK) return forced;
    if (callback != nullptr) return mf::E_NOTIMPL;
    base::MutexLock lock(mutex_);
    if (shut_down_) return mf::MF_E_SHUTDOWN;
    if (HRESULT hr = class_registered(folder_, source_); mf::failed(hr)) return hr;
    if (!registry::write_session_camera(folder_, {name_, source_, getpid()})) return mf::E_ACCESSDENIED;
    started_ = true;
    // For the applications of the session. Without it the registration stands all the same:
    // the camera host reads the registry.
    service_fault_.reset();
    const std::optional<fs::path> program = find_service();
    if (program) {
      service_ = CameraService::start(name_, source_, *program);
      if (!service_) service_fault_ = "its camera service could not be started";
    } else if (!stand_in_without_service()) {
      service_fault_ = fmt::format("the camera service program {} is missing", kServiceProgram);
      base::diagf("virtual camera: \"{}\" {}{}", name_, kNotOffered, *service_fault_);
    }
    return mf::S_OK;
  }

  HRESULT Stop() override {
    if (HRESULT forced = intercept(Call::VirtualCameraStop); forced != mf::S_OK) return forced;
    base::MutexLock lock(mutex_);
    if (shut_down_) return mf::MF_E_SHUTDOWN;
    return stop_locked();
  }

  HRESULT Remove() override { return Stop(); }

  // Why the started camera does not reach other applications now.
  std::optional<std::string> fault() {
    base::MutexLock lock(mutex_);
    if (!started_) return std::nullopt;
    if (service_fault_) return service_fault_;
    return service_ ? service_->fault() : std::nullopt;
  }

  HRESULT Shutdown() override {
    if (HRESULT forced = intercept(Call::VirtualCameraShutdown); forced != mf::S_OK) return forced;
    base::MutexLock lock(mutex_);
    if (shut_down_) return mf::MF_E_SHUTDOWN;
    shut_down_ = true;
    return stop_locked();
  }

 private:
  // A session camera ends with its last reference.
  ~VirtualCamera() override {
    base::MutexLock lock(mutex_);
    stop_locked();
  }

  HRESULT stop_locked() REQUIRES(mutex_) {
    if (!started_) return mf::S_OK;
    started_ = false;
    service_.reset();
    return registry::remove_session_camera(folder_, source_, getpid()) ? mf::S_OK : mf::E_ACCESSDENIED;
  }

  const fs::path folder_;
  const std::string name_;
  const mf::CLSID source_;
  base::Mutex mutex_;
  bool started_ GUARDED_BY(mutex_) = false;
  bool shut_down_ GUARDED_BY(mutex_) = false;
  std::unique_ptr<CameraService> service_ GUARDED_BY(mutex_);
  std::optional<std::string> service_fault_ GUARDED_BY(mutex_);
};

}  // namespace
}  // namespace mf_impl

namespace mf {

void stand_in::set_camera_service_program(std::optional<std::filesystem::path> program) {
  base::MutexLock lock(mf_impl::g_program_mutex);
  mf_impl::g_program = std::move(program);
}

std::optional<std::string> stand_in::virtual_camera_fault(IMFVirtualCamera* camera) {
  auto* ours = dynamic_cast<mf_impl::VirtualCamera*>(camera);
  return ours ? ours->fault() : std::nullopt;
}

HRESULT MFCreateVirtualCamera(MFVirtualCameraType type, MFVirtualCameraLifetime lifetime,
                              MFVirtualCameraAccess access, LPCWSTR friendly_name, LPCWSTR source_id,
                              const GUID* categories, uint32_t category_count, IMFVirtualCamera** camera) {
  if (HRESULT forced = mf_impl::intercept(stand_in::Call::MFCreateVirtualCamera); forced != S_OK) return forced;
  if (camera == nullptr) return E_POINTER;
  *camera = nullptr;
  if (type != MFVirtualCameraType_SoftwareCameraSource) return E_INVALIDARG;
  if (lifetime != MFVirtualCameraLifetime_Session || access != MFVirtualCameraAccess_CurrentUser) return E_NOTIMPL;
  if (category_count > 0 && categories == nullptr) return E_INVALIDARG;
  std::optional<std::string> name = com::utf8_from_wide(friendly_name);
  std::optional<std::string> id = com::utf8_from_wide(source_id);
  if (!name || name->empty() || name->find_first_of("\r\n") != std::string::npos || !id) return E_INVALIDARG;
  std::optional<GUID> source = camera_registry::parse_guid(*id);
  if (!source) return E_INVALIDARG;
  std::optional<std::filesystem::path> folder = camera_registry::registry_folder();
  if (!folder) return mf_impl::kPathNotFound;
  if (HRESULT hr = mf_impl::class_registered(*folder, *source); failed(hr)) return hr;
  *camera = new mf_impl::VirtualCamera(*folder, *name, *source);
  return S_OK;
}

}  // namespace mf
