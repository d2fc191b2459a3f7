// The CPU device, its immediate context, views and the video processor.
//
// Every command and creation on a device takes the device's mutex, so the device behaves as
// with multithread protection on. Keyed-mutex waits never hold it.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/diag.h"
#include "base/mutex.h"
#include "platform/d3d11/internal.h"

namespace d3d11::detail {

namespace {

using stand_in::Call;

// Textures larger than this are refused as out of memory.
constexpr size_t kMaxTextureBytes = size_t{1} << 31;

// --- Views ---

// What a view covers: one mip level of a run of array slices.
struct ViewRange {
  // The mip level the view addresses; the subresource index is formed from it with
  // D3D11CalcSubresource.
  uint32_t mip = 0;
  uint32_t first_slice = 0;
  // A view covers one slice unless set otherwise, so a default ViewRange means slice 0 of mip 0.
  // ClearView relies on this for output views, where it sets only the mip.
  uint32_t slices = 1;
};

// The processor enumerator keeps a counted reference to its device and a copy of the content
// description. CreateVideoProcessor copies that description into each processor. The view-creation
// methods only check that an object of this class was passed.
class Enumerator final : public Object<ID3D11VideoProcessorEnumerator> {
 public:
  Enumerator(ID3D11Device* device, const D3D11_VIDEO_PROCESSOR_CONTENT_DESC& desc) : device_(device), desc(desc) {}
  // A null out-pointer is ignored. Otherwise the device gets a reference added before it is handed
  // out, so the caller owns one reference.
  void GetDevice(ID3D11Device** device) override {
    if (!device) return;
    device_->AddRef();
    *device = device_.Get();
  }
  // Returns a copy of the description given at creation.
  HRESULT GetVideoProcessorContentDesc(D3D11_VIDEO_PROCESSOR_CONTENT_DESC* out) override {
    if (!out) return E_INVALIDARG;
    *out = desc;
    return S_OK;
  }

 private:
  // The destructor is private, so no outside code can delete the object or hold it by value; it
  // ends through the virtual destructor reached from its base.
  ~Enumerator() override = default;
  // Keeps the device alive for as long as the enumerator exists.
  ComPtr<ID3D11Device> device_;

 public:
  // Read by CreateVideoProcessor, which passes it on to the new processor.
  const D3D11_VIDEO_PROCESSOR_CONTENT_DESC desc;
};

// Per-stream state written by the VideoProcessorSet* calls and read by VideoProcessorBlt. Only
// stream 0 exists, because stream_of refuses every other index. Both rectangles start disabled, so
// a blit uses the whole input and the whole output.
struct StreamState {
  // The colour space starts zeroed. VideoProcessorBlt therefore reads it as the BT.601 matrix,
  // studio YUV range (the zero range is not 0_255) and full RGB range until it is set.
  D3D11_VIDEO_PROCESSOR_COLOR_SPACE space{};
  BOOL source_enabled = FALSE;
  RECT source{};
  BOOL dest_enabled = FALSE;
  RECT dest{};
  // Stored and reported by the getter only; the blit does not read it.
  BOOL auto_processing = TRUE;
  // The two flip flags take effect in the blit only while this is set.
  BOOL mirror = FALSE;
  BOOL flip_horizontal = FALSE;
  BOOL flip_vertical = FALSE;
};

// A video processor holds a counted device reference, the enumerator's content description, the
// state of its one stream, its output colour space and the scratch memory its blits reuse.
class Processor final : public Object<ID3D11VideoProcessor> {
 public:
  Processor(ID3D11Device* device, const D3D11_VIDEO_PROCESSOR_CONTENT_DESC& desc) : device_(device), desc(desc) {}
  void GetDevice(ID3D11Device** device) override {
    if (!device) return;
    device_->AddRef();
    *device = device_.Get();
  }

 private:
  ~Processor() override = default;
  ComPtr<ID3D11Device> device_;

 public:
  // Copied from the enumerator the processor was made from.
  const D3D11_VIDEO_PROCESSOR_CONTENT_DESC desc;
  // Guarded by the device's mutex, which the analysis cannot tie to the processor.
  StreamState stream;
  // The output colour space; VideoProcessorBlt reads only its RGB_Range.
  D3D11_VIDEO_PROCESSOR_COLOR_SPACE output{};
  // Working memory handed to every scale_convert call of this processor. It is reused across
  // blits, so it too relies on the device mutex.
  convert::Scratch scratch;
};

// A view of a texture: a texture reference, a description and (for render targets) the range.
template <typename Interface, typename Desc>
class View final : public Object<Interface> {
 public:
  // texture_ holds a counted reference through the texture's interface, which keeps target, the
  // plain pointer the context works with, valid for the view's whole life.
  View(Texture* texture, const Desc& desc, ViewRange range = {})
      : texture_(static_cast<ID3D11Texture2D*>(texture)), target(texture), desc_(desc), range(range) {}
  // The view has no device of its own; it reports its texture's device.
  void GetDevice(ID3D11Device** device) override { target->GetDevice(device); }
  void GetResource(ID3D11Resource** resource) override {
    if (!resource) return;
    texture_->AddRef();
    *resource = texture_.Get();
  }
  // A null pointer is ignored.
  void GetDesc(Desc* desc) override {
    if (desc) *desc = desc_;
  }

 private:
  ~View() override = default;
  ComPtr<ID3D11Texture2D> texture_;

