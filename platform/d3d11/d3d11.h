// Direct3D 11 and DXGI as this system uses them, on a CPU device.
//
// The declarations follow the shape of the platform's interfaces (reference-counted
// interfaces, HRESULT results, description structs), so the system's own Direct3D code is
// written once. Behind them sits a CPU implementation:
//   - textures of B8G8R8A8_UNORM or NV12, with mip levels and array slices, kept in memory;
//   - render-target clears and `ClearView` rectangle fills, copies, `UpdateSubresource`,
//     staging textures mapped with a row pitch wider than the row;
//   - the video processor: NV12 (BT.709 or BT.601, full or studio range) or BGRA in, BGRA
//     out, source and destination rectangles, bilinear stretch, mirror;
//   - named shared textures in POSIX shared memory (mode 0600), guarded by a process-shared
//     robust mutex that answers `AcquireSync` like a keyed mutex: 0, WAIT_TIMEOUT (0x102),
//     or WAIT_ABANDONED (0x80) when the holder died holding it.
//
// As on the platform, commands that touch a keyed-mutex texture whose mutex this process has
// not acquired are dropped (with one diagnostic line each), so a missing acquire shows up as
// a missing picture rather than as a race.
//
// Threads: a device and its immediate context may be used from any thread; every call on a
// device's objects is serialised by the device (as with multithread protection on). The
// keyed mutex is owned by the thread that acquired it, which must also release it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/com/com.h"

