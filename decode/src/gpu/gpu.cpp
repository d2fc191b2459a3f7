/*
 * Implements the Direct3D 11 routines declared in gpu.h, turning each failed HRESULT, and each
 * success that leaves its out-pointer empty, into a base::Error through d3d_error. create_device
 * yields the device pair that VideoProcessor::create and draw_test_pattern take, and
 * create_bgra_texture makes the textures they draw into. A VideoProcessor keeps its interfaces,
 * its enumerator and the four sizes from creation. Its blit rebuilds the views and the whole
 * stream state on every call, so calls on one processor need no order between them.
 * draw_test_pattern only clears rectangles of a render target view and leaves flushing to the
 * caller.
 */
#include "decode/src/gpu/gpu.h"

#include <algorithm>

namespace decode {

using namespace d3d11;

namespace {

// Fills only the fields the routines vary; Usage and YCbCr_xvYCC stay 0. An rgb_range of 0 is
// full-range RGB, and a matrix of 0 or 1 picks BT.601 or BT.709 for YCbCr pictures.
D3D11_VIDEO_PROCESSOR_COLOR_SPACE color_space(uint32_t rgb_range, uint32_t matrix, uint32_t nominal_range) {
  D3D11_VIDEO_PROCESSOR_COLOR_SPACE space{};
  space.Usage = 0;
  space.RGB_Range = rgb_range;
  space.YCbCr_Matrix = matrix;
  space.YCbCr_xvYCC = 0;
  space.Nominal_Range = nominal_range;
  return space;
}

// BT.709 full range (0x24) unless the picture says otherwise.
D3D11_VIDEO_PROCESSOR_COLOR_SPACE nv12_color_space(YuvColour colour) {
  // Example: the default YuvColour {Full, Bt709} gives matrix 1 and NOMINAL_RANGE_0_255, while
  // {Studio, Bt601} gives matrix 0 and NOMINAL_RANGE_16_235.
  return color_space(0, colour.matrix == YuvMatrix::Bt709 ? 1 : 0,
                     colour.range == YuvRange::Full ? D3D11_VIDEO_PROCESSOR_NOMINAL_RANGE_0_255
                                                    : D3D11_VIDEO_PROCESSOR_NOMINAL_RANGE_16_235);
}

// One colour as the four floats ClearView takes: red, green, blue, alpha.
struct Bar {
  float color[4];
};

// Left to right.
constexpr Bar kBars[6] = {
    {{0.93f, 0.92f, 0.88f, 1.0f}}, {{1.0f, 0.77f, 0.39f, 1.0f}},  {{0.44f, 0.82f, 0.73f, 1.0f}},
    {{0.48f, 0.58f, 0.91f, 1.0f}}, {{0.77f, 0.46f, 0.65f, 1.0f}}, {{0.15f, 0.19f, 0.24f, 1.0f}},
};
constexpr float kMovingBar[4] = {0.97f, 0.97f, 0.95f, 1.0f};
// Width in pixels. At the right edge the bar is cut at the texture width, not continued at the
// left.
constexpr uint32_t kMovingBarWidth = 10;
// Pixels moved per counter step; the bar's left edge is counter * 8 modulo the width.
constexpr uint64_t kMovingBarStep = 8;

}  // namespace

base::Error d3d_error(HRESULT hr) { return base::Error::from_platform(hr, error_message(hr)); }

base::Result<GpuDevice> create_device() {
  const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0};
  GpuDevice gpu;
  const HRESULT hr = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr,
                                       D3D11_CREATE_DEVICE_BGRA_SUPPORT | D3D11_CREATE_DEVICE_VIDEO_SUPPORT, levels, 2,
                                       D3D11_SDK_VERSION, gpu.device.GetAddressOf(), nullptr,
                                       gpu.context.GetAddressOf());
  if (failed(hr)) return base::fail(d3d_error(hr));
  // A success that still leaves either pointer empty is reported as E_POINTER rather than handed
  // on.
  if (!gpu.device || !gpu.context) return base::fail(d3d_error(E_POINTER));
  // Multithread protection makes the context serialize calls made from more than one thread. If
  // the context cannot be queried for it, creation fails and gpu releases both references.
  ComPtr<ID3D10Multithread> multithread = TRY(query_interface<ID3D10Multithread>(gpu.context.Get()));
  multithread->SetMultithreadProtected(TRUE);
  return gpu;
}

base::Result<ComPtr<ID3D11Texture2D>> create_bgra_texture(ID3D11Device* device, uint32_t width, uint32_t height,
                                                          Sharing shared) {
  if (!device) return base::fail(d3d_error(E_POINTER));
  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = width;
  desc.Height = height;
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  desc.SampleDesc = {1, 0};
  desc.Usage = D3D11_USAGE_DEFAULT;
  desc.BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;
  desc.CPUAccessFlags = 0;
  // Shared textures get a keyed mutex and an NT handle, so another process can open them and both
  // sides take turns through the mutex. Unshared textures get no misc flags.
  desc.MiscFlags = shared == Sharing::Shared
                       ? D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX | D3D11_RESOURCE_MISC_SHARED_NTHANDLE
                       : 0;
  ComPtr<ID3D11Texture2D> texture;
  const HRESULT hr = device->CreateTexture2D(&desc, nullptr, texture.GetAddressOf());
  if (failed(hr)) return base::fail(d3d_error(hr));
  if (!texture) return base::fail(d3d_error(E_POINTER));
  return texture;
}