 public:
  // Used internally by the clears, the blit and sampled_texels; texture_ keeps it valid.
  Texture* const target;
  // The description as given by the caller, or as filled in by CreateRenderTargetView when none
  // was given.
  const Desc desc_;
  // Only render target views set it. Every other view keeps the default single slice 0 of mip 0.
  const ViewRange range;
};

using RenderTargetView = View<ID3D11RenderTargetView, D3D11_RENDER_TARGET_VIEW_DESC>;
using InputView = View<ID3D11VideoProcessorInputView, D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC>;
using OutputView = View<ID3D11VideoProcessorOutputView, D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC>;
using ShaderResourceView = View<ID3D11ShaderResourceView, D3D11_SHADER_RESOURCE_VIEW_DESC>;

// A null pointer gives null, and so does an interface whose object is not of type T. Every command
// uses this to refuse views, processors and enumerators that were not made here.
template <typename T, typename U>
T* as(U* p) {
  return p ? dynamic_cast<T*>(p) : nullptr;
}

// --- Pixel helpers ---

convert::Rect clip(const RECT& r, uint32_t width, uint32_t height) {
  // Intersects r with the rectangle from (0,0) to (width,height). For example, {-10,5,50,300} on a
  // 40 x 200 plane gives {0,5,40,200}. A rectangle lying wholly to the right, such as
  // {60,0,80,10}, gives {60,0,40,10}, where left exceeds right, so callers test the result before
  // drawing with it.
  convert::Rect c{std::max(r.left, 0), std::max(r.top, 0), std::min(r.right, static_cast<int32_t>(width)),
                  std::min(r.bottom, static_cast<int32_t>(height))};
  return c;
}

void fill_subresource(Texture& texture, uint32_t subresource, const float color[4], const D3D11_RECT* rects,
                      uint32_t count) {
  // The colour is converted to a packed BGRA value once, before any rectangle is filled.
  const Plane p = plane_of(texture, subresource);
  const uint32_t value = convert::bgra_from_float(color);
  // A count of zero fills the whole subresource; ClearRenderTargetView always takes this path.
  if (count == 0) {
    convert::fill_bgra(p.pixels, p.pitch, p.width, p.height,
                       {0, 0, static_cast<int32_t>(p.width), static_cast<int32_t>(p.height)}, value);
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const RECT& r = rects[i];
    // Each rectangle is passed on as given, together with the plane's size.
    convert::fill_bgra(p.pixels, p.pitch, p.width, p.height, {r.left, r.top, r.right, r.bottom}, value);
  }
}

// Copies rows of a plane region; `rows` rows of `bytes` each.
void copy_rows(uint8_t* dst, size_t dst_pitch, const uint8_t* src, size_t src_pitch, size_t bytes, uint32_t rows) {
  // The offsets are computed in size_t because both pitches are size_t. A zero row count copies
  // nothing.
  for (uint32_t y = 0; y < rows; ++y) std::memcpy(dst + y * dst_pitch, src + y * src_pitch, bytes);
}

// Copies `width` x `height` texels at (`left`, `top`) of one subresource to (`x`, `y`) of
// another of the same format. NV12 positions and sizes are even; the chroma of a planar
// picture is interleaved on the way.
void copy_region(Texture& dst, uint32_t dst_sub, uint32_t x, uint32_t y, const Texture& src, uint32_t src_sub,
                 uint32_t left, uint32_t top, uint32_t width, uint32_t height) {
  // The luma (or BGRA) rows are copied first. NV12 luma is one byte per texel, and BGRA is four.
  const Subresource& ds = dst.sub(dst_sub);
  const Subresource& ss = src.sub(src_sub);
  const bool nv12 = dst.nv12();
  const uint32_t bpp = nv12 ? 1 : 4;
  uint8_t* d = dst.memory() + ds.offset;
  const uint8_t* s = src.memory() + ss.offset;
  copy_rows(d + static_cast<size_t>(y) * ds.pitch + x * bpp, ds.pitch, s + static_cast<size_t>(top) * ss.pitch + left * bpp,
            ss.pitch, static_cast<size_t>(width) * bpp, height);
  if (!nv12) return;
  // NV12 chroma starts right after the height rows of luma, at the same pitch, and has one row per
  // two luma rows. Each U,V byte pair covers two texels, so texel column x is also byte column x.
  // For example, x = 6 starts at pair 3, byte 6.
  uint8_t* dc = d + static_cast<size_t>(ds.pitch) * ds.height + static_cast<size_t>(y / 2) * ds.pitch + x;
  // A wrapped decoder picture keeps U and V in separate half-resolution planes with their own
  // pitch, so texel column left is column left/2 there.
  if (const PlanarChroma* planar = src.planar()) {
    const size_t offset = static_cast<size_t>(top / 2) * planar->pitch + left / 2;
    for (uint32_t row = 0; row < height / 2; ++row) {
      const uint8_t* u = planar->u + offset + static_cast<size_t>(row) * planar->pitch;
      const uint8_t* v = planar->v + offset + static_cast<size_t>(row) * planar->pitch;
      uint8_t* pairs = dc + static_cast<size_t>(row) * ds.pitch;
      // Each output row gets width/2 pairs, U first and then V.
      for (uint32_t i = 0; i < width / 2; ++i) {
        pairs[2 * i] = u[i];
        pairs[2 * i + 1] = v[i];
      }
    }
    return;
  }
  // An NV12 source already has interleaved chroma laid out like the destination, so width bytes
  // are copied for each of the height/2 chroma rows.
  const uint8_t* sc = s + static_cast<size_t>(ss.pitch) * ss.height + static_cast<size_t>(top / 2) * ss.pitch + left;
  copy_rows(dc, ds.pitch, sc, ss.pitch, width, height / 2);
}

}  // namespace

// --- The immediate context ---

// Lives as long as its device, whose reference count it shares.
class Context final
    : public Answered<com::Implements<ID3D11DeviceContext1, ID3D11VideoContext1, ID3D10Multithread>> {
 public:
  // The context is a member of its Device and keeps only a reference back to it.
  explicit Context(Device& device) : device_(device) {}
  // The context has no count of its own; every AddRef or Release lands on the device.
  uint32_t AddRef() override;
  uint32_t Release() override;
  void GetDevice(ID3D11Device** device) override;

  // ID3D11DeviceContext
  void ClearRenderTargetView(ID3D11RenderTargetView* view, const float color[4]) override;
  void CopyResource(ID3D11Resource* destination, ID3D11Resource* source) override;
  void CopySubresourceRegion(ID3D11Resource* destination, uint32_t destination_subresource, uint32_t x, uint32_t y,
                             uint32_t z, ID3D11Resource* source, uint32_t source_subresource,
                             const D3D11_BOX* box) override;
  void UpdateSubresource(ID3D11Resource* destination, uint32_t subresource, const D3D11_BOX* box, const void* data,
                         uint32_t row_pitch, uint32_t depth_pitch) override;
  HRESULT Map(ID3D11Resource* resource, uint32_t subresource, D3D11_MAP type, uint32_t flags,
              D3D11_MAPPED_SUBRESOURCE* mapped) override;
  void Unmap(ID3D11Resource* resource, uint32_t subresource) override;
  void Flush() override;
  // ID3D11DeviceContext1
  void ClearView(ID3D11View* view, const float color[4], const D3D11_RECT* rects, uint32_t count) override;

  // ID3D11VideoContext
  void VideoProcessorSetStreamColorSpace(ID3D11VideoProcessor* processor, uint32_t stream,
                                         const D3D11_VIDEO_PROCESSOR_COLOR_SPACE* space) override;
  void VideoProcessorGetStreamColorSpace(ID3D11VideoProcessor* processor, uint32_t stream,
                                         D3D11_VIDEO_PROCESSOR_COLOR_SPACE* space) override;
  void VideoProcessorSetOutputColorSpace(ID3D11VideoProcessor* processor,
                                         const D3D11_VIDEO_PROCESSOR_COLOR_SPACE* space) override;
  void VideoProcessorGetOutputColorSpace(ID3D11VideoProcessor* processor,
                                         D3D11_VIDEO_PROCESSOR_COLOR_SPACE* space) override;
  void VideoProcessorSetStreamSourceRect(ID3D11VideoProcessor* processor, uint32_t stream, BOOL enable,
                                         const RECT* rect) override;
  void VideoProcessorGetStreamSourceRect(ID3D11VideoProcessor* processor, uint32_t stream, BOOL* enabled,
                                         RECT* rect) override;
  void VideoProcessorSetStreamDestRect(ID3D11VideoProcessor* processor, uint32_t stream, BOOL enable,
                                       const RECT* rect) override;
  void VideoProcessorGetStreamDestRect(ID3D11VideoProcessor* processor, uint32_t stream, BOOL* enabled,
                                       RECT* rect) override;
  void VideoProcessorSetStreamAutoProcessingMode(ID3D11VideoProcessor* processor, uint32_t stream,
                                                 BOOL enable) override;
  void VideoProcessorGetStreamAutoProcessingMode(ID3D11VideoProcessor* processor, uint32_t stream,
                                                 BOOL* enabled) override;
  HRESULT VideoProcessorBlt(ID3D11VideoProcessor* processor, ID3D11VideoProcessorOutputView* view,
                            uint32_t output_frame, uint32_t stream_count,
                            const D3D11_VIDEO_PROCESSOR_STREAM* streams) override;
  // ID3D11VideoContext1
  void VideoProcessorSetStreamMirror(ID3D11VideoProcessor* processor, uint32_t stream, BOOL enable,
                                     BOOL flip_horizontal, BOOL flip_vertical) override;
  void VideoProcessorGetStreamMirror(ID3D11VideoProcessor* processor, uint32_t stream, BOOL* enabled,
                                     BOOL* flip_horizontal, BOOL* flip_vertical) override;

  // ID3D10Multithread
  BOOL SetMultithreadProtected(BOOL protect) override { return protected_.exchange(protect ? TRUE : FALSE); }
  BOOL GetMultithreadProtected() override { return protected_.load(); }

 private:
  // The stream state of a processor of this device; null for anything else.
  StreamState* stream_of(ID3D11VideoProcessor* processor, uint32_t stream);
  // Accepts only a texture made by, or opened on, this device, and writes a diagnostic for
  // anything else, including null.
  bool ours(const Texture* texture, const char* command) const;

  Device& device_;
  // The flag is only stored and reported. The commands take the device mutex whether it is set or
  // not.
  std::atomic<BOOL> protected_{FALSE};
};

// --- The device ---

class Device final : public Object<ID3D11Device1, ID3D11VideoDevice> {
 public:
  // context_ is built with a reference to this device, so the context lives and dies with it.
  Device() : context_(*this) { device_made(); }
  // ID3D11Device
  HRESULT CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc, const D3D11_SUBRESOURCE_DATA* initial,
                          ID3D11Texture2D** texture) override;
  HRESULT CreateRenderTargetView(ID3D11Resource* resource, const D3D11_RENDER_TARGET_VIEW_DESC* desc,
                                 ID3D11RenderTargetView** view) override;
  HRESULT CreateShaderResourceView(ID3D11Resource* resource, const D3D11_SHADER_RESOURCE_VIEW_DESC* desc,
                                   ID3D11ShaderResourceView** view) override;
  // The device's count is raised because the context shares it. A null out-pointer gets nothing
  // and adds no reference.
  void GetImmediateContext(ID3D11DeviceContext** context) override {
    if (!context) return;
    AddRef();
    *context = static_cast<ID3D11DeviceContext1*>(&context_);
  }
  // ID3D11Device1
  HRESULT OpenSharedResourceByName(const char16_t* name, DWORD access, ID3D11Texture2D** texture) override;