#if defined(_WIN32)
#include "platform/d3d11/windows/d3d11.h"
#else
namespace d3d11 {

// ---------------------------------------------------------------------------------------
// Result codes (the general ones are COM's)

using com::BOOL;
using com::DWORD;
using com::FALSE;
using com::GUID;
using com::HRESULT;
using com::IID;
using com::REFIID;
using com::TRUE;
using LPCWSTR = const com::WCHAR*;

using com::E_ACCESSDENIED;
using com::E_FAIL;
using com::E_HANDLE;
using com::E_INVALIDARG;
using com::E_NOINTERFACE;
using com::E_NOTIMPL;
using com::E_OUTOFMEMORY;
using com::E_POINTER;
using com::failed;
using com::S_FALSE;
using com::S_OK;
using com::succeeded;

// ERROR_FILE_NOT_FOUND as an HRESULT: no shared texture carries the name.
inline constexpr HRESULT E_NOT_FOUND = static_cast<HRESULT>(0x80070002);
inline constexpr HRESULT DXGI_ERROR_INVALID_CALL = static_cast<HRESULT>(0x887A0001);
inline constexpr HRESULT DXGI_ERROR_NOT_FOUND = static_cast<HRESULT>(0x887A0002);
inline constexpr HRESULT DXGI_ERROR_UNSUPPORTED = static_cast<HRESULT>(0x887A0004);
inline constexpr HRESULT DXGI_ERROR_DEVICE_REMOVED = static_cast<HRESULT>(0x887A0005);
inline constexpr HRESULT DXGI_ERROR_WAS_STILL_DRAWING = static_cast<HRESULT>(0x887A000A);
inline constexpr HRESULT DXGI_ERROR_ACCESS_DENIED = static_cast<HRESULT>(0x887A002B);
inline constexpr HRESULT DXGI_ERROR_NAME_ALREADY_EXISTS = static_cast<HRESULT>(0x887A002C);

// Results of `IDXGIKeyedMutex::AcquireSync` besides S_OK (these are not failures by sign).
inline constexpr HRESULT WAIT_ABANDONED = static_cast<HRESULT>(0x80);
inline constexpr HRESULT WAIT_TIMEOUT = static_cast<HRESULT>(0x102);
inline constexpr uint32_t INFINITE = 0xFFFFFFFF;

// ---------------------------------------------------------------------------------------
// Interfaces and reference counting

// The identifiers of the interfaces a `QueryInterface` can ask for.
struct Iid {
  static constexpr GUID IUnknown = com::IID_IUnknown;
  static constexpr GUID ID3D11Device{0xDB6F6DDB, 0xAC77, 0x4E88, {0x82, 0x53, 0x81, 0x9D, 0xF9, 0xBB, 0xF1, 0x40}};
  static constexpr GUID ID3D11Device1{0xA04BFB29, 0x08EF, 0x43D6, {0xA4, 0x9C, 0xA9, 0xBD, 0xBD, 0xCB, 0xE6, 0x86}};
  static constexpr GUID ID3D11DeviceContext{0xC0BFA96C, 0xE089, 0x44FB, {0x8E, 0xAF, 0x26, 0xF8, 0x79, 0x61, 0x90, 0xDA}};
  static constexpr GUID ID3D11DeviceContext1{0xBB2C6FAA, 0xB5FB, 0x4082, {0x8E, 0x6B, 0x38, 0x8B, 0x8C, 0xFA, 0x90, 0xE1}};
  static constexpr GUID ID3D10Multithread{0x9B7E4E00, 0x342C, 0x4106, {0xA1, 0x9F, 0x4F, 0x27, 0x04, 0xF6, 0x89, 0xF0}};
  static constexpr GUID ID3D11Resource{0xDC8E63F3, 0xD12B, 0x4952, {0xB4, 0x7B, 0x5E, 0x45, 0x02, 0x6A, 0x86, 0x2D}};
  static constexpr GUID ID3D11Texture2D{0x6F15AAF2, 0xD208, 0x4E89, {0x9A, 0xB4, 0x48, 0x95, 0x35, 0xD3, 0x4F, 0x9C}};
  static constexpr GUID IDXGIResource1{0x30961379, 0x4609, 0x4A41, {0x99, 0x8E, 0x54, 0xFE, 0x56, 0x7E, 0xE0, 0xC1}};
  static constexpr GUID IDXGIKeyedMutex{0x9D8E1289, 0xD7B3, 0x465F, {0x81, 0x26, 0x25, 0x0E, 0x34, 0x9A, 0xF8, 0x5D}};
  static constexpr GUID ID3D11View{0x839D1216, 0xBB2E, 0x412B, {0xB7, 0xF4, 0xA9, 0xDB, 0xEB, 0xE0, 0x8E, 0xD1}};
  static constexpr GUID ID3D11RenderTargetView{0xDFDBA067, 0x0B8D, 0x4865, {0x87, 0x5B, 0xD7, 0xB4, 0x51, 0x6C, 0xC1, 0x64}};
  static constexpr GUID ID3D11ShaderResourceView{0xB0E06FE0, 0x8192, 0x4E1A, {0xB1, 0xCA, 0x36, 0xD7, 0x41, 0x47, 0x10, 0xB2}};
  static constexpr GUID ID3D11VideoDevice{0x10EC4D5B, 0x975A, 0x4689, {0xB9, 0xE4, 0xD0, 0xAA, 0xC3, 0x0F, 0xE3, 0x33}};
  static constexpr GUID ID3D11VideoContext{0x61F21C45, 0x3C0E, 0x4A74, {0x9C, 0xEA, 0x67, 0x10, 0x0D, 0x9A, 0xD5, 0xE4}};
  static constexpr GUID ID3D11VideoContext1{0xA7F026DA, 0xA5F8, 0x4487, {0xA5, 0x64, 0x15, 0xE3, 0x43, 0x57, 0x65, 0x1E}};
  static constexpr GUID ID3D11VideoProcessorEnumerator{0x31627037, 0x53AB, 0x4200, {0x90, 0x61, 0x05, 0xFA, 0xA9, 0xAB, 0x45, 0xF9}};
  static constexpr GUID ID3D11VideoProcessor{0x1D7B0652, 0x185F, 0x41C6, {0x85, 0xCE, 0x0C, 0x5B, 0xE3, 0xD4, 0xAE, 0x6C}};
  static constexpr GUID ID3D11VideoProcessorInputView{0x11EC5A5F, 0x51DC, 0x4945, {0xAB, 0x34, 0x6E, 0x8C, 0x21, 0x30, 0x0E, 0xA5}};
  static constexpr GUID ID3D11VideoProcessorOutputView{0xA048285E, 0x25A9, 0x4527, {0xBD, 0x93, 0xD6, 0x8B, 0x68, 0xC4, 0x42, 0x54}};
};

using com::IUnknown;
using com::ComPtr;

// ---------------------------------------------------------------------------------------
// Descriptions

enum DXGI_FORMAT : uint32_t {
  DXGI_FORMAT_UNKNOWN = 0,
  DXGI_FORMAT_B8G8R8A8_UNORM = 87,
  DXGI_FORMAT_NV12 = 103,
};

enum D3D11_USAGE : uint32_t {
  D3D11_USAGE_DEFAULT = 0,
  D3D11_USAGE_IMMUTABLE = 1,
  D3D11_USAGE_DYNAMIC = 2,
  D3D11_USAGE_STAGING = 3,
};

enum D3D11_BIND_FLAG : uint32_t {
  D3D11_BIND_SHADER_RESOURCE = 0x8,
  D3D11_BIND_RENDER_TARGET = 0x20,
  D3D11_BIND_UNORDERED_ACCESS = 0x80,
  D3D11_BIND_DECODER = 0x200,
  D3D11_BIND_VIDEO_ENCODER = 0x400,
};

enum D3D11_CPU_ACCESS_FLAG : uint32_t {
  D3D11_CPU_ACCESS_WRITE = 0x10000,
  D3D11_CPU_ACCESS_READ = 0x20000,
};

enum D3D11_RESOURCE_MISC_FLAG : uint32_t {
  D3D11_RESOURCE_MISC_SHARED = 0x2,
  D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX = 0x100,
  D3D11_RESOURCE_MISC_SHARED_NTHANDLE = 0x800,
};

struct DXGI_SAMPLE_DESC {
  uint32_t Count;
  uint32_t Quality;
};

struct D3D11_TEXTURE2D_DESC {
  uint32_t Width;
  uint32_t Height;
  uint32_t MipLevels;  // 0: the whole chain down to 1 x 1
  uint32_t ArraySize;
  DXGI_FORMAT Format;
  DXGI_SAMPLE_DESC SampleDesc;
  D3D11_USAGE Usage;
  uint32_t BindFlags;
  uint32_t CPUAccessFlags;
  uint32_t MiscFlags;
};

// Initial data of one subresource. For NV12 the chroma rows follow the luma rows at
// `pSysMem + SysMemPitch * Height`, with the same pitch.
struct D3D11_SUBRESOURCE_DATA {
  const void* pSysMem;
  uint32_t SysMemPitch;
  uint32_t SysMemSlicePitch;
};

enum D3D11_MAP : uint32_t {
  D3D11_MAP_READ = 1,
  D3D11_MAP_WRITE = 2,
  D3D11_MAP_READ_WRITE = 3,
  D3D11_MAP_WRITE_DISCARD = 4,
  D3D11_MAP_WRITE_NO_OVERWRITE = 5,
};

// A mapped subresource. `RowPitch` is always wider than a row of the subresource, as it
// often is on real hardware; code that reads rows must step by it. For NV12 the chroma
// plane starts at `pData + RowPitch * Height`.
struct D3D11_MAPPED_SUBRESOURCE {
  void* pData;
  uint32_t RowPitch;
  uint32_t DepthPitch;
};

struct D3D11_BOX {
  uint32_t left;
  uint32_t top;
  uint32_t front;
  uint32_t right;
  uint32_t bottom;
  uint32_t back;
};

struct RECT {
  int32_t left;
  int32_t top;
  int32_t right;
  int32_t bottom;
};
using D3D11_RECT = RECT;

// Subresource index of a mip level in an array slice.
constexpr uint32_t D3D11CalcSubresource(uint32_t mip_slice, uint32_t array_slice, uint32_t mip_levels) {
  return mip_slice + array_slice * mip_levels;
}

enum D3D11_RTV_DIMENSION : uint32_t {
  D3D11_RTV_DIMENSION_UNKNOWN = 0,
  D3D11_RTV_DIMENSION_TEXTURE2D = 4,
  D3D11_RTV_DIMENSION_TEXTURE2DARRAY = 5,
};

struct D3D11_TEX2D_RTV {
  uint32_t MipSlice;
};
struct D3D11_TEX2D_ARRAY_RTV {
  uint32_t MipSlice;
  uint32_t FirstArraySlice;
  uint32_t ArraySize;
};
struct D3D11_RENDER_TARGET_VIEW_DESC {
  DXGI_FORMAT Format;
  D3D11_RTV_DIMENSION ViewDimension;
  D3D11_TEX2D_RTV Texture2D;
  D3D11_TEX2D_ARRAY_RTV Texture2DArray;
};

enum D3D11_SRV_DIMENSION : uint32_t {
  D3D11_SRV_DIMENSION_UNKNOWN = 0,
  D3D11_SRV_DIMENSION_TEXTURE2D = 4,
};

// Mip levels `MostDetailedMip` to `MostDetailedMip + MipLevels - 1` (MipLevels 0xFFFFFFFF:
// all the rest).
struct D3D11_TEX2D_SRV {
  uint32_t MostDetailedMip;
  uint32_t MipLevels;
};
struct D3D11_SHADER_RESOURCE_VIEW_DESC {
  DXGI_FORMAT Format;
  D3D11_SRV_DIMENSION ViewDimension;
  D3D11_TEX2D_SRV Texture2D;
};

// ---------------------------------------------------------------------------------------
// Resources and views

class ID3D11Device;

class ID3D11DeviceChild : public IUnknown {
 public:
  // The device that made this object, with a new reference.
  virtual void GetDevice(ID3D11Device** device) = 0;

