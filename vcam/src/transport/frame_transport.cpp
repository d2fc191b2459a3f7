#include "vcam/src/transport/frame_transport.h"

#include <algorithm>
#include <chrono>

#include "decode/src/mf/hresult.h"

namespace vcam {

using namespace d3d11;

namespace {

base::Result<void> checked(HRESULT hr) {
  if (failed(hr)) return base::fail(decode::d3d_error(hr));
  return {};
}

// `AcquireSync` within `milliseconds`. A holder that died holding the texture (a camera
// application killed mid-copy) leaves it free again, answering WAIT_ABANDONED: the texture is
// then taken anew within what is left of the wait. Each such answer is another dead holder,
// so only a few in a row are tried.
HRESULT acquire_within(FrameTransport& transport, DWORD milliseconds) {
  using Steady = std::chrono::steady_clock;
  const Steady::time_point deadline = Steady::now() + std::chrono::milliseconds(milliseconds);
  HRESULT acquired = transport.keyed_mutex()->AcquireSync(0, milliseconds);
  for (int again = 0; acquired == WAIT_ABANDONED && again < kAbandonedRetries; ++again) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
    acquired = transport.keyed_mutex()->AcquireSync(0, static_cast<DWORD>(std::max<int64_t>(0, left.count())));
  }
  return acquired;
}

// Runs `draw` with the keyed mutex held for one picture; a busy texture skips the picture.
template <typename Draw>
base::Result<void> with_picture_lock(FrameTransport& transport, Draw&& draw) {
  const HRESULT acquired = acquire_within(transport, kPictureWaitMs);
  // Still abandoned after the retries: holders keep dying; this picture is skipped.
  if (acquired == WAIT_TIMEOUT || acquired == WAIT_ABANDONED) return {};
  if (acquired != S_OK) return base::fail(keyed_mutex_error(acquired));
  base::Result<void> drawn = draw();
  transport.gpu().context->Flush();
  const HRESULT released = transport.keyed_mutex()->ReleaseSync(0);
  // A failed draw wins over a failed release.
  if (!drawn) return drawn;
  return checked(released);
}

}  // namespace

base::Error keyed_mutex_error(HRESULT result) {
  const HRESULT hr = static_cast<int32_t>(result) < 0 ? result : base::hresult_from_win32(result);
  return decode::d3d_error(hr);
}

FrameTransport::~FrameTransport() {
  if (shared_handle_) {
    // A failure to close is ignored: the name goes with the process at the latest.
    [[maybe_unused]] const BOOL closed = CloseHandle(shared_handle_);
  }
  gpu_.device.Reset();
  gpu_.context.Reset();
  texture_.Reset();
  keyed_mutex_.Reset();
}

base::Result<std::unique_ptr<FrameTransport>> create_frame_transport(decode::GpuDevice gpu) {
  ComPtr<ID3D11Texture2D> texture =
      TRY(decode::create_bgra_texture(gpu.device.Get(), kFrameWidth, kFrameHeight, decode::Sharing::Shared));

  ComPtr<IDXGIResource1> resource = TRY(decode::query_interface<IDXGIResource1>(texture.Get()));

  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kFrameTextureSddl, SDDL_REVISION_1, &descriptor,
                                                            nullptr)) {
    const DWORD code = GetLastError();
    const HRESULT hr = static_cast<int32_t>(code) <= 0 ? code : base::hresult_from_win32(code);
    return base::fail(decode::d3d_error(hr));
  }
  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof(SECURITY_ATTRIBUTES);
  attributes.lpSecurityDescriptor = descriptor;
  attributes.bInheritHandle = FALSE;
  HANDLE handle = nullptr;
  const HRESULT shared = resource->CreateSharedHandle(&attributes, kFrameTextureAccess, kFrameTextureName, &handle);
  LocalFree(descriptor);
  TRY(checked(shared));

  // From here the transport owns the handle, so every failure below closes it.
  std::unique_ptr<FrameTransport> transport(new FrameTransport());
  transport->gpu_ = std::move(gpu);
  transport->texture_ = std::move(texture);
  transport->shared_handle_ = handle;
  transport->keyed_mutex_ = TRY(decode::query_interface<IDXGIKeyedMutex>(transport->texture_.Get()));

  TRY(clear_frame(*transport));
  return transport;
}

base::Result<void> clear_frame(FrameTransport& transport) {
  const HRESULT acquired = acquire_within(transport, kClearWaitMs);
  if (acquired != S_OK) return base::fail(keyed_mutex_error(acquired));
  ComPtr<ID3D11RenderTargetView> view;
  HRESULT viewed = transport.gpu().device->CreateRenderTargetView(transport.texture(), nullptr, view.GetAddressOf());
  if (succeeded(viewed) && !view) viewed = E_POINTER;
  if (succeeded(viewed)) {
    transport.gpu().context->ClearRenderTargetView(view.Get(), kClearColor);
    view.Reset();
  }
  transport.gpu().context->Flush();
  const HRESULT released = transport.keyed_mutex()->ReleaseSync(0);
  TRY(checked(viewed));
  return checked(released);
}

base::Result<void> write_frame(FrameTransport& transport, decode::VideoProcessor& processor,
                               const decode::DecodedFrame& frame, decode::Mirror mirror) {
  return with_picture_lock(transport, [&] {
    return processor.blit(frame.texture.Get(), frame.subresource, transport.texture(), mirror, frame.colour);
  });
}

base::Result<void> write_test_pattern(FrameTransport& transport, uint64_t counter) {
  return with_picture_lock(transport,
                           [&] { return decode::draw_test_pattern(transport.gpu(), transport.texture(), counter); });
}

void stop_virtual_camera(mf::IMFVirtualCamera& camera) {
  decode::ignore_hresult(camera.Stop());
  decode::ignore_hresult(camera.Shutdown());
}

}  // namespace vcam