  // ID3D11VideoDevice
  HRESULT CreateVideoProcessorEnumerator(const D3D11_VIDEO_PROCESSOR_CONTENT_DESC* desc,
                                         ID3D11VideoProcessorEnumerator** enumerator) override;
  HRESULT CreateVideoProcessor(ID3D11VideoProcessorEnumerator* enumerator, uint32_t rate_conversion_index,
                               ID3D11VideoProcessor** processor) override;
  HRESULT CreateVideoProcessorInputView(ID3D11Resource* resource, ID3D11VideoProcessorEnumerator* enumerator,
                                        const D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC* desc,
                                        ID3D11VideoProcessorInputView** view) override;
  HRESULT CreateVideoProcessorOutputView(ID3D11Resource* resource, ID3D11VideoProcessorEnumerator* enumerator,
                                         const D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC* desc,
                                         ID3D11VideoProcessorOutputView** view) override;

  // Selects the ID3D11Device1 base so the conversion is unambiguous among the several interfaces
  // the class implements.
  ID3D11Device* interface() { return static_cast<ID3D11Device1*>(this); }
  ID3D11DeviceContext* immediate() { return static_cast<ID3D11DeviceContext1*>(&context_); }

  // Every command and creation that touches textures or processor state takes this. Textures built
  // in wrap_decoded_picture, wrap_memory, OpenSharedResourceByName and CreateTexture2D are
  // constructed under it too.
  base::Mutex mutex;  // serialises the device's commands

 private:
  // Runs when the shared count reaches zero; the context member is destroyed with it.
  ~Device() override { device_gone(); }
  Context context_;
};

// --- Context: lifetime ---

uint32_t Context::AddRef() { return device_.AddRef(); }
// May destroy the device, and this context with it, so nothing may touch this object after the
// call returns.
uint32_t Context::Release() { return device_.Release(); }

// Adds a reference to the device before handing out its interface; a null out-pointer is ignored.
void Context::GetDevice(ID3D11Device** device) {
  if (!device) return;
  device_.AddRef();
  *device = device_.interface();
}

// The comparison is against this context's own device, so a view or texture of a second device is
// dropped with a diagnostic rather than written.
bool Context::ours(const Texture* texture, const char* command) const {
  if (texture && texture->device() == &device_) return true;
  base::diagf("d3d11 stand-in: {} dropped: a resource of another device or of no device", command);
  return false;
}

// --- Context: clears and copies ---

void Context::ClearRenderTargetView(ID3D11RenderTargetView* view, const float color[4]) {
  // The call is counted before the lock is taken, so even dropped calls are counted.
  count(Call::ClearRenderTargetView);
  base::MutexLock lock(device_.mutex);
  auto* rtv = as<RenderTargetView>(view);
  if (!rtv || !color || !ours(rtv->target, "ClearRenderTargetView")) return;
  Texture& texture = *rtv->target;
  // The second argument is true for a texture about to be written, as at every writing call in
  // this file.
  if (!texture.allows("ClearRenderTargetView", true)) return;
  // Clears every slice of the view at its one mip. For example, mip 1, first slice 0, two slices
  // and MipLevels 3 give subresources 1 and 4.
  for (uint32_t slice = 0; slice < rtv->range.slices; ++slice) {
    const uint32_t sub = D3D11CalcSubresource(rtv->range.mip, rtv->range.first_slice + slice, texture.desc().MipLevels);
    fill_subresource(texture, sub, color, nullptr, 0);
  }
}

// Accepts render target views and video output views; any other view leaves texture null and the
// call is dropped. An output view covers one slice at its MipSlice. Each rectangle is applied to
// every covered slice.
void Context::ClearView(ID3D11View* view, const float color[4], const D3D11_RECT* rects, uint32_t count_of) {
  count(Call::ClearView);
  base::MutexLock lock(device_.mutex);
  // A positive count with no rectangles is dropped, not treated as a whole-view clear.
  if (!view || !color || (count_of > 0 && !rects)) return;
  Texture* texture = nullptr;
  ViewRange range;
  if (auto* rtv = as<RenderTargetView>(view)) {
    texture = rtv->target;
    range = rtv->range;
  } else if (auto* output = as<OutputView>(view)) {
    texture = output->target;
    range.mip = output->desc_.Texture2D.MipSlice;
  }
  if (!texture || !ours(texture, "ClearView") || !texture->allows("ClearView", true)) return;
  for (uint32_t slice = 0; slice < range.slices; ++slice) {
    const uint32_t sub = D3D11CalcSubresource(range.mip, range.first_slice + slice, texture->desc().MipLevels);
    fill_subresource(*texture, sub, color, rects, count_of);
  }
}

// Requires two distinct textures of this device with equal size, format, mip count and array size,
// and a destination that is not immutable. A mismatch only writes a diagnostic. One of three copy
// paths is then chosen from the source's layout.
void Context::CopyResource(ID3D11Resource* destination, ID3D11Resource* source) {
  count(Call::CopyResource);
  base::MutexLock lock(device_.mutex);
  Texture* dst = as_texture(destination);
  Texture* src = as_texture(source);
  if (!dst || !src || dst == src || !ours(dst, "CopyResource") || !ours(src, "CopyResource")) return;
  const D3D11_TEXTURE2D_DESC& a = dst->desc();
  const D3D11_TEXTURE2D_DESC& b = src->desc();
  if (a.Width != b.Width || a.Height != b.Height || a.Format != b.Format || a.MipLevels != b.MipLevels ||
      a.ArraySize != b.ArraySize || a.Usage == D3D11_USAGE_IMMUTABLE) {
    base::diag("d3d11 stand-in: CopyResource dropped: the textures differ");
    return;
  }
  if (!dst->allows("CopyResource", true) || !src->allows("CopyResource", false)) return;
  // A wrapped decoder picture always has one mip and one slice, so subresource 0 is the whole
  // picture. copy_region interleaves its separate U and V planes into the destination's NV12
  // chroma.
  if (src->planar()) {
    // A decoder's picture: one subresource, laid out as the decoder left it.
    copy_region(*dst, 0, 0, 0, *src, 0, 0, 0, b.Width, b.Height);
    return;
  }
  // Textures from wrap_memory use the caller's row pitch, so two textures with the same
  // description can still lay out their rows differently; such a pair is copied row by row.
  if (a.MipLevels == 1 && a.ArraySize == 1 && dst->sub(0).pitch != src->sub(0).pitch) {
    // One of them lies in memory of another's, with rows of its own pitch.
    copy_region(*dst, 0, 0, 0, *src, 0, 0, 0, b.Width, b.Height);
    return;
  }
  // Same description, same layout: one copy of the whole memory.
  std::memcpy(dst->memory(), src->memory(), std::min(dst->memory_bytes(), src->memory_bytes()));
}