 protected:
  ~ID3D11DeviceChild() = default;
};

class ID3D11Resource : public ID3D11DeviceChild {
 public:
  static constexpr const IID& kIid = Iid::ID3D11Resource;
  using BaseInterface = ID3D11DeviceChild;

 protected:
  ~ID3D11Resource() = default;
};

class ID3D11Texture2D : public ID3D11Resource {
 public:
  static constexpr const IID& kIid = Iid::ID3D11Texture2D;
  using BaseInterface = ID3D11Resource;
  virtual void GetDesc(D3D11_TEXTURE2D_DESC* desc) = 0;

 protected:
  ~ID3D11Texture2D() = default;
};

class ID3D11View : public ID3D11DeviceChild {
 public:
  static constexpr const IID& kIid = Iid::ID3D11View;
  using BaseInterface = ID3D11DeviceChild;
  // The viewed resource, with a new reference.
  virtual void GetResource(ID3D11Resource** resource) = 0;

 protected:
  ~ID3D11View() = default;
};

class ID3D11RenderTargetView : public ID3D11View {
 public:
  static constexpr const IID& kIid = Iid::ID3D11RenderTargetView;
  using BaseInterface = ID3D11View;
  virtual void GetDesc(D3D11_RENDER_TARGET_VIEW_DESC* desc) = 0;

