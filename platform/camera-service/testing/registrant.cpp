// camera-registrant: registers and starts the "Tovra" session camera as the desktop program's
// video worker does, and holds it: SIGUSR1 stops the camera, SIGTERM releases it and ends the
// program. Prints "started" once the camera is started, or the failing call's HRESULT.
#include <signal.h>

#include <cstdio>

#include "platform/mf/mf.h"

int main() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGUSR1);
  sigaddset(&signals, SIGTERM);
  sigprocmask(SIG_BLOCK, &signals, nullptr);

  mf::ComPtr<mf::IMFVirtualCamera> camera;
  mf::HRESULT hr = mf::MFCreateVirtualCamera(mf::MFVirtualCameraType_SoftwareCameraSource,
                                             mf::MFVirtualCameraLifetime_Session, mf::MFVirtualCameraAccess_CurrentUser,
                                             u"Tovra", u"{C6A2DE11-7726-428F-9EF4-C5F86D12A103}", nullptr, 0,
                                             camera.GetAddressOf());
  if (mf::succeeded(hr)) hr = camera->Start(nullptr);
  if (mf::failed(hr)) {
    std::printf("failed 0x%08X\n", static_cast<unsigned>(hr));
    return 1;
  }
  std::printf("started\n");
  std::fflush(stdout);
  int received = 0;
  while (sigwait(&signals, &received) == 0 && received != SIGTERM) {
    std::printf("stopped 0x%08X\n", static_cast<unsigned>(camera->Stop()));
    std::fflush(stdout);
  }
  camera.Reset();
  std::printf("released\n");
  return 0;
}