void Context::CopySubresourceRegion(ID3D11Resource* destination, uint32_t destination_subresource, uint32_t x,
                                    uint32_t y, uint32_t z, ID3D11Resource* source, uint32_t source_subresource,
                                    const D3D11_BOX* box) {
  // This call is not counted.
  base::MutexLock lock(device_.mutex);
  Texture* dst = as_texture(destination);
  Texture* src = as_texture(source);
  // Textures have a single depth slice, so any nonzero z drops the call.
  if (!dst || !src || z != 0 || !ours(dst, "CopySubresourceRegion") || !ours(src, "CopySubresourceRegion")) return;
  // Both subresource indices must exist, and the formats must match because copy_region copies raw
  // bytes. Copying a subresource onto itself is refused, while two different subresources of one
  // texture may be copied.
  if (destination_subresource >= dst->subresource_count() || source_subresource >= src->subresource_count() ||
      dst->desc().Format != src->desc().Format || dst->desc().Usage == D3D11_USAGE_IMMUTABLE ||
      (dst == src && destination_subresource == source_subresource)) {
    return;
  }
  if (!dst->allows("CopySubresourceRegion", true) || !src->allows("CopySubresourceRegion", false)) return;
  const Subresource& ds = dst->sub(destination_subresource);
  const Subresource& ss = src->sub(source_subresource);
  uint32_t left = 0, top = 0, right = ss.width, bottom = ss.height;
  if (box) {
    // The box must cover exactly the one depth slice.
    if (box->front != 0 || box->back != 1) return;
    left = box->left;
    top = box->top;
    // The box's right and bottom edges are clamped to the source subresource. A left or top past
    // them then makes the region empty, and the check below drops the call.
    right = std::min(box->right, ss.width);
    bottom = std::min(box->bottom, ss.height);
  }
  if (right <= left || bottom <= top || x >= ds.width || y >= ds.height) return;
  // The region is also cut to the room left in the destination. For example, a box from 10 to 50
  // into a 32-wide destination at x = 20 gives width min(40, 12) = 12.
  const uint32_t width = std::min(right - left, ds.width - x);
  const uint32_t height = std::min(bottom - top, ds.height - y);
  // NV12 chroma pairs cover 2 x 2 luma texels, so every position and size must be even; a single
  // odd value drops the call.
  if (dst->nv12() && ((left | top | x | y | width | height) & 1)) return;
  copy_region(*dst, destination_subresource, x, y, *src, source_subresource, left, top, width, height);
}

// Only DEFAULT-usage textures take updates, and the depth pitch is ignored. For NV12, data holds
// the region's luma rows followed directly by its chroma rows, all at row_pitch.
void Context::UpdateSubresource(ID3D11Resource* destination, uint32_t subresource, const D3D11_BOX* box,
                                const void* data, uint32_t row_pitch, uint32_t) {
  base::MutexLock lock(device_.mutex);
  Texture* dst = as_texture(destination);
  if (!dst || !data || !ours(dst, "UpdateSubresource") || subresource >= dst->subresource_count() ||
      dst->desc().Usage != D3D11_USAGE_DEFAULT) {
    return;
  }
  if (!dst->allows("UpdateSubresource", true)) return;
  const Subresource& ds = dst->sub(subresource);
  uint32_t left = 0, top = 0, right = ds.width, bottom = ds.height;
  if (box) {
    if (box->front != 0 || box->back != 1) return;
    left = box->left;
    top = box->top;
    right = std::min(box->right, ds.width);
    bottom = std::min(box->bottom, ds.height);
  }
  if (right <= left || bottom <= top) return;
  const bool nv12 = dst->nv12();
  // The edges must be even for NV12, for the same 2 x 2 chroma reason as CopySubresourceRegion.
  if (nv12 && ((left | top | right | bottom) & 1)) return;
  const uint32_t bpp = nv12 ? 1 : 4;
  const size_t bytes = static_cast<size_t>(right - left) * bpp;
  // Each source row must hold at least the region's bytes. For example, 16 BGRA texels need a
  // row_pitch of 64 or more.
  if (row_pitch < bytes) return;
  uint8_t* d = dst->memory() + ds.offset;
  const auto* s = static_cast<const uint8_t*>(data);
  const uint32_t rows = bottom - top;
  copy_rows(d + static_cast<size_t>(top) * ds.pitch + left * bpp, ds.pitch, s, row_pitch, bytes, rows);
  if (nv12) {
    uint8_t* dc = d + static_cast<size_t>(ds.pitch) * ds.height;
    // Chroma source rows start after the rows of luma. For example, a 16 x 8 NV12 box with
    // row_pitch 16 reads luma from bytes 0 to 127 and four chroma rows of 16 bytes from byte 128.
    // In the destination they go to chroma row top/2, at byte column left.
    copy_rows(dc + static_cast<size_t>(top / 2) * ds.pitch + left, ds.pitch, s + static_cast<size_t>(row_pitch) * rows,
              row_pitch, bytes, rows / 2);
  }
}

HRESULT Context::Map(ID3D11Resource* resource, uint32_t subresource, D3D11_MAP type, uint32_t,
                     D3D11_MAPPED_SUBRESOURCE* mapped) {
  // The output is cleared first, so every failure leaves a zeroed mapping.
  if (mapped) *mapped = {};
  // The interception check runs before the lock, so a forced result never waits on the mutex.
  if (HRESULT hr; intercepted(Call::Map, &hr)) return hr;
  base::MutexLock lock(device_.mutex);
  Texture* texture = as_texture(resource);
  if (!texture || !mapped || texture->device() != &device_ || subresource >= texture->subresource_count()) {
    return E_INVALIDARG;
  }
  const D3D11_TEXTURE2D_DESC& desc = texture->desc();
  const bool reads = type == D3D11_MAP_READ || type == D3D11_MAP_READ_WRITE;
  const bool writes = type != D3D11_MAP_READ;
  // Types outside D3D11_MAP_READ to D3D11_MAP_WRITE_NO_OVERWRITE are refused here, before any
  // usage check reads them.
  if (type < D3D11_MAP_READ || type > D3D11_MAP_WRITE_NO_OVERWRITE) return E_INVALIDARG;
  // Staging textures allow READ, WRITE and READ_WRITE when they have the matching CPU access
  // flags. Dynamic textures allow only WRITE_DISCARD and WRITE_NO_OVERWRITE. Default and immutable
  // textures cannot be mapped at all.
  if (desc.Usage == D3D11_USAGE_STAGING) {
    if ((reads && !(desc.CPUAccessFlags & D3D11_CPU_ACCESS_READ)) ||
        (writes && !(desc.CPUAccessFlags & D3D11_CPU_ACCESS_WRITE)) || type == D3D11_MAP_WRITE_DISCARD ||
        type == D3D11_MAP_WRITE_NO_OVERWRITE) {
      return E_INVALIDARG;
    }
  } else if (desc.Usage == D3D11_USAGE_DYNAMIC) {
    if (type != D3D11_MAP_WRITE_DISCARD && type != D3D11_MAP_WRITE_NO_OVERWRITE) return E_INVALIDARG;
  } else {
    return E_INVALIDARG;
  }
  // A subresource maps once until Unmap; a second Map fails and leaves the first mapping in place.
  if (texture->mapped[subresource]) return E_INVALIDARG;
  texture->mapped[subresource] = 1;
  const Subresource& s = texture->sub(subresource);
  // The pointer goes straight into the texture's memory, so writes through it land without a later
  // copy. The flags argument is ignored.
  mapped->pData = texture->memory() + s.offset;
  mapped->RowPitch = s.pitch;
  // A 2D subresource has one depth slice, so the depth pitch is its whole size in bytes.
  mapped->DepthPitch = static_cast<uint32_t>(s.bytes);
  return S_OK;
}

void Context::Unmap(ID3D11Resource* resource, uint32_t subresource) {
  base::MutexLock lock(device_.mutex);
  Texture* texture = as_texture(resource);
  if (!texture || subresource >= texture->subresource_count()) return;
  // Only clears the flag, so unmapping an unmapped subresource changes nothing.
  texture->mapped[subresource] = 0;
}

// Every command here completes before it returns, so Flush has nothing to submit and only counts
// the call.
void Context::Flush() { count(Call::Flush); }

// --- Context: video processor state ---

StreamState* Context::stream_of(ID3D11VideoProcessor* processor, uint32_t stream) {
  // Any stream index but 0, and any processor not made by this code, gives null. Each Set and Get
  // call then does nothing.
  auto* p = as<Processor>(processor);
  if (!p || stream != 0) return nullptr;
  return &p->stream;
}