 protected:
  ~ID3D11RenderTargetView() = default;
};

// A texture as shaders sample it. The CPU device has no shaders; `stand_in::sampled_texels`
// gives what a draw through the view would read.
class ID3D11ShaderResourceView : public ID3D11View {
 public:
  static constexpr const IID& kIid = Iid::ID3D11ShaderResourceView;
  using BaseInterface = ID3D11View;
  virtual void GetDesc(D3D11_SHADER_RESOURCE_VIEW_DESC* desc) = 0;

 protected:
  ~ID3D11ShaderResourceView() = default;
};

// ---------------------------------------------------------------------------------------
// Sharing

using HANDLE = struct SharedHandleRecord*;
using PSECURITY_DESCRIPTOR = void*;

struct SECURITY_ATTRIBUTES {
  uint32_t nLength;
  PSECURITY_DESCRIPTOR lpSecurityDescriptor;
  BOOL bInheritHandle;
};

inline constexpr DWORD DXGI_SHARED_RESOURCE_READ = 0x80000000;
inline constexpr DWORD DXGI_SHARED_RESOURCE_WRITE = 0x1;
inline constexpr DWORD SDDL_REVISION_1 = 1;

// Closes a handle from `CreateSharedHandle`. As on the platform, the name lasts while the
// handle or any texture opened by name (in any process) lives; the last of them to go removes
// it, and textures still held stay usable. False (and `GetLastError` set) for a null or
// closed handle.
BOOL CloseHandle(HANDLE handle);

// Parses an SDDL string into a descriptor that `LocalFree` frees. The stand-in checks the
// form "D:[P](ace)(ace)..." with aces "(A;;rights;;;trustee)"; on Linux a shared texture is
// always created owner-only (mode 0600), so only the owner's rights take effect. On failure
// returns FALSE and sets the last error (ERROR_INVALID_PARAMETER, 87).
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR sddl, DWORD revision,
                                                          PSECURITY_DESCRIPTOR* descriptor,
                                                          uint32_t* size);
void* LocalFree(void* memory);
// The calling thread's last Win32 error code of the calls above.
DWORD GetLastError();

class IDXGIResource1 : public IUnknown {
 public:
  static constexpr const IID& kIid = Iid::IDXGIResource1;
  // Publishes the texture under `name` (UTF-16, "Global\..." or "Local\..." or a bare name).
  // Only textures made with SHARED_NTHANDLE can be shared this way, and a name can carry one
  // live texture at a time (DXGI_ERROR_NAME_ALREADY_EXISTS); a name left behind by a process
  // that died is taken over.
  virtual HRESULT CreateSharedHandle(const SECURITY_ATTRIBUTES* attributes, DWORD access,
                                     const char16_t* name, HANDLE* handle) = 0;

