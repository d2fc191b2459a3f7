// The test support that reaches into the CPU stand-in or forks (test_support.h).
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <string>

#include "base/testing/shared_namespace.h"
#include "platform/d3d11/stand_in.h"
#include "platform/d3d11/test_support.h"

namespace d3d11::testing {

namespace {

// Unique to this process and scope. The random part keeps a process whose id was used
// before apart from the names a crashed predecessor with that id left behind, which would
// count as live because their creator's id is alive again.
std::string next_namespace() {
  // One counter and one salt serve every call in the process; the atomic fetch_add gives each
  // scope a distinct suffix even across threads, e.g. the third scope in process 4242 is named
  // "test-4242-<salt>-2".
  static std::atomic<uint32_t> counter{0};
  static const uint32_t salt = std::random_device{}();
  return base::testing::nested_shared_namespace("test-" + std::to_string(getpid()) + "-" + std::to_string(salt) + "-" +
                                                std::to_string(counter.fetch_add(1)));
}

}  // namespace

FaultCase forced(std::string what, stand_in::Call call, HRESULT result, HRESULT want) {
  // The lambda captures call and result by value, so the case can be stored in a table and applied
  // later to whatever ScopedFaults the test builds.
  return {std::move(what), [call, result](stand_in::ScopedFaults& f) { f.force(call, result); }, want};
}

FaultCase refused(std::string what, REFIID iid) {
  return {std::move(what), [iid](stand_in::ScopedFaults& f) { f.answer(iid, stand_in::QueryAnswer::Refuse); },
          E_NOINTERFACE};
}

FaultCase empty(std::string what, REFIID iid) {
  return {std::move(what), [iid](stand_in::ScopedFaults& f) { f.answer(iid, stand_in::QueryAnswer::Empty); },
          E_POINTER};
}

namespace {

// Runs in the forked child. Each failing step has its own exit code (2 for opening or acquiring, 3
// for signalling, 4 for waiting, 5 for releasing), so the value let_go returns tells where the
// child stopped. The acquire waits up to 10 s.
int hold(const char16_t* name, int ready, int release) {
  Device gpu = make_device();
  ComPtr<ID3D11Device1> device1;
  ComPtr<ID3D11Texture2D> texture;
  ComPtr<IDXGIKeyedMutex> mutex;
  if (gpu.device.As(&device1) != S_OK ||
      device1->OpenSharedResourceByName(name, DXGI_SHARED_RESOURCE_READ, com::iid_of<d3d11::ID3D11Texture2D>(),
                                           reinterpret_cast<void**>(texture.GetAddressOf())) != S_OK ||
      texture->QueryInterface(mutex.GetAddressOf()) != S_OK || mutex->AcquireSync(0, 10000) != S_OK) {
    return 2;
  }
  const char held = 'h';
  if (write(ready, &held, 1) != 1) return 3;
  char byte = 0;
  // Blocks until the parent writes. If the parent closes its end instead, read returns 0 and the
  // child exits with 4.
  if (read(release, &byte, 1) != 1) return 4;
  return mutex->ReleaseSync(0) == S_OK ? 0 : 5;
}

}  // namespace

MutexHolder::MutexHolder(const char16_t* name) {
  int ready[2];
  int release[2];
  // When a pipe cannot be made, pid_ and both descriptors stay -1, so wait_until_holding returns
  // false and the destructor does nothing.
  if (pipe(ready) != 0) return;
  if (pipe(release) != 0) {
    close(ready[0]);
    close(ready[1]);
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    // Each side closes the ends it does not use. A child that dies then leaves the parent's read
    // end at end of file, and poll returns at once instead of waiting out the 10 s.
    close(ready[0]);
    close(release[1]);
    // _exit skips the atexit handlers and static destructors that the forked copy inherited from
    // the parent.
    _exit(hold(name, ready[1], release[0]));
  }
  close(ready[1]);
  close(release[0]);
  ready_ = ready[0];
  release_ = release[1];
}

MutexHolder::~MutexHolder() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    reap();
  }
  if (ready_ >= 0) close(ready_);
  if (release_ >= 0) close(release_);
}

bool MutexHolder::wait_until_holding() {
  if (ready_ < 0) return false;
  pollfd p{ready_, POLLIN, 0};
  // poll also returns 1 on hang-up. The read then gets 0 bytes and the result is false.
  if (poll(&p, 1, 10000) != 1) return false;
  char byte = 0;
  return read(ready_, &byte, 1) == 1 && byte == 'h';
}

int MutexHolder::let_go() {
  const char byte = 'r';
  if (pid_ <= 0 || write(release_, &byte, 1) != 1) return -1;
  return reap();
}

void MutexHolder::kill_holding() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  reap();
}

int MutexHolder::reap() {
  int status = 0;
  const pid_t pid = pid_;
  // Cleared before waiting, so the destructor neither kills nor reaps a child that let_go or
  // kill_holding has already reaped.
  pid_ = -1;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // A child ended by a signal maps to 128 plus that signal, e.g. 137 after SIGKILL, which keeps it
  // apart from hold's codes 0 to 5.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

ScopedSharedNamespace::ScopedSharedNamespace()
    : value_(next_namespace()), var_(std::string(stand_in::kNamespaceVariable), value_) {}

// Removes the shared textures that this scope's processes left under value_.
ScopedSharedNamespace::~ScopedSharedNamespace() { base::testing::remove_shared_textures(value_); }

}  // namespace d3d11::testing