void Context::VideoProcessorSetStreamColorSpace(ID3D11VideoProcessor* processor, uint32_t stream,
                                                const D3D11_VIDEO_PROCESSOR_COLOR_SPACE* space) {
  base::MutexLock lock(device_.mutex);
  // A null colour space leaves the stored one unchanged.
  if (StreamState* s = stream_of(processor, stream); s && space) s->space = *space;
}

void Context::VideoProcessorGetStreamColorSpace(ID3D11VideoProcessor* processor, uint32_t stream,
                                                D3D11_VIDEO_PROCESSOR_COLOR_SPACE* space) {
  base::MutexLock lock(device_.mutex);
  if (StreamState* s = stream_of(processor, stream); s && space) *space = s->space;
}

void Context::VideoProcessorSetOutputColorSpace(ID3D11VideoProcessor* processor,
                                                const D3D11_VIDEO_PROCESSOR_COLOR_SPACE* space) {
  base::MutexLock lock(device_.mutex);
  if (auto* p = as<Processor>(processor); p && space) p->output = *space;
}

void Context::VideoProcessorGetOutputColorSpace(ID3D11VideoProcessor* processor,
                                                D3D11_VIDEO_PROCESSOR_COLOR_SPACE* space) {
  base::MutexLock lock(device_.mutex);
  if (auto* p = as<Processor>(processor); p && space) *space = p->output;
}

void Context::VideoProcessorSetStreamSourceRect(ID3D11VideoProcessor* processor, uint32_t stream, BOOL enable,
                                                const RECT* rect) {
  base::MutexLock lock(device_.mutex);
  StreamState* s = stream_of(processor, stream);
  // Enabling needs a rectangle. Disabling with a rectangle still stores it, so a later Get reports
  // FALSE together with that rectangle.
  if (!s || (enable && !rect)) return;
  s->source_enabled = enable ? TRUE : FALSE;
  if (rect) s->source = *rect;
}

void Context::VideoProcessorGetStreamSourceRect(ID3D11VideoProcessor* processor, uint32_t stream, BOOL* enabled,
                                                RECT* rect) {
  base::MutexLock lock(device_.mutex);
  StreamState* s = stream_of(processor, stream);
  if (!s) return;
  if (enabled) *enabled = s->source_enabled;
  if (rect) *rect = s->source;
}

void Context::VideoProcessorSetStreamDestRect(ID3D11VideoProcessor* processor, uint32_t stream, BOOL enable,
                                              const RECT* rect) {
  base::MutexLock lock(device_.mutex);
  StreamState* s = stream_of(processor, stream);
  // The same rules apply as for the source rectangle.
  if (!s || (enable && !rect)) return;
  s->dest_enabled = enable ? TRUE : FALSE;
  if (rect) s->dest = *rect;
}

void Context::VideoProcessorGetStreamDestRect(ID3D11VideoProcessor* processor, uint32_t stream, BOOL* enabled,
                                              RECT* rect) {
  base::MutexLock lock(device_.mutex);
  StreamState* s = stream_of(processor, stream);
  if (!s) return;
  if (enabled) *enabled = s->dest_enabled;
  if (rect) *rect = s->dest;
}

void Context::VideoProcessorSetStreamAutoProcessingMode(ID3D11VideoProcessor* processor, uint32_t stream,
                                                        BOOL enable) {
  base::MutexLock lock(device_.mutex);
  // Stored only for the matching Get; the blit ignores it.
  if (StreamState* s = stream_of(processor, stream)) s->auto_processing = enable ? TRUE : FALSE;
}

void Context::VideoProcessorGetStreamAutoProcessingMode(ID3D11VideoProcessor* processor, uint32_t stream,
                                                        BOOL* enabled) {
  base::MutexLock lock(device_.mutex);
  if (StreamState* s = stream_of(processor, stream); s && enabled) *enabled = s->auto_processing;
}

void Context::VideoProcessorSetStreamMirror(ID3D11VideoProcessor* processor, uint32_t stream, BOOL enable,
                                            BOOL flip_horizontal, BOOL flip_vertical) {
  base::MutexLock lock(device_.mutex);
  StreamState* s = stream_of(processor, stream);
  if (!s) return;
  // The flip flags are stored even while mirroring is off, but the blit applies them only when
  // mirror is set.
  s->mirror = enable ? TRUE : FALSE;
  s->flip_horizontal = flip_horizontal ? TRUE : FALSE;
  s->flip_vertical = flip_vertical ? TRUE : FALSE;
}

void Context::VideoProcessorGetStreamMirror(ID3D11VideoProcessor* processor, uint32_t stream, BOOL* enabled,
                                            BOOL* flip_horizontal, BOOL* flip_vertical) {
  base::MutexLock lock(device_.mutex);
  StreamState* s = stream_of(processor, stream);
  if (!s) return;
  if (enabled) *enabled = s->mirror;
  if (flip_horizontal) *flip_horizontal = s->flip_horizontal;
  if (flip_vertical) *flip_vertical = s->flip_vertical;
}

// --- Context: the blit ---

HRESULT Context::VideoProcessorBlt(ID3D11VideoProcessor* processor, ID3D11VideoProcessorOutputView* view, uint32_t,
                                   uint32_t stream_count, const D3D11_VIDEO_PROCESSOR_STREAM* streams) {
  // Takes exactly one stream with an input view. Input and output must be different textures of
  // this device. The output frame index is ignored.
  if (HRESULT hr; intercepted(Call::VideoProcessorBlt, &hr)) return hr;
  base::MutexLock lock(device_.mutex);
  auto* p = as<Processor>(processor);
  auto* output = as<OutputView>(view);
  if (!p || !output || stream_count != 1 || !streams) return E_INVALIDARG;
  const D3D11_VIDEO_PROCESSOR_STREAM& stream = streams[0];
  auto* input = as<InputView>(stream.pInputSurface);
  if (!input) return E_INVALIDARG;
  Texture* src = input->target;
  Texture* dst = output->target;
  if (src == dst || src->device() != &device_ || dst->device() != &device_) return E_INVALIDARG;
  // When a texture refuses access the call still reports success, but nothing is drawn.
  if (!src->allows("VideoProcessorBlt", false) || !dst->allows("VideoProcessorBlt", true)) return S_OK;

  const StreamState& state = p->stream;
  // The input subresource comes from the input view's mip and array slice.
  const uint32_t in_sub = D3D11CalcSubresource(input->desc_.Texture2D.MipSlice, input->desc_.Texture2D.ArraySlice,
                                               src->desc().MipLevels);
  const Subresource& in = src->sub(in_sub);
  // Output views need an ArraySize of 1, so their MipSlice is already the subresource index.
  const Plane out = plane_of(*dst, output->desc_.Texture2D.MipSlice);
  const convert::Rect whole{0, 0, static_cast<int32_t>(out.width), static_cast<int32_t>(out.height)};
  convert::Rect dest = whole;
  // The destination rectangle is used unclipped for the conversion; only the background uses the
  // clipped copy.
  if (state.dest_enabled) dest = {state.dest.left, state.dest.top, state.dest.right, state.dest.bottom};

  // The background: every part of the output outside the destination rectangle.
  constexpr uint32_t kBackground = 0xFF000000;
  // Four bands around the visible destination get the background colour. For example, a 100 x 50
  // output with dest {10,5,90,45} fills rows 0 to 5 and rows 45 to 50 across the full width, and
  // columns 0 to 10 and 90 to 100 over rows 5 to 45.
  const convert::Rect visible = clip({dest.left, dest.top, dest.right, dest.bottom}, out.width, out.height);
  // A disabled stream or a destination wholly off the output leaves only background.
  if (!stream.Enable || visible.empty()) {
    convert::fill_bgra(out.pixels, out.pitch, out.width, out.height, whole, kBackground);
  } else {
    convert::fill_bgra(out.pixels, out.pitch, out.width, out.height, {0, 0, whole.right, visible.top}, kBackground);
    convert::fill_bgra(out.pixels, out.pitch, out.width, out.height, {0, visible.bottom, whole.right, whole.bottom},
                       kBackground);
    convert::fill_bgra(out.pixels, out.pitch, out.width, out.height, {0, visible.top, visible.left, visible.bottom},
                       kBackground);
    convert::fill_bgra(out.pixels, out.pitch, out.width, out.height,
                       {visible.right, visible.top, whole.right, visible.bottom}, kBackground);
  }
  // A disabled stream has been painted over with background and converts nothing.
  if (!stream.Enable) return S_OK;

  convert::Source source;
  source.nv12 = src->nv12();
  source.plane0 = src->memory() + in.offset;
  source.pitch = in.pitch;
  // A wrapped decoder picture supplies separate U and V planes with their own pitch and no padding
  // rows.
  if (const PlanarChroma* planar = src->planar()) {
    source.plane1 = planar->u;
    source.plane2 = planar->v;
    source.chroma_pitch = planar->pitch;
    source.padded_rows = false;
  } else {
    // Otherwise the chroma is interleaved and follows the luma rows at the same pitch; plane2
    // stays unset.
    source.plane1 = source.plane0 + static_cast<size_t>(in.pitch) * in.height;
    source.chroma_pitch = in.pitch;
  }
  source.width = in.width;
  source.height = in.height;
  source.rect = {0, 0, static_cast<int32_t>(in.width), static_cast<int32_t>(in.height)};
  // The source rectangle is clipped to the input subresource, unlike the destination.
  if (state.source_enabled) source.rect = clip(state.source, in.width, in.height);
  // A nonzero YCbCr_Matrix selects BT.709 and zero selects BT.601. Only the 0_255 nominal range
  // counts as full range, and any nonzero RGB_Range means studio RGB.
  source.matrix = state.space.YCbCr_Matrix ? convert::Matrix::Bt709 : convert::Matrix::Bt601;
  source.yuv_range =
      state.space.Nominal_Range == D3D11_VIDEO_PROCESSOR_NOMINAL_RANGE_0_255 ? convert::Range::Full : convert::Range::Studio;
  source.rgb_range = state.space.RGB_Range ? convert::Range::Studio : convert::Range::Full;

  convert::Target target;
  target.pixels = out.pixels;
  target.pitch = out.pitch;
  target.width = out.width;
  target.height = out.height;
  target.rect = dest;
  target.rgb_range = p->output.RGB_Range ? convert::Range::Studio : convert::Range::Full;
  // Flips apply only while mirroring is enabled for the stream.
  target.flip_horizontal = state.mirror && state.flip_horizontal;
  target.flip_vertical = state.mirror && state.flip_vertical;
  convert::scale_convert(source, target, p->scratch);
  return S_OK;
}

