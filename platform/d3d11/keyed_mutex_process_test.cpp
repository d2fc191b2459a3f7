// The keyed mutex of a named texture between two processes: a forked reader opens the
// texture by name and holds its mutex until told to let go, or is killed holding it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/d3d11/d3d11.h"
#include "platform/d3d11/test_support.h"

namespace d3d11 {
namespace {

constexpr char16_t kName[] = u"Global\\Tovra.Test.Mutex";
constexpr float kBlue[4] = {0.0f, 0.0f, 1.0f, 1.0f};

// A child process that opens `kName`, acquires its keyed mutex, reports that on a pipe and
// holds it until the parent writes a byte (or kills it).
class Holder {
 public:
  Holder() {
    int ready[2];
    int release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(release[1]);
      _exit(hold(ready[1], release[0]));
    }
    close(ready[1]);
    close(release[0]);
    ready_ = ready[0];
    release_ = release[1];
  }
  ~Holder() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (ready_ >= 0) close(ready_);
    if (release_ >= 0) close(release_);
  }

  // Waits (generously) until the child holds the mutex.
  bool wait_until_holding() {
    pollfd p{ready_, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return false;
    char byte = 0;
    return read(ready_, &byte, 1) == 1 && byte == 'h';
  }
  // Lets the child release and exit; its exit code (0: released cleanly).
  int let_go() {
    const char byte = 'r';
    if (write(release_, &byte, 1) != 1) return -1;
    return reap();
  }
  void kill_holding() {
    kill(pid_, SIGKILL);
    reap();
  }

 private:
  static int hold(int ready, int release) {
    testing::Device gpu = testing::make_device();
    ComPtr<ID3D11Device1> device1;
    ComPtr<ID3D11Texture2D> texture;
    ComPtr<IDXGIKeyedMutex> mutex;
    if (gpu.device.As(&device1) != S_OK ||
        device1->OpenSharedResourceByName(kName, DXGI_SHARED_RESOURCE_READ, texture.GetAddressOf()) != S_OK ||
        texture->QueryInterface(mutex.GetAddressOf()) != S_OK || mutex->AcquireSync(0, 10000) != S_OK) {
      return 2;
    }
    const char held = 'h';
    if (write(ready, &held, 1) != 1) return 3;
    char byte = 0;
    if (read(release, &byte, 1) != 1) return 4;
    return mutex->ReleaseSync(0) == S_OK ? 0 : 5;
  }
  int reap() {
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  pid_t pid_ = -1;
  int ready_ = -1;
  int release_ = -1;
};

class KeyedMutexProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gpu_ = testing::make_device();
    D3D11_TEXTURE2D_DESC desc;
    desc.Width = 16;
    desc.Height = 16;
    desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    desc.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
    desc.MiscFlags = D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX | D3D11_RESOURCE_MISC_SHARED_NTHANDLE;
    ASSERT_EQ(gpu_.device->CreateTexture2D(&desc, nullptr, texture_.GetAddressOf()), S_OK);
    ComPtr<IDXGIResource1> resource;
    ASSERT_EQ(texture_.As(&resource), S_OK);
    ASSERT_EQ(resource->CreateSharedHandle(nullptr, DXGI_SHARED_RESOURCE_READ | DXGI_SHARED_RESOURCE_WRITE, kName,
                                           &handle_),
              S_OK);
    ASSERT_EQ(texture_.As(&mutex_), S_OK);
  }
  void TearDown() override {
    if (handle_) CloseHandle(handle_);
  }

  testing::ScopedSharedNamespace namespace_;
  testing::Device gpu_;
  ComPtr<ID3D11Texture2D> texture_;
  ComPtr<IDXGIKeyedMutex> mutex_;
  HANDLE handle_ = nullptr;
};

TEST_F(KeyedMutexProcessTest, ReaderHoldingMakesTheWriterTimeOutUntilItLetsGo) {
  Holder reader;
  ASSERT_TRUE(reader.wait_until_holding());
  EXPECT_EQ(mutex_->AcquireSync(0, 5), WAIT_TIMEOUT);
  EXPECT_EQ(reader.let_go(), 0);
  EXPECT_EQ(mutex_->AcquireSync(0, 5000), S_OK);
  EXPECT_EQ(mutex_->ReleaseSync(0), S_OK);
}

TEST_F(KeyedMutexProcessTest, HolderKilledMidHoldAbandonsTheMutexAndTheTextureStaysUsable) {
  Holder reader;
  ASSERT_TRUE(reader.wait_until_holding());
  reader.kill_holding();
  EXPECT_EQ(mutex_->AcquireSync(0, 5000), WAIT_ABANDONED);
  ASSERT_EQ(mutex_->AcquireSync(0, 5000), S_OK);
  ComPtr<ID3D11RenderTargetView> view;
  ASSERT_EQ(gpu_.device->CreateRenderTargetView(texture_.Get(), nullptr, view.GetAddressOf()), S_OK);
  gpu_.context->ClearRenderTargetView(view.Get(), kBlue);
  EXPECT_EQ(testing::read_bgra(gpu_, texture_.Get()).at(7, 7), testing::bgra(0, 0, 255));
  EXPECT_EQ(mutex_->ReleaseSync(0), S_OK);

  // And another process can hold it again.
  Holder next;
  ASSERT_TRUE(next.wait_until_holding());
  EXPECT_EQ(next.let_go(), 0);
}

}  // namespace
}  // namespace d3d11