// The object is filled only after every query and creation has succeeded. Any failure returns
// early, and the unique_ptr deletes the half-built processor.
base::Result<std::unique_ptr<VideoProcessor>> VideoProcessor::create(const GpuDevice& gpu, uint32_t input_width,
                                                                     uint32_t input_height, uint32_t output_width,
                                                                     uint32_t output_height, uint32_t fps) {
  if (!gpu.device || !gpu.context) return base::fail(d3d_error(E_POINTER));
  // Uses new rather than make_unique because the constructor is private.
  std::unique_ptr<VideoProcessor> vp(new VideoProcessor());
  vp->video_device_ = TRY(query_interface<ID3D11VideoDevice>(gpu.device.Get()));
  vp->video_context_ = TRY(query_interface<ID3D11VideoContext>(gpu.context.Get()));

  D3D11_VIDEO_PROCESSOR_CONTENT_DESC content{};
  content.InputFrameFormat = D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE;
  content.InputFrameRate = {fps, 1};
  content.InputWidth = input_width;
  content.InputHeight = input_height;
  content.OutputFrameRate = {fps, 1};
  content.OutputWidth = output_width;
  content.OutputHeight = output_height;
  content.Usage = D3D11_VIDEO_USAGE_PLAYBACK_NORMAL;
  HRESULT hr = vp->video_device_->CreateVideoProcessorEnumerator(&content, vp->enumerator_.GetAddressOf());
  if (failed(hr)) return base::fail(d3d_error(hr));
  if (!vp->enumerator_) return base::fail(d3d_error(E_POINTER));
  hr = vp->video_device_->CreateVideoProcessor(vp->enumerator_.Get(), 0, vp->processor_.GetAddressOf());
  if (failed(hr)) return base::fail(d3d_error(hr));
  if (!vp->processor_) return base::fail(d3d_error(E_POINTER));

  // The device and context are kept, one reference each, for the Flush in blit. The sizes set the
  // rectangles every blit uses.
  vp->device_ = gpu.device;
  vp->context_ = gpu.context;
  vp->input_width_ = input_width;
  vp->input_height_ = input_height;
  vp->output_width_ = output_width;
  vp->output_height_ = output_height;
  return vp;
}

base::Result<void> VideoProcessor::blit(ID3D11Texture2D* input, uint32_t subresource, ID3D11Texture2D* output,
                                        Mirror mirror, YuvColour colour) {
  if (!input || !output) return base::fail(d3d_error(E_INVALIDARG));
  D3D11_TEXTURE2D_DESC desc{};
  input->GetDesc(&desc);
  // MipLevels is the divisor below, so a texture reporting 0 is refused before the division.
  if (desc.MipLevels == 0) return base::fail(d3d_error(E_INVALIDARG));

  D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC in_desc{};
  in_desc.FourCC = 0;
  in_desc.ViewDimension = D3D11_VPIV_DIMENSION_TEXTURE2D;
  // Subresource indices count mips first: index = mip + slice * MipLevels. With one mip, index 5
  // is slice 5; with 3 mips, index 4 is mip 1 of slice 1. An index past the last slice makes the
  // view creation fail.
  in_desc.Texture2D.MipSlice = subresource % desc.MipLevels;
  in_desc.Texture2D.ArraySlice = subresource / desc.MipLevels;
  ComPtr<ID3D11VideoProcessorInputView> in_view;
  HRESULT hr = video_device_->CreateVideoProcessorInputView(input, enumerator_.Get(), &in_desc, in_view.GetAddressOf());
  if (failed(hr)) return base::fail(d3d_error(hr));
  if (!in_view) return base::fail(d3d_error(E_POINTER));

  D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC out_desc{};
  out_desc.ViewDimension = D3D11_VPOV_DIMENSION_TEXTURE2D;
  out_desc.Texture2D.MipSlice = 0;
  ComPtr<ID3D11VideoProcessorOutputView> out_view;
  hr = video_device_->CreateVideoProcessorOutputView(output, enumerator_.Get(), &out_desc, out_view.GetAddressOf());
  if (failed(hr)) return base::fail(d3d_error(hr));
  if (!out_view) return base::fail(d3d_error(E_POINTER));

  // Every blit sets the whole stream state; nothing is remembered between blits.
  ID3D11VideoProcessor* processor = processor_.Get();
  // An NV12 input is read in the caller's colour. Any other format, such as BGRA, is not YCbCr, so
  // only the full RGB range applies and its colours pass through unchanged.
  const D3D11_VIDEO_PROCESSOR_COLOR_SPACE stream_space =
      desc.Format == DXGI_FORMAT_NV12 ? nv12_color_space(colour)
                                      : color_space(0, 0, D3D11_VIDEO_PROCESSOR_NOMINAL_RANGE_16_235);
  const D3D11_VIDEO_PROCESSOR_COLOR_SPACE output_space = color_space(0, 0, D3D11_VIDEO_PROCESSOR_NOMINAL_RANGE_16_235);
  video_context_->VideoProcessorSetStreamColorSpace(processor, 0, &stream_space);
  video_context_->VideoProcessorSetOutputColorSpace(processor, &output_space);
  // The source rectangle is the stream's own size, not the texture's, so padding rows below a
  // decoder's picture are left out. The destination stretches the rest over the whole output.
  const RECT source{0, 0, static_cast<int32_t>(input_width_), static_cast<int32_t>(input_height_)};
  const RECT dest{0, 0, static_cast<int32_t>(output_width_), static_cast<int32_t>(output_height_)};
  video_context_->VideoProcessorSetStreamSourceRect(processor, 0, TRUE, &source);
  video_context_->VideoProcessorSetStreamDestRect(processor, 0, TRUE, &dest);
  // With auto processing off, the driver adds no enhancements of its own, so the output depends
  // only on the state set here.
  video_context_->VideoProcessorSetStreamAutoProcessingMode(processor, 0, FALSE);
  // Mirroring needs the newer interface; without it the picture stays unmirrored.
  ComPtr<ID3D11VideoContext1> video_context1;
  // A refused query and an empty answer both skip mirroring, and the blit still succeeds.
  if (succeeded(video_context_->QueryInterface(video_context1.GetAddressOf())) && video_context1) {
    // Sets stream 0 enabled, flips horizontally only when mirror is On, and never flips
    // vertically, so the top stays on top.
    video_context1->VideoProcessorSetStreamMirror(processor, 0, TRUE, mirror == Mirror::On ? TRUE : FALSE, FALSE);
  }

  D3D11_VIDEO_PROCESSOR_STREAM stream{};
  stream.Enable = TRUE;
  stream.OutputIndex = 0;
  stream.InputFrameOrField = 0;
  stream.PastFrames = 0;
  stream.FutureFrames = 0;
  stream.pInputSurface = in_view.Get();
  // The result is checked only after the views are released and the context flushed, so a failed
  // Blt is still flushed once. View-creation failures return before any flush.
  hr = video_context_->VideoProcessorBlt(processor, out_view.Get(), 0, 1, &stream);

  in_view.Reset();
  // Submits the queued Blt now instead of leaving it until the context next flushes.
  context_->Flush();
  out_view.Reset();
  if (failed(hr)) return base::fail(d3d_error(hr));
  return {};
}