 protected:
  ~IDXGIResource1() = default;
};

// The lock of a texture made with SHARED_KEYEDMUTEX. The stand-in supports key 0 only
// (E_INVALIDARG for others), which is all this system uses.
class IDXGIKeyedMutex : public IUnknown {
 public:
  static constexpr const IID& kIid = Iid::IDXGIKeyedMutex;
  // S_OK when held; WAIT_TIMEOUT when `milliseconds` ran out; WAIT_ABANDONED when the
  // holder died holding it (the lock is then free again but not held by the caller);
  // DXGI_ERROR_INVALID_CALL when this texture already holds it.
  virtual HRESULT AcquireSync(uint64_t key, DWORD milliseconds) = 0;
  // DXGI_ERROR_INVALID_CALL when not held.
  virtual HRESULT ReleaseSync(uint64_t key) = 0;

 protected:
  ~IDXGIKeyedMutex() = default;
};

// ---------------------------------------------------------------------------------------
// Video processor

enum D3D11_VIDEO_FRAME_FORMAT : uint32_t {
  D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE = 0,
};

enum D3D11_VIDEO_USAGE : uint32_t {
  D3D11_VIDEO_USAGE_PLAYBACK_NORMAL = 0,
  D3D11_VIDEO_USAGE_OPTIMAL_SPEED = 1,
  D3D11_VIDEO_USAGE_OPTIMAL_QUALITY = 2,
};

struct DXGI_RATIONAL {
  uint32_t Numerator;
  uint32_t Denominator;
};

struct D3D11_VIDEO_PROCESSOR_CONTENT_DESC {
  D3D11_VIDEO_FRAME_FORMAT InputFrameFormat;
  DXGI_RATIONAL InputFrameRate;
  uint32_t InputWidth;
  uint32_t InputHeight;
  DXGI_RATIONAL OutputFrameRate;
  uint32_t OutputWidth;
  uint32_t OutputHeight;
  D3D11_VIDEO_USAGE Usage;
};

enum D3D11_VIDEO_PROCESSOR_NOMINAL_RANGE : uint32_t {
  D3D11_VIDEO_PROCESSOR_NOMINAL_RANGE_UNDEFINED = 0,
  D3D11_VIDEO_PROCESSOR_NOMINAL_RANGE_16_235 = 1,
  D3D11_VIDEO_PROCESSOR_NOMINAL_RANGE_0_255 = 2,
};

// Bit fields in one 32-bit word: Usage (bit 0), RGB_Range (bit 1, 0 full 0-255, 1 studio
// 16-235), YCbCr_Matrix (bit 2, 0 BT.601, 1 BT.709), YCbCr_xvYCC (bit 3), Nominal_Range
// (bits 4-5, for YCbCr input).
struct D3D11_VIDEO_PROCESSOR_COLOR_SPACE {
  uint32_t Usage : 1;
  uint32_t RGB_Range : 1;
  uint32_t YCbCr_Matrix : 1;
  uint32_t YCbCr_xvYCC : 1;
  uint32_t Nominal_Range : 2;
  uint32_t Reserved : 26;
};
// The word value of a colour space (0x24 for BT.709 full range, 0x10 for 16-235).
uint32_t color_space_bits(const D3D11_VIDEO_PROCESSOR_COLOR_SPACE& space);

enum D3D11_VPIV_DIMENSION : uint32_t {
  D3D11_VPIV_DIMENSION_UNKNOWN = 0,
  D3D11_VPIV_DIMENSION_TEXTURE2D = 1,
};
struct D3D11_TEX2D_VPIV {
  uint32_t MipSlice;
  uint32_t ArraySlice;
};
struct D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC {
  uint32_t FourCC;
  D3D11_VPIV_DIMENSION ViewDimension;
  D3D11_TEX2D_VPIV Texture2D;
};

enum D3D11_VPOV_DIMENSION : uint32_t {
  D3D11_VPOV_DIMENSION_UNKNOWN = 0,
  D3D11_VPOV_DIMENSION_TEXTURE2D = 1,
  D3D11_VPOV_DIMENSION_TEXTURE2DARRAY = 2,
};
struct D3D11_TEX2D_VPOV {
  uint32_t MipSlice;
};
struct D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC {
  D3D11_VPOV_DIMENSION ViewDimension;
  D3D11_TEX2D_VPOV Texture2D;
};