// --- Device: creation ---

HRESULT Device::CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc, const D3D11_SUBRESOURCE_DATA* initial,
                                ID3D11Texture2D** texture) {
  // The out-pointer is cleared before anything else, so each failure returns with it null.
  if (texture) *texture = nullptr;
  if (HRESULT hr; intercepted(Call::CreateTexture2D, &hr)) return hr;
  if (!desc) return E_INVALIDARG;
  D3D11_TEXTURE2D_DESC d = *desc;
  // The check runs on a copy that it may adjust, and that copy, not the caller's description, is
  // what the texture keeps.
  if (HRESULT hr = check_desc(&d); failed(hr)) return hr;
  if (d.Usage == D3D11_USAGE_IMMUTABLE && !initial) return E_INVALIDARG;
  size_t total = 0;
  std::vector<Subresource> layout = layout_of(d, &total);
  // The cap is 2^31 bytes, so a layout totalling exactly 2 GiB is accepted and one byte more fails
  // with E_OUTOFMEMORY.
  if (total > kMaxTextureBytes) return E_OUTOFMEMORY;
  if (initial) {
    // initial must hold one entry per subresource in layout order, each with data and a pitch wide
    // enough for one row of that subresource.
    for (size_t i = 0; i < layout.size(); ++i) {
      if (!initial[i].pSysMem || initial[i].SysMemPitch < bytes_per_pixel_row(d.Format, layout[i].width)) {
        return E_INVALIDARG;
      }
    }
  }
  // With a null out-pointer the description and data are only validated; no memory is taken.
  if (!texture) return S_FALSE;  // the description was only checked

  base::MutexLock lock(mutex);
  uint8_t* local = nullptr;
  std::unique_ptr<SharedSurface> surface;
  // Any nonzero MiscFlags makes a shared surface; otherwise the texture gets memory of its own.
  if (d.MiscFlags != 0) {
    if (HRESULT hr = SharedSurface::create(d, total, &surface); failed(hr)) return hr;
  } else {
    local = allocate_texture_memory(total);
    if (!local) return E_OUTOFMEMORY;
  }
  // Given back when making the texture below fails for want of memory.
  auto give_back = [total](uint8_t* memory) { free_texture_memory(memory, total); };
  // The guard holds only local memory; for shared surfaces local is null and nothing is freed. If
  // constructing the Texture throws, the memory is given back.
  std::unique_ptr<uint8_t, decltype(give_back)> held(local, give_back);
  uint8_t* memory = surface ? surface->data() : local;
  if (initial) {
    for (size_t i = 0; i < layout.size(); ++i) {
      const Subresource& s = layout[i];
      // NV12 keeps its chroma rows right after its luma rows at the same pitch, so one copy covers
      // both. For example, height 480 gives 720 rows.
      const uint32_t rows = d.Format == DXGI_FORMAT_NV12 ? s.height + s.height / 2 : s.height;
      copy_rows(memory + s.offset, s.pitch, static_cast<const uint8_t*>(initial[i].pSysMem), initial[i].SysMemPitch,
                bytes_per_pixel_row(d.Format, s.width), rows);
    }
  }
  *texture = new Texture(this, d, std::move(layout), local, std::move(surface), false);
  // The texture now owns the memory, so the guard must not free it.
  held.release();
  return S_OK;
}

// Only BGRA textures bound as render targets qualify, and textures opened read-only are refused
// with access denied. Without a description the view covers mip 0 of every slice. A description
// may name the format or leave it UNKNOWN, and the texture's format is always written into the
// stored copy.
HRESULT Device::CreateRenderTargetView(ID3D11Resource* resource, const D3D11_RENDER_TARGET_VIEW_DESC* desc,
                                       ID3D11RenderTargetView** view) {
  if (view) *view = nullptr;
  if (HRESULT hr; intercepted(Call::CreateRenderTargetView, &hr)) return hr;
  Texture* texture = as_texture(resource);
  if (!texture || texture->device() != this) return E_INVALIDARG;
  const D3D11_TEXTURE2D_DESC& t = texture->desc();
  if (!(t.BindFlags & D3D11_BIND_RENDER_TARGET) || t.Format != DXGI_FORMAT_B8G8R8A8_UNORM) return E_INVALIDARG;
  if (texture->read_only()) return E_ACCESSDENIED;
  D3D11_RENDER_TARGET_VIEW_DESC d{};
  ViewRange range;
  if (!desc) {
    d.Format = t.Format;
    d.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE2D;
    if (t.ArraySize > 1) {
      d.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE2DARRAY;
      d.Texture2DArray = {0, 0, t.ArraySize};
    }
    range = {0, 0, t.ArraySize};
  } else {
    d = *desc;
    if (d.Format != DXGI_FORMAT_UNKNOWN && d.Format != t.Format) return E_INVALIDARG;
    d.Format = t.Format;
    if (d.ViewDimension == D3D11_RTV_DIMENSION_TEXTURE2D) {
      // The single-texture dimension fits only a texture with one slice.
      if (t.ArraySize != 1) return E_INVALIDARG;
      range = {d.Texture2D.MipSlice, 0, 1};
    } else if (d.ViewDimension == D3D11_RTV_DIMENSION_TEXTURE2DARRAY) {
      const D3D11_TEX2D_ARRAY_RTV& a = d.Texture2DArray;
      // The test subtracts instead of adding, so a huge ArraySize cannot wrap. For example, with 4
      // slices, first slice 3 and size 2, 2 exceeds 4 - 3 and the view is refused.
      if (a.ArraySize == 0 || a.FirstArraySlice >= t.ArraySize || a.ArraySize > t.ArraySize - a.FirstArraySlice) {
        return E_INVALIDARG;
      }
      range = {a.MipSlice, a.FirstArraySlice, a.ArraySize};
    } else {
      return E_INVALIDARG;
    }
    // The default view uses mip 0, so only a given description needs this check.
    if (range.mip >= t.MipLevels) return E_INVALIDARG;
  }
  // A null out-pointer means the arguments were only checked.
  if (!view) return S_FALSE;
  *view = new RenderTargetView(texture, d, range);
  return S_OK;
}