// Clears rectangles through a render target view, so no shaders or buffers are needed: six bar
// clears, then one for the moving bar, seven ClearView calls in all.
base::Result<void> draw_test_pattern(const GpuDevice& gpu, ID3D11Texture2D* texture, uint64_t counter) {
  if (!gpu.device || !gpu.context || !texture) return base::fail(d3d_error(E_INVALIDARG));
  ComPtr<ID3D11RenderTargetView> view;
  const HRESULT hr = gpu.device->CreateRenderTargetView(texture, nullptr, view.GetAddressOf());
  if (failed(hr)) return base::fail(d3d_error(hr));
  if (!view) return base::fail(d3d_error(E_POINTER));
  // ClearView with rectangles belongs to ID3D11DeviceContext1. Without it nothing is cleared and
  // the query's error is returned.
  ComPtr<ID3D11DeviceContext1> context = TRY(query_interface<ID3D11DeviceContext1>(gpu.context.Get()));

  D3D11_TEXTURE2D_DESC desc{};
  texture->GetDesc(&desc);
  const uint32_t width = desc.Width;
  const uint32_t height = desc.Height;
  // A zero width would make the modulo below divide by zero. A zero height only gives rectangles
  // with no rows.
  if (width == 0) return base::fail(d3d_error(E_INVALIDARG));

  for (uint32_t i = 0; i < 6; ++i) {
    // Edges at i * width / 6 leave no gap after rounding. For width 1000 they are 0, 166, 333,
    // 500, 666, 833, 1000; for width 1920 every bar is 320 wide.
    const D3D11_RECT bar{static_cast<int32_t>(i * width / 6), 0, static_cast<int32_t>((i + 1) * width / 6),
                         static_cast<int32_t>(height)};
    context->ClearView(view.Get(), kBars[i].color, &bar, 1);
  }
  // The product is 64-bit and wraps for huge counters before the modulo. Counter 100 at width 1920
  // gives 800, and counter 240 gives 0.
  const uint64_t x = (counter * kMovingBarStep) % width;
  // The right edge is clamped, not wrapped. Counter 239 gives x 1912 and right edge 1920: an
  // 8-pixel bar, with nothing drawn at the left edge.
  const D3D11_RECT moving{static_cast<int32_t>(x), 0,
                          static_cast<int32_t>(std::min<uint64_t>(x + kMovingBarWidth, width)),
                          static_cast<int32_t>(height)};
  // Cleared after the bars, so it covers whichever bar lies under it.
  context->ClearView(view.Get(), kMovingBar, &moving, 1);
  return {};
}

}  // namespace decode