class ID3D11VideoProcessorEnumerator : public ID3D11DeviceChild {
 public:
  static constexpr const IID& kIid = Iid::ID3D11VideoProcessorEnumerator;
  using BaseInterface = ID3D11DeviceChild;
  virtual HRESULT GetVideoProcessorContentDesc(D3D11_VIDEO_PROCESSOR_CONTENT_DESC* desc) = 0;

 protected:
  ~ID3D11VideoProcessorEnumerator() = default;
};

class ID3D11VideoProcessor : public ID3D11DeviceChild {
 public:
  static constexpr const IID& kIid = Iid::ID3D11VideoProcessor;
  using BaseInterface = ID3D11DeviceChild;

 protected:
  ~ID3D11VideoProcessor() = default;
};

class ID3D11VideoProcessorInputView : public ID3D11View {
 public:
  static constexpr const IID& kIid = Iid::ID3D11VideoProcessorInputView;
  using BaseInterface = ID3D11View;
  virtual void GetDesc(D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC* desc) = 0;

 protected:
  ~ID3D11VideoProcessorInputView() = default;
};

class ID3D11VideoProcessorOutputView : public ID3D11View {
 public:
  static constexpr const IID& kIid = Iid::ID3D11VideoProcessorOutputView;
  using BaseInterface = ID3D11View;
  virtual void GetDesc(D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC* desc) = 0;

 protected:
  ~ID3D11VideoProcessorOutputView() = default;
};

struct D3D11_VIDEO_PROCESSOR_STREAM {
  BOOL Enable;
  uint32_t OutputIndex;
  uint32_t InputFrameOrField;
  uint32_t PastFrames;
  uint32_t FutureFrames;
  ID3D11VideoProcessorInputView** ppPastSurfaces;
  ID3D11VideoProcessorInputView* pInputSurface;
  ID3D11VideoProcessorInputView** ppFutureSurfaces;
  ID3D11VideoProcessorInputView** ppPastSurfacesRight;
  ID3D11VideoProcessorInputView* pInputSurfaceRight;
  ID3D11VideoProcessorInputView** ppFutureSurfacesRight;
};

// The video side of a device (queried from `ID3D11Device`).
class ID3D11VideoDevice : public IUnknown {
 public:
  static constexpr const IID& kIid = Iid::ID3D11VideoDevice;
  virtual HRESULT CreateVideoProcessorEnumerator(const D3D11_VIDEO_PROCESSOR_CONTENT_DESC* desc,
                                                 ID3D11VideoProcessorEnumerator** enumerator) = 0;
  virtual HRESULT CreateVideoProcessor(ID3D11VideoProcessorEnumerator* enumerator,
                                       uint32_t rate_conversion_index,
                                       ID3D11VideoProcessor** processor) = 0;
  // Input views accept NV12 and B8G8R8A8 textures, any mip level and array slice.
  virtual HRESULT CreateVideoProcessorInputView(ID3D11Resource* resource,
                                                ID3D11VideoProcessorEnumerator* enumerator,
                                                const D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC* desc,
                                                ID3D11VideoProcessorInputView** view) = 0;
  // Output views accept B8G8R8A8 textures bound as render targets.
  virtual HRESULT CreateVideoProcessorOutputView(ID3D11Resource* resource,
                                                 ID3D11VideoProcessorEnumerator* enumerator,
                                                 const D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC* desc,
                                                 ID3D11VideoProcessorOutputView** view) = 0;

 protected:
  ~ID3D11VideoDevice() = default;
};