// Allows only a single-slice BGRA texture bound as a shader resource. The default view covers
// every mip.
HRESULT Device::CreateShaderResourceView(ID3D11Resource* resource, const D3D11_SHADER_RESOURCE_VIEW_DESC* desc,
                                         ID3D11ShaderResourceView** view) {
  if (view) *view = nullptr;
  if (HRESULT hr; intercepted(Call::CreateShaderResourceView, &hr)) return hr;
  Texture* texture = as_texture(resource);
  if (!texture || texture->device() != this) return E_INVALIDARG;
  const D3D11_TEXTURE2D_DESC& t = texture->desc();
  // NV12 would need a view per plane, which nothing here samples.
  if (!(t.BindFlags & D3D11_BIND_SHADER_RESOURCE) || t.Format != DXGI_FORMAT_B8G8R8A8_UNORM || t.ArraySize != 1) {
    return E_INVALIDARG;
  }
  D3D11_SHADER_RESOURCE_VIEW_DESC d{};
  d.Format = t.Format;
  d.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
  d.Texture2D = {0, t.MipLevels};
  if (desc) {
    if ((desc->Format != DXGI_FORMAT_UNKNOWN && desc->Format != t.Format) ||
        desc->ViewDimension != D3D11_SRV_DIMENSION_TEXTURE2D || desc->Texture2D.MostDetailedMip >= t.MipLevels) {
      return E_INVALIDARG;
    }
    const uint32_t left = t.MipLevels - desc->Texture2D.MostDetailedMip;
    // A MipLevels of all ones means every remaining mip. For example, 5 levels from mip 2 leave 3:
    // all ones gives 3, and 4 is refused.
    const uint32_t mips = desc->Texture2D.MipLevels == 0xFFFFFFFF ? left : desc->Texture2D.MipLevels;
    if (mips == 0 || mips > left) return E_INVALIDARG;
    d.Texture2D = {desc->Texture2D.MostDetailedMip, mips};
  }
  if (!view) return S_FALSE;
  *view = new ShaderResourceView(texture, d);
  return S_OK;
}

// Access must be a nonzero mix of READ and WRITE only. Without WRITE the texture is read-only, so
// render target and output views of it fail with access denied and decoder_surface refuses it.
HRESULT Device::OpenSharedResourceByName(const char16_t* name, DWORD access, ID3D11Texture2D** texture) {
  if (texture) *texture = nullptr;
  if (HRESULT hr; intercepted(Call::OpenSharedResourceByName, &hr)) return hr;
  if (!name || !texture) return E_INVALIDARG;
  if (access == 0 || (access & ~(DXGI_SHARED_RESOURCE_READ | DXGI_SHARED_RESOURCE_WRITE)) != 0) return E_INVALIDARG;
  const std::string shm = stand_in::shm_name(name);
  // An empty mapped name is refused before anything is opened.
  if (shm.empty()) return E_INVALIDARG;
  const bool writable = (access & DXGI_SHARED_RESOURCE_WRITE) != 0;
  std::unique_ptr<SharedSurface> surface;
  if (HRESULT hr = SharedSurface::open(shm, writable, &surface); failed(hr)) return hr;
  D3D11_TEXTURE2D_DESC d = surface->desc();
  // The description comes from the surface itself and must pass the same check as a new texture.
  // It must also carry nonzero MiscFlags, as shared textures made by CreateTexture2D do.
  if (failed(check_desc(&d)) || d.MiscFlags == 0) return E_INVALIDARG;
  size_t total = 0;
  std::vector<Subresource> layout = layout_of(d, &total);
  // The surface's memory must hold the whole layout computed from its description.
  if (total > surface->data_bytes()) return E_INVALIDARG;
  base::MutexLock lock(mutex);
  *texture = new Texture(this, d, std::move(layout), nullptr, std::move(surface), !writable);
  return S_OK;
}

HRESULT Device::CreateVideoProcessorEnumerator(const D3D11_VIDEO_PROCESSOR_CONTENT_DESC* desc,
                                               ID3D11VideoProcessorEnumerator** enumerator) {
  if (enumerator) *enumerator = nullptr;
  if (HRESULT hr; intercepted(Call::CreateVideoProcessorEnumerator, &hr)) return hr;
  // Unlike texture and view creation, a null out-pointer here is an error, not a validation-only
  // call.
  if (!desc || !enumerator) return E_INVALIDARG;
  // Only progressive input with nonzero input and output sizes is accepted.
  if (desc->InputFrameFormat != D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE || desc->InputWidth == 0 ||
      desc->InputHeight == 0 || desc->OutputWidth == 0 || desc->OutputHeight == 0) {
    return E_INVALIDARG;
  }
  *enumerator = new Enumerator(interface(), *desc);
  return S_OK;
}

HRESULT Device::CreateVideoProcessor(ID3D11VideoProcessorEnumerator* enumerator, uint32_t rate_conversion_index,
                                     ID3D11VideoProcessor** processor) {
  if (processor) *processor = nullptr;
  if (HRESULT hr; intercepted(Call::CreateVideoProcessor, &hr)) return hr;
  auto* e = as<Enumerator>(enumerator);
  // Only rate conversion index 0 is accepted. The processor copies the enumerator's description
  // and holds its own reference to the device.
  if (!e || !processor || rate_conversion_index != 0) return E_INVALIDARG;
  *processor = new Processor(interface(), e->desc);
  return S_OK;
}

HRESULT Device::CreateVideoProcessorInputView(ID3D11Resource* resource, ID3D11VideoProcessorEnumerator* enumerator,
                                              const D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC* desc,
                                              ID3D11VideoProcessorInputView** view) {
  if (view) *view = nullptr;
  if (HRESULT hr; intercepted(Call::CreateVideoProcessorInputView, &hr)) return hr;
  Texture* texture = as_texture(resource);
  if (!texture || texture->device() != this || !as<Enumerator>(enumerator) || !desc || !view) return E_INVALIDARG;
  const D3D11_TEXTURE2D_DESC& t = texture->desc();
  // Requires a zero FourCC, the 2D dimension and a mip and slice inside the texture. Staging
  // textures are refused; no format check is made here.
  if (desc->FourCC != 0 || desc->ViewDimension != D3D11_VPIV_DIMENSION_TEXTURE2D ||
      desc->Texture2D.MipSlice >= t.MipLevels || desc->Texture2D.ArraySlice >= t.ArraySize ||
      t.Usage == D3D11_USAGE_STAGING) {
    return E_INVALIDARG;
  }
  *view = new InputView(texture, *desc);
  return S_OK;
}

HRESULT Device::CreateVideoProcessorOutputView(ID3D11Resource* resource, ID3D11VideoProcessorEnumerator* enumerator,
                                               const D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC* desc,
                                               ID3D11VideoProcessorOutputView** view) {
  if (view) *view = nullptr;
  if (HRESULT hr; intercepted(Call::CreateVideoProcessorOutputView, &hr)) return hr;
  Texture* texture = as_texture(resource);
  if (!texture || texture->device() != this || !as<Enumerator>(enumerator) || !desc || !view) return E_INVALIDARG;
  const D3D11_TEXTURE2D_DESC& t = texture->desc();
  // The output must be a single-slice BGRA render target, with its mip inside the texture, and it
  // is refused when read-only.
  if (t.Format != DXGI_FORMAT_B8G8R8A8_UNORM || !(t.BindFlags & D3D11_BIND_RENDER_TARGET) ||
      desc->ViewDimension != D3D11_VPOV_DIMENSION_TEXTURE2D || desc->Texture2D.MipSlice >= t.MipLevels ||
      t.ArraySize != 1) {
    return E_INVALIDARG;
  }
  if (texture->read_only()) return E_ACCESSDENIED;
  *view = new OutputView(texture, *desc);
  return S_OK;
}

