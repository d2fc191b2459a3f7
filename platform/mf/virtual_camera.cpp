// The virtual-camera registrar: session cameras of the current user, kept as files in the
// per-user registry while they are started.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/diag.h"
#include "base/env.h"
#include "base/mutex.h"
#include "base/unique_fd.h"
#include "platform/mf/camera_registry.h"
#include "platform/mf/hooks.h"
#include "platform/mf/mf.h"
#include "platform/mf/objects.h"
#include "platform/mf/stand_in.h"

namespace mf_impl {
namespace {

namespace fs = std::filesystem;
namespace registry = mf::camera_registry;
using mf::stand_in::Call;

constexpr HRESULT kPathNotFound = static_cast<HRESULT>(0x80070003);  // HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)

// S_OK when `clsid` has a registration naming a plug-in.
HRESULT class_registered(const fs::path& folder, const mf::CLSID& clsid) {
  auto plugin = registry::read_class_registration(folder, clsid);
  if (!plugin) return mf::E_FAIL;
  return *plugin ? mf::S_OK : mf::REGDB_E_CLASSNOTREG;
}

constexpr const char* kServiceProgram = "tovra-camera-service";

// The camera service program: beside the running program, then in the installed layout's
// `libexec/tovra`, then where the build tree made it.
base::Mutex g_program_mutex;
std::optional<fs::path> g_program GUARDED_BY(g_program_mutex);  // set by tests

std::optional<fs::path> find_service() {
  {
    base::MutexLock lock(g_program_mutex);
    if (g_program) return g_program->empty() ? std::nullopt : g_program;
  }
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  std::vector<fs::path> candidates;
  if (!ec) {
    candidates.push_back(self.parent_path() / kServiceProgram);
    candidates.push_back(self.parent_path().parent_path() / "libexec" / "tovra" / kServiceProgram);
  }
#ifdef TOVRA_CAMERA_SERVICE_BUILD_PATH
  candidates.emplace_back(TOVRA_CAMERA_SERVICE_BUILD_PATH);
#endif
  for (const fs::path& candidate : candidates) {
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

bool stand_in_without_service() {
  base::MutexLock lock(g_program_mutex);
  return g_program && g_program->empty();
}

// The camera service of one started camera. It watches the read end of a pipe whose write end
// only this process holds, so it ends with this process however it ends (a crash, SIGKILL);
// a thread-bound parent-death signal would end it with the thread that started it.
class CameraService {
 public:
  static std::unique_ptr<CameraService> start(const std::string& name, const mf::CLSID& source) {
    const std::optional<fs::path> program = find_service();
    if (!program && stand_in_without_service()) return nullptr;
    if (!program) {
      base::diagf("virtual camera: \"{}\" is not offered to other applications: the camera service program "
                  "{} is missing",
                  name, kServiceProgram);
      return nullptr;
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return failed(name, "pipe");
    base::UniqueFd watched(ends[0]);
    base::UniqueFd held(ends[1]);
    constexpr int kWatchFd = 3;
    // dup2 onto itself would keep close-on-exec: a read end that is already 3 moves first.
    if (watched.get() == kWatchFd) watched = base::UniqueFd(::fcntl(kWatchFd, F_DUPFD_CLOEXEC, kWatchFd + 1));
    if (!watched) return failed(name, "pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, watched.get(), kWatchFd);
    const std::string source_text = com::guid_text(source).text;
    const std::string fd_text = std::to_string(kWatchFd);
    std::vector<std::string> args{program->string(), "--name", name, "--source", source_text, "--watch-fd", fd_text};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = base::environment_for_children();
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program->c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      errno = spawned;
      return failed(name, "start " + program->string());
    }
    return std::unique_ptr<CameraService>(new CameraService(pid, std::move(held)));
  }

  // Closing the pipe ends the service; it is waited for, so that its node is gone on return.
  ~CameraService() {
    held_.reset();
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        return;
      }
      std::this_thread::sleep_for(2ms);
    }
  }

  CameraService(const CameraService&) = delete;
  CameraService& operator=(const CameraService&) = delete;

 private:
  CameraService(pid_t pid, base::UniqueFd held) : pid_(pid), held_(std::move(held)) {}

  static std::unique_ptr<CameraService> failed(const std::string& name, const std::string& what) {
    base::diagf("virtual camera: \"{}\" is not offered to other applications: {}: {}", name, what,
                std::strerror(errno));
    return nullptr;
  }

  const pid_t pid_;
  base::UniqueFd held_;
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
    service_ = CameraService::start(name_, source_);
    return mf::S_OK;
  }

  HRESULT Stop() override {
    if (HRESULT forced = intercept(Call::VirtualCameraStop); forced != mf::S_OK) return forced;
    base::MutexLock lock(mutex_);
    if (shut_down_) return mf::MF_E_SHUTDOWN;
    return stop_locked();
  }

  HRESULT Remove() override { return Stop(); }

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
};

}  // namespace
}  // namespace mf_impl

namespace mf {

void stand_in::set_camera_service_program(std::optional<std::filesystem::path> program) {
  base::MutexLock lock(mf_impl::g_program_mutex);
  mf_impl::g_program = std::move(program);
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
