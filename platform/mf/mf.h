// Media Foundation and the bits of COM around it, as this system uses them.
//
// The declarations follow the shape of the platform's interfaces (reference-counted
// interfaces queried by GUID, HRESULT results, attribute stores), so the system's own Media
// Foundation code is written once. Behind them sit our own objects:
//   - attribute stores, media types, memory buffers, buffers over a Direct3D 11 texture
//     subresource, samples, the DXGI device manager;
//   - the per-thread COM apartment count and the process-wide start-up count;
//   - `CoCreateInstance` of the H.264 and HEVC decoder transforms, backed by libavcodec: they
//     take Annex B access units and give NV12 pictures, in textures of the Direct3D 11
//     stand-in's device once a device manager is set, else in memory buffers.
//
// Direct3D objects cross into this layer as `d3d11` interfaces; both layers share one
// `IUnknown` and query by GUID.
//
// Threads: every object may be used from any thread; each serialises its own calls. The COM
// apartment count belongs to the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/com/server.h"
#include "platform/d3d11/d3d11.h"

namespace mf {

// ---------------------------------------------------------------------------------------
// Basic types

using com::BOOL;
using com::ComPtr;
using com::DWORD;
using com::FALSE;
using com::HRESULT;
using com::TRUE;
using BYTE = uint8_t;
using UINT32 = uint32_t;
using UINT64 = uint64_t;
using LONGLONG = int64_t;
using ULONG_PTR = uintptr_t;
using com::LPCWSTR;
using com::LPWSTR;
using com::PROPVARIANT;
using com::PropVariantClear;
using com::PropVariantCopy;
using com::PropVariantInit;
using com::REFPROPVARIANT;
using UINT8 = uint8_t;
using HANDLE = void*;

using com::CLSID;
using com::GUID;
using com::GUID_NULL;
using com::guid_text;
using com::GuidText;
using com::IID;
using com::IID_IUnknown;
using com::IUnknown;
using com::REFCLSID;
using com::REFGUID;
using com::REFIID;

// The subtype GUID of a video format named by its FourCC ("NV12", "H264", ...).
constexpr GUID video_format_guid(uint32_t fourcc) {
  return GUID{fourcc, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
}
constexpr uint32_t fourcc(char a, char b, char c, char d) {
  return static_cast<uint32_t>(static_cast<uint8_t>(a)) | (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8) |
         (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16) | (static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24);
}

// ---------------------------------------------------------------------------------------
// Result codes (the general ones are COM's)

using com::CLASS_E_NOAGGREGATION;
using com::CO_E_NOTINITIALIZED;
using com::E_ACCESSDENIED;
using com::E_FAIL;
using com::E_HANDLE;
using com::E_INVALIDARG;
using com::E_NOINTERFACE;
using com::E_NOTIMPL;
using com::E_OUTOFMEMORY;
using com::E_POINTER;
using com::E_UNEXPECTED;
using com::failed;
using com::REGDB_E_CLASSNOTREG;
using com::RPC_E_CHANGED_MODE;
using com::S_FALSE;
using com::S_OK;
using com::succeeded;

inline constexpr HRESULT MF_E_PLATFORM_NOT_INITIALIZED = 0xC00D36B0;
inline constexpr HRESULT MF_E_BUFFERTOOSMALL = 0xC00D36B1;
inline constexpr HRESULT MF_E_INVALIDREQUEST = 0xC00D36B2;
inline constexpr HRESULT MF_E_INVALIDSTREAMNUMBER = 0xC00D36B3;
inline constexpr HRESULT MF_E_INVALIDMEDIATYPE = 0xC00D36B4;
inline constexpr HRESULT MF_E_NOTACCEPTING = 0xC00D36B5;
inline constexpr HRESULT MF_E_NO_MORE_TYPES = 0xC00D36B9;
inline constexpr HRESULT MF_E_INVALIDTYPE = 0xC00D36BD;
inline constexpr HRESULT MF_E_INVALIDINDEX = 0xC00D36BF;
inline constexpr HRESULT MF_E_NO_SAMPLE_TIMESTAMP = 0xC00D36C8;
inline constexpr HRESULT MF_E_NO_SAMPLE_DURATION = 0xC00D36C9;
inline constexpr HRESULT MF_E_INVALID_STREAM_DATA = 0xC00D36CB;
inline constexpr HRESULT MF_E_BAD_STARTUP_VERSION = 0xC00D36E3;
inline constexpr HRESULT MF_E_ATTRIBUTENOTFOUND = 0xC00D36E6;
inline constexpr HRESULT MF_E_SHUTDOWN = 0xC00D3E85;
inline constexpr HRESULT MF_E_SAMPLEALLOCATOR_EMPTY = 0xC00D4A3E;
inline constexpr HRESULT MF_E_TRANSFORM_TYPE_NOT_SET = 0xC00D6D60;
inline constexpr HRESULT MF_E_TRANSFORM_STREAM_CHANGE = 0xC00D6D61;
inline constexpr HRESULT MF_E_TRANSFORM_NEED_MORE_INPUT = 0xC00D6D72;
inline constexpr HRESULT MF_E_TRANSFORM_CANNOT_CHANGE_MEDIATYPE_WHILE_PROCESSING = 0xC00D6D74;
inline constexpr HRESULT MF_E_DXGI_DEVICE_NOT_INITIALIZED = 0x80041000;
inline constexpr HRESULT MF_E_DXGI_NEW_VIDEO_DEVICE = 0x80041001;
inline constexpr HRESULT MF_E_DXGI_VIDEO_DEVICE_LOCKED = 0x80041002;

// A short description of a code this layer or the Direct3D stand-in answers; empty for
// codes it has no text for.
const char* error_message(HRESULT hr);

// ---------------------------------------------------------------------------------------
// Interface identifiers, classes and attribute keys

inline constexpr IID IID_IMFAttributes{0x2CD2D921, 0xC447, 0x44A7, {0xA1, 0x3C, 0x4A, 0xDA, 0xBF, 0xC2, 0x47, 0xE3}};
inline constexpr IID IID_IMFMediaType{0x44AE0FA8, 0xEA31, 0x4109, {0x8D, 0x2E, 0x4C, 0xAE, 0x49, 0x97, 0xC5, 0x55}};
inline constexpr IID IID_IMFMediaBuffer{0x045FA593, 0x8799, 0x42B8, {0xBC, 0x8D, 0x89, 0x68, 0xC6, 0x45, 0x35, 0x07}};
inline constexpr IID IID_IMFDXGIBuffer{0xE7174CFA, 0x1C9E, 0x48B1, {0x88, 0x66, 0x62, 0x62, 0x26, 0xBF, 0xC2, 0x58}};
inline constexpr IID IID_IMFSample{0xC40A00F2, 0xB93A, 0x4D80, {0xAE, 0x8C, 0x5A, 0x1C, 0x63, 0x4F, 0x58, 0xE4}};
inline constexpr IID IID_IMFCollection{0x5BC8A76B, 0x869A, 0x46A3, {0x9B, 0x03, 0xFA, 0x21, 0x8A, 0x66, 0xAE, 0xBE}};
inline constexpr IID IID_IMFTransform{0xBF94C121, 0x5B05, 0x4E6F, {0x80, 0x00, 0xBA, 0x59, 0x89, 0x61, 0x41, 0x4D}};
inline constexpr IID IID_ICodecAPI{0x901DB4C7, 0x31CE, 0x41A2, {0x85, 0xDC, 0x8F, 0xA0, 0xBF, 0x41, 0xB8, 0xDA}};
inline constexpr IID IID_IMFDXGIDeviceManager{0xEB533D5D, 0x2DB6, 0x40F8, {0x97, 0xA9, 0x49, 0x46, 0x92, 0x01, 0x4F, 0x07}};

// Direct3D interfaces, answered by the `d3d11` objects.
inline constexpr const IID& IID_ID3D11Device = d3d11::Iid::ID3D11Device;
inline constexpr const IID& IID_ID3D11Device1 = d3d11::Iid::ID3D11Device1;
inline constexpr const IID& IID_ID3D11Resource = d3d11::Iid::ID3D11Resource;
inline constexpr const IID& IID_ID3D11Texture2D = d3d11::Iid::ID3D11Texture2D;
inline constexpr const IID& IID_ID3D11VideoDevice = d3d11::Iid::ID3D11VideoDevice;

inline constexpr CLSID CLSID_MSH264DecoderMFT{0x62CE7E72, 0x4C71, 0x4D20, {0xB1, 0x5D, 0x45, 0x28, 0x31, 0xA8, 0x7D, 0x9D}};
inline constexpr CLSID CLSID_MSH265DecoderMFT{0x420A51A3, 0xD605, 0x430C, {0xB4, 0xFC, 0x45, 0x27, 0x4F, 0xA6, 0xC5, 0x62}};

inline constexpr GUID MFMediaType_Video{0x73646976, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID MFVideoFormat_H264 = video_format_guid(fourcc('H', '2', '6', '4'));
inline constexpr GUID MFVideoFormat_HEVC = video_format_guid(fourcc('H', 'E', 'V', 'C'));
inline constexpr GUID MFVideoFormat_NV12 = video_format_guid(fourcc('N', 'V', '1', '2'));
inline constexpr GUID MFVideoFormat_RGB32 = video_format_guid(22);  // D3DFMT_X8R8G8B8

inline constexpr GUID MF_MT_MAJOR_TYPE{0x48EBA18E, 0xF8C9, 0x4687, {0xBF, 0x11, 0x0A, 0x74, 0xC9, 0xF9, 0x6A, 0x8F}};
inline constexpr GUID MF_MT_SUBTYPE{0xF7E34C9A, 0x42E8, 0x4714, {0xB7, 0x4B, 0xCB, 0x29, 0xD7, 0x2C, 0x35, 0xE5}};
inline constexpr GUID MF_MT_FRAME_SIZE{0x1652C33D, 0xD6B2, 0x4012, {0xB8, 0x34, 0x72, 0x03, 0x08, 0x49, 0xA3, 0x7D}};
inline constexpr GUID MF_MT_FRAME_RATE{0xC459A2E8, 0x3D2C, 0x4E44, {0xB1, 0x32, 0xFE, 0xE5, 0x15, 0x6C, 0x7B, 0xB0}};
inline constexpr GUID MF_MT_INTERLACE_MODE{0xE2724BB8, 0xE676, 0x4806, {0xB4, 0xB2, 0xA8, 0xD6, 0xEF, 0xB4, 0x4C, 0xCD}};
inline constexpr GUID MF_MT_DEFAULT_STRIDE{0x644B4E48, 0x1E02, 0x4516, {0xB0, 0xEB, 0xC0, 0x1C, 0xA9, 0xD4, 0x9A, 0xC6}};
inline constexpr GUID MF_MT_PIXEL_ASPECT_RATIO{0xC6376A1E, 0x8D0A, 0x4027, {0xBE, 0x45, 0x6D, 0x9A, 0x0A, 0xD3, 0x9B, 0xB6}};
inline constexpr GUID MF_MT_ALL_SAMPLES_INDEPENDENT{0xC9173739, 0x5E56, 0x461C, {0xB7, 0x13, 0x46, 0xFB, 0x99, 0x5C, 0xB9, 0x5F}};
inline constexpr GUID MF_MT_SAMPLE_SIZE{0xDAD3AB78, 0x1990, 0x408B, {0xBC, 0xE2, 0xEB, 0xA6, 0x73, 0xDA, 0xCC, 0x10}};
inline constexpr GUID MF_MT_AVG_BITRATE{0x20332624, 0xFB0D, 0x4D9E, {0xBD, 0x0D, 0xCB, 0xF6, 0x78, 0x6C, 0x10, 0x2E}};
// UINT32, an MFNominalRange: the range of the YUV values (video_full_range_flag).
inline constexpr GUID MF_MT_VIDEO_NOMINAL_RANGE{0xC21B8EE5, 0xB956, 0x4071, {0x8D, 0xAF, 0x32, 0x5E, 0xDF, 0x5C, 0xAB, 0x11}};
// UINT32, an MFVideoTransferMatrix: the YUV to RGB matrix (matrix_coefficients).
inline constexpr GUID MF_MT_YUV_MATRIX{0x3E23D450, 0x2C75, 0x4D25, {0xA0, 0x0E, 0xB9, 0x16, 0x70, 0xD1, 0x23, 0x27}};

// UINT32, non-zero on a transform that can work with Direct3D 11 surfaces.
inline constexpr GUID MF_SA_D3D11_AWARE{0x206B4FC8, 0xFCF9, 0x4C51, {0xAF, 0xE3, 0x97, 0x64, 0x36, 0x9E, 0x33, 0xA0}};
// UINT32 attribute, and the codec property of the same GUID.
inline constexpr GUID CODECAPI_AVLowLatencyMode{0x9C27891A, 0xED7A, 0x40E1, {0x88, 0xE8, 0xB2, 0x27, 0x27, 0xA0, 0x24, 0xEE}};
inline constexpr GUID MF_LOW_LATENCY = CODECAPI_AVLowLatencyMode;
// UINT32 on a sample, 1 when it decodes on its own.
inline constexpr GUID MFSampleExtension_CleanPoint{0x9CDF01D8, 0xA0F0, 0x43BA, {0xB0, 0x77, 0xEA, 0xA0, 0x6C, 0xBD, 0x72, 0x8A}};

// ---------------------------------------------------------------------------------------
// VARIANT subset (codec properties)

using com::VARENUM;
using com::VT_BOOL;
using com::VT_CLSID;
using com::VT_EMPTY;
using com::VT_I8;
using com::VT_LPWSTR;
using com::VT_R8;
using com::VT_UI1;
using com::VT_UI4;
using com::VT_UI8;
using com::VT_UNKNOWN;
using com::VT_VECTOR;
using VARIANT_BOOL = int16_t;
inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

struct VARIANT {
  uint16_t vt;
  union {
    VARIANT_BOOL boolVal;
    uint32_t ulVal;
    uint64_t ullVal;
    double dblVal;
  };
};
void VariantInit(VARIANT* value);
HRESULT VariantClear(VARIANT* value);

class ICodecAPI : public IUnknown {
 public:
  static constexpr const IID& kIid = IID_ICodecAPI;
  // S_OK when the property is known; E_NOTIMPL otherwise.
  virtual HRESULT IsSupported(const GUID* api) = 0;
  virtual HRESULT GetValue(const GUID* api, VARIANT* value) = 0;
  virtual HRESULT SetValue(const GUID* api, VARIANT* value) = 0;

 protected:
  ~ICodecAPI() = default;
};

// ---------------------------------------------------------------------------------------
// Attributes and media types

enum MF_ATTRIBUTE_TYPE : uint32_t {
  MF_ATTRIBUTE_UINT32 = VT_UI4,
  MF_ATTRIBUTE_UINT64 = VT_UI8,
  MF_ATTRIBUTE_DOUBLE = VT_R8,
  MF_ATTRIBUTE_GUID = VT_CLSID,
  MF_ATTRIBUTE_STRING = VT_LPWSTR,
  MF_ATTRIBUTE_BLOB = VT_VECTOR | VT_UI1,
  MF_ATTRIBUTE_IUNKNOWN = VT_UNKNOWN,
};

enum MF_ATTRIBUTES_MATCH_TYPE : uint32_t {
  MF_ATTRIBUTES_MATCH_OUR_ITEMS = 0,
  MF_ATTRIBUTES_MATCH_THEIR_ITEMS = 1,
  MF_ATTRIBUTES_MATCH_ALL_ITEMS = 2,
  MF_ATTRIBUTES_MATCH_INTERSECTION = 3,
  MF_ATTRIBUTES_MATCH_SMALLER = 4,
};

// A key-value store, with the methods in the platform's order. Reading a missing key
// answers MF_E_ATTRIBUTENOTFOUND, reading a key of another type MF_E_INVALIDTYPE. Setting a
// key replaces its value and type. Values cross as PROPVARIANTs of the types above.
class IMFAttributes : public IUnknown {
 public:
  static constexpr const IID& kIid = IID_IMFAttributes;
  // `value` may be null to ask only whether the key exists.
  virtual HRESULT COM_CALL GetItem(REFGUID key, PROPVARIANT* value) = 0;
  virtual HRESULT COM_CALL GetItemType(REFGUID key, MF_ATTRIBUTE_TYPE* type) = 0;
  // Whether the key holds exactly `value`; FALSE also when it is missing.
  virtual HRESULT COM_CALL CompareItem(REFGUID key, REFPROPVARIANT value, BOOL* result) = 0;
  virtual HRESULT COM_CALL Compare(IMFAttributes* theirs, MF_ATTRIBUTES_MATCH_TYPE type, BOOL* result) = 0;
  virtual HRESULT COM_CALL GetUINT32(REFGUID key, UINT32* value) = 0;
  virtual HRESULT COM_CALL GetUINT64(REFGUID key, UINT64* value) = 0;
  virtual HRESULT COM_CALL GetDouble(REFGUID key, double* value) = 0;
  virtual HRESULT COM_CALL GetGUID(REFGUID key, GUID* value) = 0;
  // Length in characters, without the terminating zero.
  virtual HRESULT COM_CALL GetStringLength(REFGUID key, UINT32* length) = 0;
  // Copies the string with its terminating zero; MF_E_BUFFERTOOSMALL when `size` (in
  // characters) cannot hold it. `length` (may be null) gets the length without the zero.
  virtual HRESULT COM_CALL GetString(REFGUID key, LPWSTR buffer, UINT32 size, UINT32* length) = 0;
  // The string in task memory the caller frees with `CoTaskMemFree`.
  virtual HRESULT COM_CALL GetAllocatedString(REFGUID key, LPWSTR* value, UINT32* length) = 0;
  virtual HRESULT COM_CALL GetBlobSize(REFGUID key, UINT32* size) = 0;
  virtual HRESULT COM_CALL GetBlob(REFGUID key, UINT8* buffer, UINT32 size, UINT32* blob_size) = 0;
  // The bytes in task memory the caller frees with `CoTaskMemFree`.
  virtual HRESULT COM_CALL GetAllocatedBlob(REFGUID key, UINT8** buffer, UINT32* size) = 0;
  virtual HRESULT COM_CALL GetUnknown(REFGUID key, REFIID iid, void** out) = 0;
  virtual HRESULT COM_CALL SetItem(REFGUID key, REFPROPVARIANT value) = 0;
  virtual HRESULT COM_CALL DeleteItem(REFGUID key) = 0;
  virtual HRESULT COM_CALL DeleteAllItems() = 0;
  virtual HRESULT COM_CALL SetUINT32(REFGUID key, UINT32 value) = 0;
  virtual HRESULT COM_CALL SetUINT64(REFGUID key, UINT64 value) = 0;
  virtual HRESULT COM_CALL SetDouble(REFGUID key, double value) = 0;
  virtual HRESULT COM_CALL SetGUID(REFGUID key, REFGUID value) = 0;
  virtual HRESULT COM_CALL SetString(REFGUID key, LPCWSTR value) = 0;
  virtual HRESULT COM_CALL SetBlob(REFGUID key, const UINT8* buffer, UINT32 size) = 0;
  virtual HRESULT COM_CALL SetUnknown(REFGUID key, IUnknown* value) = 0;
  // Holds the store for the calling thread across several calls (other threads wait).
  virtual HRESULT COM_CALL LockStore() = 0;
  virtual HRESULT COM_CALL UnlockStore() = 0;
  virtual HRESULT COM_CALL GetCount(UINT32* count) = 0;
  // The key (and, when `value` is not null, the value) of item `index`, in key order.
  virtual HRESULT COM_CALL GetItemByIndex(UINT32 index, GUID* key, PROPVARIANT* value) = 0;
  // Makes `destination` a copy of this store: its own items are deleted first.
  virtual HRESULT COM_CALL CopyAllItems(IMFAttributes* destination) = 0;

 protected:
  ~IMFAttributes() = default;
};

class IMFMediaType : public IMFAttributes {
 public:
  static constexpr const IID& kIid = IID_IMFMediaType;
  using BaseInterface = IMFAttributes;
  virtual HRESULT GetMajorType(GUID* major) = 0;

 protected:
  ~IMFMediaType() = default;
};

// Packs two 32-bit values into the UINT64 of a size or ratio attribute (high, low).
inline HRESULT MFSetAttributeSize(IMFAttributes* attributes, REFGUID key, UINT32 width, UINT32 height) {
  return attributes->SetUINT64(key, (static_cast<UINT64>(width) << 32) | height);
}
inline HRESULT MFGetAttributeSize(IMFAttributes* attributes, REFGUID key, UINT32* width, UINT32* height) {
  UINT64 packed = 0;
  HRESULT hr = attributes->GetUINT64(key, &packed);
  if (succeeded(hr)) {
    *width = static_cast<UINT32>(packed >> 32);
    *height = static_cast<UINT32>(packed);
  }
  return hr;
}
inline HRESULT MFSetAttributeRatio(IMFAttributes* attributes, REFGUID key, UINT32 numerator, UINT32 denominator) {
  return MFSetAttributeSize(attributes, key, numerator, denominator);
}
inline HRESULT MFGetAttributeRatio(IMFAttributes* attributes, REFGUID key, UINT32* numerator,
                                   UINT32* denominator) {
  return MFGetAttributeSize(attributes, key, numerator, denominator);
}

enum MFVideoInterlaceMode : uint32_t {
  MFVideoInterlace_Unknown = 0,
  MFVideoInterlace_Progressive = 2,
};

enum MFNominalRange : uint32_t {
  MFNominalRange_Unknown = 0,
  MFNominalRange_Normal = 1,
  MFNominalRange_Wide = 2,
  MFNominalRange_0_255 = 1,
  MFNominalRange_16_235 = 2,
  MFNominalRange_48_208 = 3,
  MFNominalRange_64_127 = 4,
};

enum MFVideoTransferMatrix : uint32_t {
  MFVideoTransferMatrix_Unknown = 0,
  MFVideoTransferMatrix_BT709 = 1,
  MFVideoTransferMatrix_BT601 = 2,
  MFVideoTransferMatrix_SMPTE240M = 3,
  MFVideoTransferMatrix_BT2020_10 = 4,
  MFVideoTransferMatrix_BT2020_12 = 5,
};

// ---------------------------------------------------------------------------------------
// Buffers and samples

class IMFMediaBuffer : public IUnknown {
 public:
  static constexpr const IID& kIid = IID_IMFMediaBuffer;
  // `max_length` and `current_length` may be null. Locks nest; each needs an `Unlock`.
  virtual HRESULT Lock(BYTE** data, DWORD* max_length, DWORD* current_length) = 0;
  virtual HRESULT Unlock() = 0;
  virtual HRESULT GetCurrentLength(DWORD* length) = 0;
  // E_INVALIDARG beyond the maximum length.
  virtual HRESULT SetCurrentLength(DWORD length) = 0;
  virtual HRESULT GetMaxLength(DWORD* length) = 0;

 protected:
  ~IMFMediaBuffer() = default;
};

// The texture subresource behind a buffer from `MFCreateDXGISurfaceBuffer` (or a decoder's).
class IMFDXGIBuffer : public IUnknown {
 public:
  static constexpr const IID& kIid = IID_IMFDXGIBuffer;
  // `iid` names a Direct3D interface (IID_ID3D11Texture2D, IID_ID3D11Resource); `out` gets
  // that `d3d11` interface with a new reference.
  virtual HRESULT GetResource(REFIID iid, void** out) = 0;
  virtual HRESULT GetSubresourceIndex(UINT32* index) = 0;

 protected:
  ~IMFDXGIBuffer() = default;
};

class IMFSample : public IMFAttributes {
 public:
  static constexpr const IID& kIid = IID_IMFSample;
  using BaseInterface = IMFAttributes;
  // Times in 100-nanosecond units. MF_E_NO_SAMPLE_TIMESTAMP / MF_E_NO_SAMPLE_DURATION while
  // unset.
  virtual HRESULT GetSampleTime(LONGLONG* time) = 0;
  virtual HRESULT SetSampleTime(LONGLONG time) = 0;
  virtual HRESULT GetSampleDuration(LONGLONG* duration) = 0;
  virtual HRESULT SetSampleDuration(LONGLONG duration) = 0;
  virtual HRESULT GetBufferCount(DWORD* count) = 0;
  virtual HRESULT GetBufferByIndex(DWORD index, IMFMediaBuffer** buffer) = 0;
  // The single buffer, or a new memory buffer holding every buffer's bytes in order.
  virtual HRESULT ConvertToContiguousBuffer(IMFMediaBuffer** buffer) = 0;
  virtual HRESULT AddBuffer(IMFMediaBuffer* buffer) = 0;
  virtual HRESULT RemoveAllBuffers() = 0;
  // The sum of the buffers' current lengths.
  virtual HRESULT GetTotalLength(DWORD* length) = 0;

 protected:
  ~IMFSample() = default;
};

class IMFCollection : public IUnknown {
 public:
  static constexpr const IID& kIid = IID_IMFCollection;
  virtual HRESULT GetElementCount(DWORD* count) = 0;
  virtual HRESULT GetElement(DWORD index, IUnknown** element) = 0;
  virtual HRESULT AddElement(IUnknown* element) = 0;

 protected:
  ~IMFCollection() = default;
};

// ---------------------------------------------------------------------------------------
// DXGI device manager

// Shares one Direct3D 11 device between its user and the components it is handed to.
class IMFDXGIDeviceManager : public IUnknown {
 public:
  static constexpr const IID& kIid = IID_IMFDXGIDeviceManager;
  // The methods are in the platform's order: a manager comes in from the camera service.
  virtual HRESULT COM_CALL CloseDeviceHandle(HANDLE handle) = 0;
  // IID_ID3D11Device or IID_ID3D11VideoDevice; `out` gets that `d3d11` interface.
  virtual HRESULT COM_CALL GetVideoService(HANDLE handle, REFIID iid, void** out) = 0;
  // Exclusive use of the device for one handle. Without `block`, a device locked through
  // another handle answers MF_E_DXGI_VIDEO_DEVICE_LOCKED.
  virtual HRESULT COM_CALL LockDevice(HANDLE handle, REFIID iid, void** out, BOOL block) = 0;
  // MF_E_DXGI_DEVICE_NOT_INITIALIZED while no device was set.
  virtual HRESULT COM_CALL OpenDeviceHandle(HANDLE* handle) = 0;
  // Replaces the device (a `d3d11` object answering ID3D11Device); the token must be the
  // one `MFCreateDXGIDeviceManager` gave. Handles opened before go stale.
  virtual HRESULT COM_CALL ResetDevice(IUnknown* device, UINT32 reset_token) = 0;
  // S_OK, MF_E_DXGI_NEW_VIDEO_DEVICE for a handle of a replaced device, E_HANDLE otherwise.
  virtual HRESULT COM_CALL TestDevice(HANDLE handle) = 0;
  virtual HRESULT COM_CALL UnlockDevice(HANDLE handle, BOOL save_state) = 0;

 protected:
  ~IMFDXGIDeviceManager() = default;
};

// ---------------------------------------------------------------------------------------
// Transforms

struct MFT_INPUT_STREAM_INFO {
  LONGLONG hnsMaxLatency;
  DWORD dwFlags;
  DWORD cbSize;
  DWORD cbMaxLookahead;
  DWORD cbAlignment;
};

struct MFT_OUTPUT_STREAM_INFO {
  DWORD dwFlags;
  DWORD cbSize;
  DWORD cbAlignment;
};

enum : DWORD {
  MFT_INPUT_STREAM_WHOLE_SAMPLES = 0x1,
  MFT_INPUT_STREAM_SINGLE_SAMPLE_PER_BUFFER = 0x2,
  MFT_OUTPUT_STREAM_WHOLE_SAMPLES = 0x1,
  MFT_OUTPUT_STREAM_SINGLE_SAMPLE_PER_BUFFER = 0x2,
  MFT_OUTPUT_STREAM_FIXED_SAMPLE_SIZE = 0x4,
  MFT_OUTPUT_STREAM_PROVIDES_SAMPLES = 0x100,
};

enum : DWORD {
  MFT_SET_TYPE_TEST_ONLY = 0x1,
  MFT_INPUT_STATUS_ACCEPT_DATA = 0x1,
};

struct MFT_OUTPUT_DATA_BUFFER {
  DWORD dwStreamID;
  IMFSample* pSample;
  DWORD dwStatus;
  IMFCollection* pEvents;
};

enum : DWORD {
  MFT_OUTPUT_DATA_BUFFER_INCOMPLETE = 0x1000000,
  MFT_OUTPUT_DATA_BUFFER_FORMAT_CHANGE = 0x100,
};

enum MFT_MESSAGE_TYPE : uint32_t {
  MFT_MESSAGE_COMMAND_FLUSH = 0,
  MFT_MESSAGE_COMMAND_DRAIN = 1,
  MFT_MESSAGE_SET_D3D_MANAGER = 2,
  MFT_MESSAGE_DROP_SAMPLES = 3,
  MFT_MESSAGE_COMMAND_TICK = 4,
  MFT_MESSAGE_NOTIFY_BEGIN_STREAMING = 0x10000000,
  MFT_MESSAGE_NOTIFY_END_STREAMING = 0x10000001,
  MFT_MESSAGE_NOTIFY_END_OF_STREAM = 0x10000002,
  MFT_MESSAGE_NOTIFY_START_OF_STREAM = 0x10000003,
  MFT_MESSAGE_COMMAND_MARKER = 0x20000000,
};

// A media transform with one input and one output stream (stream id 0 each).
class IMFTransform : public IUnknown {
 public:
  static constexpr const IID& kIid = IID_IMFTransform;
  virtual HRESULT GetInputStreamInfo(DWORD stream, MFT_INPUT_STREAM_INFO* info) = 0;
  virtual HRESULT GetOutputStreamInfo(DWORD stream, MFT_OUTPUT_STREAM_INFO* info) = 0;
  virtual HRESULT GetAttributes(IMFAttributes** attributes) = 0;
  // The types the stream can take, by index; MF_E_NO_MORE_TYPES past the last one.
  virtual HRESULT GetInputAvailableType(DWORD stream, DWORD index, IMFMediaType** type) = 0;
  virtual HRESULT GetOutputAvailableType(DWORD stream, DWORD index, IMFMediaType** type) = 0;
  virtual HRESULT SetInputType(DWORD stream, IMFMediaType* type, DWORD flags) = 0;
  virtual HRESULT SetOutputType(DWORD stream, IMFMediaType* type, DWORD flags) = 0;
  virtual HRESULT GetInputCurrentType(DWORD stream, IMFMediaType** type) = 0;
  virtual HRESULT GetOutputCurrentType(DWORD stream, IMFMediaType** type) = 0;
  virtual HRESULT GetInputStatus(DWORD stream, DWORD* flags) = 0;
  virtual HRESULT ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR parameter) = 0;
  virtual HRESULT ProcessInput(DWORD stream, IMFSample* sample, DWORD flags) = 0;
  virtual HRESULT ProcessOutput(DWORD flags, DWORD count, MFT_OUTPUT_DATA_BUFFER* buffers, DWORD* status) = 0;

 protected:
  ~IMFTransform() = default;
};

// ---------------------------------------------------------------------------------------
// COM apartment and class creation

enum COINIT : DWORD {
  COINIT_MULTITHREADED = 0x0,
  COINIT_APARTMENTTHREADED = 0x2,
};
enum CLSCTX : DWORD {
  CLSCTX_INPROC_SERVER = 0x1,
};

// Counts per thread: the first call of a thread answers S_OK, later ones S_FALSE, a call
// for the other apartment kind RPC_E_CHANGED_MODE (and is not counted). Each successful
// call needs one `CoUninitialize`.
HRESULT CoInitializeEx(void* reserved, DWORD coinit);
void CoUninitialize();

// Creates an in-process class: the H.264 and HEVC decoder transforms. The calling thread
// must have COM initialised (else CO_E_NOTINITIALIZED); an unknown class answers
// REGDB_E_CLASSNOTREG.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** out);

// ---------------------------------------------------------------------------------------
// Media Foundation start-up and objects

inline constexpr UINT32 MF_VERSION = 0x20070;
inline constexpr DWORD MFSTARTUP_FULL = 0;
inline constexpr DWORD MFSTARTUP_LITE = 1;

// Process-wide count: each successful `MFStartup` needs one `MFShutdown`. A different
// version answers MF_E_BAD_STARTUP_VERSION; `MFShutdown` without a start answers
// MF_E_PLATFORM_NOT_INITIALIZED.
HRESULT MFStartup(UINT32 version, DWORD flags);
HRESULT MFShutdown();

HRESULT MFCreateAttributes(IMFAttributes** attributes, UINT32 initial_size);
HRESULT MFCreateMediaType(IMFMediaType** type);
HRESULT MFCreateMemoryBuffer(DWORD max_length, IMFMediaBuffer** buffer);
HRESULT MFCreateSample(IMFSample** sample);
HRESULT MFCreateCollection(IMFCollection** collection);
// A buffer over one subresource of a texture (`iid` must be IID_ID3D11Texture2D and
// `surface` a `d3d11` texture). `Lock` copies the subresource out through a staging texture
// (rows packed, NV12 chroma after luma); `Unlock` does not write it back.
HRESULT MFCreateDXGISurfaceBuffer(REFIID iid, IUnknown* surface, UINT32 subresource, BOOL bottom_up,
                                  IMFMediaBuffer** buffer);
HRESULT MFCreateDXGIDeviceManager(UINT32* reset_token, IMFDXGIDeviceManager** manager);

// ---------------------------------------------------------------------------------------
// Virtual cameras

inline constexpr IID IID_IMFVirtualCamera{0x1C08A864, 0xEF6C, 0x4C75, {0xAF, 0x59, 0x5F, 0x2D, 0x68, 0xDA, 0x95, 0x63}};

enum __MFVirtualCameraType : uint32_t { MFVirtualCameraType_SoftwareCameraSource = 0 };
enum __MFVirtualCameraLifetime : uint32_t { MFVirtualCameraLifetime_Session = 0, MFVirtualCameraLifetime_System = 1 };
enum __MFVirtualCameraAccess : uint32_t { MFVirtualCameraAccess_CurrentUser = 0, MFVirtualCameraAccess_AllUsers = 1 };
using MFVirtualCameraType = __MFVirtualCameraType;
using MFVirtualCameraLifetime = __MFVirtualCameraLifetime;
using MFVirtualCameraAccess = __MFVirtualCameraAccess;

// Only a null callback is passed by this system.
class IMFAsyncCallback;

// A camera whose frames come from a media source class; applications see it by its
// friendly name while it is started.
class IMFVirtualCamera : public IUnknown {
 public:
  static constexpr const IID& kIid = IID_IMFVirtualCamera;
  // Makes the camera available. The stand-in completes at once and takes no callback
  // (E_NOTIMPL for one); REGDB_E_CLASSNOTREG while the source class is not registered.
  virtual HRESULT Start(IMFAsyncCallback* callback) = 0;
  // Makes it unavailable again; S_OK also when it was not started.
  virtual HRESULT Stop() = 0;
  // Removes the camera from the system (for a session camera: as Stop).
  virtual HRESULT Remove() = 0;
  // Stops the camera and frees its resources; every later call answers MF_E_SHUTDOWN.
  virtual HRESULT Shutdown() = 0;

 protected:
  ~IMFVirtualCamera() = default;
};

// Creates a virtual camera served by the media source class `source_id` ("{...}").
// The stand-in keeps session cameras of the current user only (E_NOTIMPL otherwise): a
// started camera is a file in the per-user registry (platform/mf/camera_registry.h) that
// disappears when the camera stops, is shut down or released. REGDB_E_CLASSNOTREG while the
// class has no registration naming a plug-in; E_INVALIDARG for a malformed id or an empty
// name.
HRESULT MFCreateVirtualCamera(MFVirtualCameraType type, MFVirtualCameraLifetime lifetime,
                              MFVirtualCameraAccess access, LPCWSTR friendly_name, LPCWSTR source_id,
                              const GUID* categories, uint32_t category_count, IMFVirtualCamera** camera);

}  // namespace mf