// The video side of an immediate context (queried from `ID3D11DeviceContext`). The
// processor keeps its state between blits, as on the platform. One input stream (index 0).
class ID3D11VideoContext : public ID3D11DeviceChild {
 public:
  static constexpr const IID& kIid = Iid::ID3D11VideoContext;
  using BaseInterface = ID3D11DeviceChild;
  virtual void VideoProcessorSetStreamColorSpace(ID3D11VideoProcessor* processor, uint32_t stream,
                                                 const D3D11_VIDEO_PROCESSOR_COLOR_SPACE* space) = 0;
  virtual void VideoProcessorGetStreamColorSpace(ID3D11VideoProcessor* processor, uint32_t stream,
                                                 D3D11_VIDEO_PROCESSOR_COLOR_SPACE* space) = 0;
  virtual void VideoProcessorSetOutputColorSpace(ID3D11VideoProcessor* processor,
                                                 const D3D11_VIDEO_PROCESSOR_COLOR_SPACE* space) = 0;
  virtual void VideoProcessorGetOutputColorSpace(ID3D11VideoProcessor* processor,
                                                 D3D11_VIDEO_PROCESSOR_COLOR_SPACE* space) = 0;
  virtual void VideoProcessorSetStreamSourceRect(ID3D11VideoProcessor* processor, uint32_t stream,
                                                 BOOL enable, const RECT* rect) = 0;
  virtual void VideoProcessorGetStreamSourceRect(ID3D11VideoProcessor* processor, uint32_t stream,
                                                 BOOL* enabled, RECT* rect) = 0;
  virtual void VideoProcessorSetStreamDestRect(ID3D11VideoProcessor* processor, uint32_t stream,
                                               BOOL enable, const RECT* rect) = 0;
  virtual void VideoProcessorGetStreamDestRect(ID3D11VideoProcessor* processor, uint32_t stream,
                                               BOOL* enabled, RECT* rect) = 0;
  virtual void VideoProcessorSetStreamAutoProcessingMode(ID3D11VideoProcessor* processor,
                                                         uint32_t stream, BOOL enable) = 0;
  virtual void VideoProcessorGetStreamAutoProcessingMode(ID3D11VideoProcessor* processor,
                                                         uint32_t stream, BOOL* enabled) = 0;
  // Converts and scales the stream's source rectangle into its destination rectangle of the
  // output. Output pixels outside the destination rectangle get the background colour
  // (opaque black).
  virtual HRESULT VideoProcessorBlt(ID3D11VideoProcessor* processor,
                                    ID3D11VideoProcessorOutputView* view, uint32_t output_frame,
                                    uint32_t stream_count,
                                    const D3D11_VIDEO_PROCESSOR_STREAM* streams) = 0;

 protected:
  ~ID3D11VideoContext() = default;
};

class ID3D11VideoContext1 : public ID3D11VideoContext {
 public:
  static constexpr const IID& kIid = Iid::ID3D11VideoContext1;
  using BaseInterface = ID3D11VideoContext;
  virtual void VideoProcessorSetStreamMirror(ID3D11VideoProcessor* processor, uint32_t stream,
                                             BOOL enable, BOOL flip_horizontal,
                                             BOOL flip_vertical) = 0;
  virtual void VideoProcessorGetStreamMirror(ID3D11VideoProcessor* processor, uint32_t stream,
                                             BOOL* enabled, BOOL* flip_horizontal,
                                             BOOL* flip_vertical) = 0;

 protected:
  ~ID3D11VideoContext1() = default;
};

// ---------------------------------------------------------------------------------------
// Device and context

class ID3D11DeviceContext : public ID3D11DeviceChild {
 public:
  static constexpr const IID& kIid = Iid::ID3D11DeviceContext;
  using BaseInterface = ID3D11DeviceChild;
  // Fills every subresource the view covers with the colour (RGBA, 0..1 each).
  virtual void ClearRenderTargetView(ID3D11RenderTargetView* view, const float color[4]) = 0;
  // Copies every subresource; the textures must match in size, format, mips and slices.
  virtual void CopyResource(ID3D11Resource* destination, ID3D11Resource* source) = 0;
  // Copies a box (the whole subresource when null) of one subresource to (x, y) of another.
  // NV12 boxes and positions must be even.
  virtual void CopySubresourceRegion(ID3D11Resource* destination, uint32_t destination_subresource,
                                     uint32_t x, uint32_t y, uint32_t z, ID3D11Resource* source,
                                     uint32_t source_subresource, const D3D11_BOX* box) = 0;
  // Writes rows from memory into a default-usage subresource (NV12: chroma rows after the
  // luma rows, `row_pitch * height` from `data`).
  virtual void UpdateSubresource(ID3D11Resource* destination, uint32_t subresource,
                                 const D3D11_BOX* box, const void* data, uint32_t row_pitch,
                                 uint32_t depth_pitch) = 0;
  // Staging textures (and dynamic ones with WRITE_DISCARD) only.
  virtual HRESULT Map(ID3D11Resource* resource, uint32_t subresource, D3D11_MAP type,
                      uint32_t flags, D3D11_MAPPED_SUBRESOURCE* mapped) = 0;
  virtual void Unmap(ID3D11Resource* resource, uint32_t subresource) = 0;
  // The CPU device finishes every command in the call, so a flush only marks the hand-over.
  virtual void Flush() = 0;

 protected:
  ~ID3D11DeviceContext() = default;
};