// These let code that sees Device only as an incomplete type count references, reach its interface
// and take its mutex.
void retain(Device* device) { device->AddRef(); }
void release(Device* device) { device->Release(); }
ID3D11Device* device_interface(Device* device) { return device->interface(); }
base::Mutex& device_mutex(Device* device) { return device->mutex; }

}  // namespace d3d11::detail

namespace d3d11 {

// Builds one device with its immediate context. The adapter must be null, the driver type known
// and the SDK version exact, and a software module is accepted only with the SOFTWARE driver type.
HRESULT D3D11CreateDevice(IDXGIAdapter* adapter, D3D_DRIVER_TYPE driver_type, void* software, uint32_t,
                          const D3D_FEATURE_LEVEL* feature_levels, uint32_t feature_level_count, uint32_t sdk_version,
                          ID3D11Device** device, D3D_FEATURE_LEVEL* feature_level, ID3D11DeviceContext** context) {
  if (device) *device = nullptr;
  if (context) *context = nullptr;
  if (HRESULT hr; detail::intercepted(stand_in::Call::D3D11CreateDevice, &hr)) return hr;
  if (adapter || driver_type == D3D_DRIVER_TYPE_UNKNOWN || sdk_version != D3D11_SDK_VERSION) return E_INVALIDARG;
  if (software && driver_type != D3D_DRIVER_TYPE_SOFTWARE) return E_INVALIDARG;
  D3D_FEATURE_LEVEL achieved = D3D_FEATURE_LEVEL_11_1;
  // The first 11_1 or 11_0 entry in list order wins. For example, {10_1, 11_0, 11_1} gives 11_0.
  // With no list the level is 11_1, and a list holding neither level is refused.
  if (feature_levels) {
    if (feature_level_count == 0) return E_INVALIDARG;
    bool found = false;
    for (uint32_t i = 0; i < feature_level_count && !found; ++i) {
      if (feature_levels[i] == D3D_FEATURE_LEVEL_11_1 || feature_levels[i] == D3D_FEATURE_LEVEL_11_0) {
        achieved = feature_levels[i];
        found = true;
      }
    }
    if (!found) return E_INVALIDARG;
  }
  if (feature_level) *feature_level = achieved;
  // With neither output asked for, only the feature level is reported and no device is made.
  if (!device && !context) return S_FALSE;
  auto* made = new detail::Device();
  if (context) {
    // The context adds its own reference to the device it shares a count with.
    made->GetImmediateContext(context);
  }
  if (device) {
    *device = made->interface();
  } else {
    // When only the context is wanted, the creation reference is dropped; the context's reference
    // keeps the device alive.
    made->Release();
  }
  return S_OK;
}

}  // namespace d3d11

namespace d3d11::stand_in {

// Hands out the memory of a writable DEFAULT texture bound for decoding. It neither takes the
// device mutex nor sets the mapped flag, so Map does not see this access.
HRESULT decoder_surface(ID3D11Texture2D* texture, uint32_t subresource, D3D11_MAPPED_SUBRESOURCE* surface) {
  if (surface) *surface = {};
  detail::Texture* t = detail::as_texture(texture);
  if (!t || !surface || subresource >= t->subresource_count()) return E_INVALIDARG;
  if (t->desc().Usage != D3D11_USAGE_DEFAULT || !(t->desc().BindFlags & D3D11_BIND_DECODER) || t->read_only()) {
    return E_INVALIDARG;
  }
  // The pointer, pitch and size match what Map gives for the same subresource.
  const detail::Subresource& s = t->sub(subresource);
  surface->pData = t->memory() + s.offset;
  surface->RowPitch = s.pitch;
  surface->DepthPitch = static_cast<uint32_t>(s.bytes);
  return S_OK;
}

// The release callback runs on every failure path, and on success it moves into the texture.
// Either way the caller's picture is given back exactly once.
HRESULT wrap_decoded_picture(ID3D11Device* device, const PlanarPicture& picture, std::function<void()> release,
                             ID3D11Texture2D** texture) {
  if (texture) *texture = nullptr;
  auto* owner = device ? dynamic_cast<detail::Device*>(device) : nullptr;
  // Even sizes are required because the chroma planes are half-size. For example, 1920 x 1080
  // needs a y_pitch of at least 1920 and a chroma_pitch of at least 960.
  const bool valid = owner && texture && picture.y && picture.u && picture.v && picture.width > 0 &&
                     picture.height > 0 && picture.width % 2 == 0 && picture.height % 2 == 0 &&
                     picture.y_pitch >= picture.width && picture.chroma_pitch >= picture.width / 2;
  if (!valid) {
    if (release) release();
    return E_INVALIDARG;
  }
  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = picture.width;
  desc.Height = picture.height;
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = DXGI_FORMAT_NV12;
  desc.SampleDesc = {1, 0};
  desc.Usage = D3D11_USAGE_DEFAULT;
  desc.BindFlags = D3D11_BIND_DECODER;
  detail::Subresource luma;
  luma.width = picture.width;
  luma.height = picture.height;
  luma.pitch = picture.y_pitch;
  // The one subresource covers only the luma rows; the chroma lives in the separate planes passed
  // next.
  luma.bytes = static_cast<size_t>(picture.y_pitch) * picture.height;
  const detail::PlanarChroma chroma{picture.u, picture.v, picture.chroma_pitch};
  base::MutexLock lock(owner->mutex);
  *texture = new detail::Texture(owner, desc, {luma}, picture.y, chroma, std::move(release));
  return S_OK;
}

// Wraps caller memory as a single-mip BGRA texture usable as a shader resource and as a render
// target. row_pitch may exceed one row's bytes, which is why CopyResource compares pitches. As
// with decoded pictures, release runs on failure or moves into the texture.
HRESULT wrap_memory(ID3D11Device* device, uint32_t width, uint32_t height, uint8_t* memory, uint32_t row_pitch,
                    std::function<void()> release, ID3D11Texture2D** texture) {
  if (texture) *texture = nullptr;
  auto* owner = device ? dynamic_cast<detail::Device*>(device) : nullptr;
  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = width;
  desc.Height = height;
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  desc.SampleDesc = {1, 0};
  desc.Usage = D3D11_USAGE_DEFAULT;
  desc.BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;
  // The description goes through the same check as created textures. The pitch must hold at least
  // one full row of width texels.
  const bool valid = owner && texture && memory && succeeded(detail::check_desc(&desc)) &&
                     row_pitch >= detail::bytes_per_pixel_row(desc.Format, width);
  if (!valid) {
    if (release) release();
    return E_INVALIDARG;
  }
  detail::Subresource whole;
  whole.width = width;
  whole.height = height;
  whole.pitch = row_pitch;
  whole.bytes = static_cast<size_t>(row_pitch) * height;
  base::MutexLock lock(owner->mutex);
  *texture = new detail::Texture(owner, desc, {whole}, memory, std::move(release));
  return S_OK;
}

// Reads the most detailed mip of the view without taking the device mutex. A texture that refuses
// reads gives DXGI_ERROR_INVALID_CALL and leaves texels zeroed.
HRESULT sampled_texels(ID3D11ShaderResourceView* view, Texels* texels) {
  if (texels) *texels = {};
  auto* srv = detail::as<detail::ShaderResourceView>(view);
  if (!srv || !texels) return E_INVALIDARG;
  detail::Texture& texture = *srv->target;
  if (!texture.allows("draw", false)) return DXGI_ERROR_INVALID_CALL;
  // The view's texture has a single slice, so the mip index is also the subresource index.
  const detail::Subresource& s = texture.sub(srv->desc_.Texture2D.MostDetailedMip);
  *texels = {texture.memory() + s.offset, s.pitch, s.width, s.height};
  return S_OK;
}

}  // namespace d3d11::stand_in