class ID3D11DeviceContext1 : public ID3D11DeviceContext {
 public:
  static constexpr const IID& kIid = Iid::ID3D11DeviceContext1;
  using BaseInterface = ID3D11DeviceContext;
  // Fills the rectangles (all of the view when `count` is 0) of a render-target view with
  // the colour. Rectangles are clipped to the view.
  virtual void ClearView(ID3D11View* view, const float color[4], const D3D11_RECT* rects,
                         uint32_t count) = 0;

 protected:
  ~ID3D11DeviceContext1() = default;
};

class ID3D10Multithread : public IUnknown {
 public:
  static constexpr const IID& kIid = Iid::ID3D10Multithread;
  // Returns the previous setting. The stand-in always serialises; the flag is recorded.
  virtual BOOL SetMultithreadProtected(BOOL protect) = 0;
  virtual BOOL GetMultithreadProtected() = 0;

 protected:
  ~ID3D10Multithread() = default;
};

class ID3D11Device : public IUnknown {
 public:
  static constexpr const IID& kIid = Iid::ID3D11Device;
  virtual HRESULT CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc,
                                  const D3D11_SUBRESOURCE_DATA* initial,
                                  ID3D11Texture2D** texture) = 0;
  // A null description views mip 0 of every array slice in the texture's format.
  virtual HRESULT CreateRenderTargetView(ID3D11Resource* resource,
                                         const D3D11_RENDER_TARGET_VIEW_DESC* desc,
                                         ID3D11RenderTargetView** view) = 0;
  // B8G8R8A8 textures bound as shader resources; a null description views every mip level
  // of a one-slice texture in its format. Textures opened for reading may be viewed.
  virtual HRESULT CreateShaderResourceView(ID3D11Resource* resource,
                                           const D3D11_SHADER_RESOURCE_VIEW_DESC* desc,
                                           ID3D11ShaderResourceView** view) = 0;
  virtual void GetImmediateContext(ID3D11DeviceContext** context) = 0;

 protected:
  ~ID3D11Device() = default;
};

class ID3D11Device1 : public ID3D11Device {
 public:
  static constexpr const IID& kIid = Iid::ID3D11Device1;
  using BaseInterface = ID3D11Device;
  // Opens a texture published with `IDXGIResource1::CreateSharedHandle`. Opened for READ
  // only, the texture can be copied from but not written (writes are dropped and views
  // that write are refused). E_NOT_FOUND when no live texture carries the name.
  // `iid` names the interface `out` gets: ID3D11Texture2D or ID3D11Resource.
  virtual HRESULT OpenSharedResourceByName(LPCWSTR name, DWORD access, REFIID iid, void** out) = 0;

 protected:
  ~ID3D11Device1() = default;
};

// ---------------------------------------------------------------------------------------
// Device creation

enum D3D_DRIVER_TYPE : uint32_t {
  D3D_DRIVER_TYPE_UNKNOWN = 0,
  D3D_DRIVER_TYPE_HARDWARE = 1,
  D3D_DRIVER_TYPE_REFERENCE = 2,
  D3D_DRIVER_TYPE_NULL = 3,
  D3D_DRIVER_TYPE_SOFTWARE = 4,
  D3D_DRIVER_TYPE_WARP = 5,
};

enum D3D_FEATURE_LEVEL : uint32_t {
  D3D_FEATURE_LEVEL_11_0 = 0xb000,
  D3D_FEATURE_LEVEL_11_1 = 0xb100,
};

inline constexpr uint32_t D3D11_CREATE_DEVICE_BGRA_SUPPORT = 0x20;
inline constexpr uint32_t D3D11_CREATE_DEVICE_VIDEO_SUPPORT = 0x800;
inline constexpr uint32_t D3D11_SDK_VERSION = 7;

class IDXGIAdapter;

// Creates a CPU device (any driver type but UNKNOWN with a null adapter). Feature level
// 11_1 is achieved; `feature_level` may be null.
HRESULT D3D11CreateDevice(IDXGIAdapter* adapter, D3D_DRIVER_TYPE driver_type, void* software,
                          uint32_t flags, const D3D_FEATURE_LEVEL* feature_levels,
                          uint32_t feature_level_count, uint32_t sdk_version,
                          ID3D11Device** device, D3D_FEATURE_LEVEL* feature_level,
                          ID3D11DeviceContext** context);

}  // namespace d3d11
#endif

namespace d3d11 {

// A short description of a code this layer answers, as the system's message table gives it;
// empty for codes it has no text for.
const char* error_message(HRESULT hr);

}  // namespace d3d11
