/*
 * Implements Media Foundation objects in-process: attribute-bearing objects, samples, memory
 * buffers, Direct3D 11 surface buffers and collections. Alongside them are the AttributeStore,
 * conversion between stored values and PROPVARIANTs, attribute comparison, and the mf creation
 * functions that hand the objects out. Interface methods run inside com::exception_barrier and
 * take the object's mutex before touching its state. A sample holds buffers and can join them into
 * one memory buffer. A surface buffer copies its texture subresource into memory whenever a lock
 * begins while none is held. Several creation functions first return any non-S_OK result that
 * mf_impl::intercept gives for that call.
 */
#include "platform/mf/objects.h"

#include <cstring>
#include <memory>
#include <new>

#include "base/mutex.h"
#include "platform/mf/hooks.h"
#include "platform/mf/stand_in.h"

namespace mf_impl {
namespace {

using mf::DWORD;
using mf::REFIID;

// ---------------------------------------------------------------------------------------
// Attribute-bearing objects

class Attributes final : public AttributesOf<mf::IMFAttributes> {};

class MediaType final : public AttributesOf<mf::IMFMediaType> {
 public:
  // Reads the major type from the attribute store under MF_MT_MAJOR_TYPE.
  HRESULT GetMajorType(mf::GUID* major) override { return get(mf::MF_MT_MAJOR_TYPE, major); }
};

// Keeps an optional time and duration plus an ordered list of buffers, all guarded by one mutex.
// Attributes come from AttributesOf.
class Sample final : public AttributesOf<mf::IMFSample> {
 public:
  HRESULT GetSampleTime(mf::LONGLONG* time) override {
    return com::exception_barrier([&] {
      if (time == nullptr) return mf::E_POINTER;
      base::MutexLock lock(mutex_);
      // A time that was never set is reported as missing, not as zero.
      if (!time_) return mf::MF_E_NO_SAMPLE_TIMESTAMP;
      *time = *time_;
      return mf::S_OK;
    });
  }
  HRESULT SetSampleTime(mf::LONGLONG time) override {
    return com::exception_barrier([&] {
      base::MutexLock lock(mutex_);
      time_ = time;
      return mf::S_OK;
    });
  }
  HRESULT GetSampleDuration(mf::LONGLONG* duration) override {
    return com::exception_barrier([&] {
      if (duration == nullptr) return mf::E_POINTER;
      base::MutexLock lock(mutex_);
      if (!duration_) return mf::MF_E_NO_SAMPLE_DURATION;
      *duration = *duration_;
      return mf::S_OK;
    });
  }
  HRESULT SetSampleDuration(mf::LONGLONG duration) override {
    return com::exception_barrier([&] {
      base::MutexLock lock(mutex_);
      duration_ = duration;
      return mf::S_OK;
    });
  }
  HRESULT GetBufferCount(DWORD* count) override {
    return com::exception_barrier([&] {
      if (count == nullptr) return mf::E_POINTER;
      base::MutexLock lock(mutex_);
      *count = static_cast<DWORD>(buffers_.size());
      return mf::S_OK;
    });
  }
  HRESULT GetBufferByIndex(DWORD index, mf::IMFMediaBuffer** buffer) override {
    return com::exception_barrier([&] {
      if (buffer == nullptr) return mf::E_POINTER;
      *buffer = nullptr;
      base::MutexLock lock(mutex_);
      // An out-of-range index leaves *buffer null. In range, the copy into a ComPtr adds a
      // reference that Detach hands to the caller, while the sample keeps its own.
      if (index >= buffers_.size()) return mf::E_INVALIDARG;
      *buffer = ComPtr<mf::IMFMediaBuffer>(buffers_[index]).Detach();
      return mf::S_OK;
    });
  }
  HRESULT ConvertToContiguousBuffer(mf::IMFMediaBuffer** buffer) override {
    return com::exception_barrier([&] { return convert_to_contiguous_buffer(buffer); });
  }
  HRESULT AddBuffer(mf::IMFMediaBuffer* buffer) override {
    return com::exception_barrier([&] {
      if (buffer == nullptr) return mf::E_POINTER;
      base::MutexLock lock(mutex_);
      // Buffers keep the order they were added in, which is the order ConvertToContiguousBuffer
      // joins them. The same buffer can be added more than once.
      buffers_.emplace_back(buffer);
      return mf::S_OK;
    });
  }
  HRESULT RemoveAllBuffers() override {
    return com::exception_barrier([&] {
      base::MutexLock lock(mutex_);
      buffers_.clear();
      return mf::S_OK;
    });
  }
  HRESULT GetTotalLength(DWORD* length) override {
    return com::exception_barrier([&] {
      if (length == nullptr) return mf::E_POINTER;
      base::MutexLock lock(mutex_);
      size_t total = 0;
      // Fails with the first buffer whose length cannot be read, leaving *length untouched.
      HRESULT hr = total_length(&total);
      if (mf::failed(hr)) return hr;
      *length = static_cast<DWORD>(total);
      return mf::S_OK;
    });
  }

 private:
  HRESULT convert_to_contiguous_buffer(mf::IMFMediaBuffer** buffer);
  // The current lengths of the buffers added up.
  HRESULT total_length(size_t* total) REQUIRES(mutex_) {
    *total = 0;
    // Uses each buffer's current length, not its maximum, so an 8-byte buffer holding 3 bytes adds
    // 3.
    for (const auto& buffer : buffers_) {
      DWORD length = 0;
      HRESULT hr = buffer->GetCurrentLength(&length);
      if (mf::failed(hr)) return hr;
      *total += length;
    }
    return mf::S_OK;
  }

  base::Mutex mutex_;
  // Empty until SetSampleTime is called; the duration below behaves the same way.
  std::optional<mf::LONGLONG> time_ GUARDED_BY(mutex_);
  std::optional<mf::LONGLONG> duration_ GUARDED_BY(mutex_);
  std::vector<ComPtr<mf::IMFMediaBuffer>> buffers_ GUARDED_BY(mutex_);
};

// ---------------------------------------------------------------------------------------
// Buffers

// The lengths and the lock count that every media buffer keeps, over bytes the buffer
// provides. `Interfaces` are the buffer's interfaces besides IMFMediaBuffer.
template <typename... Interfaces>
class LockableBuffer : public com::Object<mf::IMFMediaBuffer, Interfaces...> {
 public:
  // IMFMediaBuffer
  HRESULT Lock(mf::BYTE** data, DWORD* max_length, DWORD* current_length) override {
    // Nested locks are counted. Only a lock taken while none is held calls first_lock, and a
    // failure there leaves the count at zero. Every successful lock hands out the same bytes, plus
    // whichever lengths the caller asks for.
    return com::exception_barrier([&] {
      if (data == nullptr) return mf::E_POINTER;
      base::MutexLock lock(mutex_);
      if (locks_ == 0) {
        HRESULT hr = first_lock();
        if (mf::failed(hr)) return hr;
      }
      ++locks_;
      *data = bytes();
      if (max_length != nullptr) *max_length = max_length_;
      if (current_length != nullptr) *current_length = current_length_;
      return mf::S_OK;
    });
  }
  HRESULT Unlock() override {
    return com::exception_barrier([&] {
      base::MutexLock lock(mutex_);
      // Unlocking more times than locking is refused, and the count is left unchanged.
      if (locks_ == 0) return mf::MF_E_INVALIDREQUEST;
      --locks_;
      return mf::S_OK;
    });
  }
  HRESULT GetCurrentLength(DWORD* length) override {
    return com::exception_barrier([&] {
      if (length == nullptr) return mf::E_POINTER;
      base::MutexLock lock(mutex_);
      *length = current_length_;
      return mf::S_OK;
    });
  }
  HRESULT SetCurrentLength(DWORD length) override {
    return com::exception_barrier([&] {
      base::MutexLock lock(mutex_);
      // The length can be set anywhere from 0 up to max_length_, but not past it.
      if (length > max_length_) return mf::E_INVALIDARG;
      current_length_ = length;
      return mf::S_OK;
    });
  }
  HRESULT GetMaxLength(DWORD* length) override {
    return com::exception_barrier([&] {
      if (length == nullptr) return mf::E_POINTER;
      *length = max_length_;
      return mf::S_OK;
    });
  }

 protected:
  LockableBuffer(DWORD max_length, DWORD current_length)
      : max_length_(max_length), current_length_(current_length) {}

  // Both run under the buffer's lock: `first_lock` when a lock begins while none is held,
  // `bytes` for every lock after it succeeded.
  virtual HRESULT first_lock() REQUIRES(mutex_) { return mf::S_OK; }
  virtual uint8_t* bytes() REQUIRES(mutex_) = 0;

  const DWORD max_length_;
  base::Mutex mutex_;

 private:
  DWORD current_length_ GUARDED_BY(mutex_);
  // The number of Lock calls not yet matched by an Unlock.
  uint32_t locks_ GUARDED_BY(mutex_) = 0;
};

// Plain memory: the bytes are the allocation passed in, and the current length starts at 0.
class MemoryBuffer final : public LockableBuffer<> {
 public:
  MemoryBuffer(std::unique_ptr<uint8_t[]> data, DWORD max_length)
      : LockableBuffer(max_length, 0), data_(std::move(data)) {}

 private:
  uint8_t* bytes() override { return data_.get(); }

  const std::unique_ptr<uint8_t[]> data_;
};

// The format and size of one subresource of a texture.
struct SubresourcePlane {
  d3d11::DXGI_FORMAT format = d3d11::DXGI_FORMAT_UNKNOWN;
  uint32_t width = 0;
  uint32_t height = 0;

  // D3D11 numbers subresources mip-first within each array slice, so the remainder is the mip
  // level. With 3 mip levels, subresource 4 is mip 1 of slice 1, and a 1920x1080 texture gives
  // 960x540. Each dimension stops shrinking at 1.
  static SubresourcePlane of(d3d11::ID3D11Texture2D* texture, uint32_t subresource) {
    d3d11::D3D11_TEXTURE2D_DESC desc{};
    texture->GetDesc(&desc);
    // A description reporting 0 mip levels is treated as having one.
    const uint32_t mips = desc.MipLevels == 0 ? 1 : desc.MipLevels;
    const uint32_t mip = subresource % mips;
    return {desc.Format, std::max<uint32_t>(1, desc.Width >> mip), std::max<uint32_t>(1, desc.Height >> mip)};
  }
};

// Exposes a D3D11 texture subresource as a media buffer. Its maximum length is the packed size of
// the subresource's plane, which is 0 for formats packed_size does not know. on_release runs when
// the buffer is destroyed.
class SurfaceBuffer final : public LockableBuffer<mf::IMFDXGIBuffer> {
 public:
  // `plane` is the subresource's, from `SubresourcePlane::of`.
  SurfaceBuffer(ComPtr<d3d11::ID3D11Texture2D> texture, uint32_t subresource, SubresourcePlane plane,
                DWORD current_length, std::function<void()> on_release)
      : LockableBuffer(static_cast<DWORD>(packed_size(plane.format, plane.width, plane.height)), current_length),
        texture_(std::move(texture)),
        subresource_(subresource),
        format_(plane.format),
        width_(plane.width),
        height_(plane.height),
        on_release_(std::move(on_release)) {}
  ~SurfaceBuffer() {
    // Runs only when a callback was given.
    if (on_release_) on_release_();
  }

  // IMFDXGIBuffer
  HRESULT GetResource(REFIID iid, void** out) override {
    return com::exception_barrier([&] {
      if (out == nullptr) return mf::E_POINTER;
      *out = nullptr;
      // Hands out the texture under whichever interface the caller asks for; QueryInterface adds
      // the reference.
      return texture_->QueryInterface(iid, out);
    });
  }
  HRESULT GetSubresourceIndex(mf::UINT32* index) override {
    return com::exception_barrier([&] {
      if (index == nullptr) return mf::E_POINTER;
      *index = subresource_;
      return mf::S_OK;
    });
  }

 private:
  uint8_t* bytes() override REQUIRES(mutex_) { return bytes_.data(); }

  // Copies the subresource into `bytes_` through a staging texture.
  HRESULT first_lock() override REQUIRES(mutex_) {
    // Zero means the format has no packed size, so there is nothing to copy.
    if (max_length_ == 0) return mf::MF_E_INVALIDREQUEST;
    // The memory first: failing for want of it leaves nothing mapped.
    bytes_.resize(max_length_);
    ComPtr<d3d11::ID3D11Device> device;
    texture_->GetDevice(device.ReleaseAndGetAddressOf());
    if (!device) return mf::E_POINTER;
    ComPtr<d3d11::ID3D11DeviceContext> context;
    device->GetImmediateContext(context.ReleaseAndGetAddressOf());
    if (!context) return mf::E_POINTER;
    d3d11::D3D11_TEXTURE2D_DESC desc{};
    desc.Width = width_;
    desc.Height = height_;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.SampleDesc.Count = 1;
    desc.Format = format_;
    // Map can read only from a staging texture with CPU read access. This one holds a single mip
    // of the subresource's size, so the copy lands at subresource 0.
    desc.Usage = d3d11::D3D11_USAGE_STAGING;
    desc.CPUAccessFlags = d3d11::D3D11_CPU_ACCESS_READ;
    ComPtr<d3d11::ID3D11Texture2D> staging;
    HRESULT hr = device->CreateTexture2D(&desc, nullptr, staging.ReleaseAndGetAddressOf());
    if (mf::failed(hr)) return hr;
    // Copies the whole subresource on the immediate context; Map below waits until the copy has
    // finished.
    context->CopySubresourceRegion(staging.Get(), 0, 0, 0, 0, texture_.Get(), subresource_, nullptr);
    d3d11::D3D11_MAPPED_SUBRESOURCE mapped{};
    hr = context->Map(staging.Get(), 0, d3d11::D3D11_MAP_READ, 0, &mapped);
    if (mf::failed(hr)) return hr;
    const auto* source = static_cast<const uint8_t*>(mapped.pData);
    // Rows are stored packed, with no padding. NV12 rows are width bytes and BGRA rows are 4 bytes
    // per pixel, while mapped.RowPitch may be wider.
    const size_t row = format_ == d3d11::DXGI_FORMAT_NV12 ? width_ : size_t{width_} * 4;
    // NV12 holds the luma rows followed by half as many chroma rows, rounded up. A height of 1080
    // gives 1620 rows, matching packed_size.
    const uint32_t rows = format_ == d3d11::DXGI_FORMAT_NV12 ? height_ + (height_ + 1) / 2 : height_;
    for (uint32_t y = 0; y < rows; ++y) {
      std::memcpy(bytes_.data() + y * row, source + size_t{y} * mapped.RowPitch, row);
    }
    // Unmapped before returning. bytes_ keeps the copy until the next first lock refreshes it.
    context->Unmap(staging.Get(), 0);
    return mf::S_OK;
  }

  const ComPtr<d3d11::ID3D11Texture2D> texture_;
  const uint32_t subresource_;
  const d3d11::DXGI_FORMAT format_;
  const uint32_t width_;
  const uint32_t height_;
  std::vector<uint8_t> bytes_ GUARDED_BY(mutex_);
  std::function<void()> on_release_;
};

// The sample's mutex is held throughout, so buffers_ cannot change while the pieces are joined.
HRESULT Sample::convert_to_contiguous_buffer(mf::IMFMediaBuffer** buffer) {
  if (buffer == nullptr) return mf::E_POINTER;
  *buffer = nullptr;
  base::MutexLock lock(mutex_);
  // A sample with no buffers has nothing to join.
  if (buffers_.empty()) return mf::E_UNEXPECTED;
  // A single buffer is returned as it is, with a new reference, and nothing is copied.
  if (buffers_.size() == 1) {
    *buffer = ComPtr<mf::IMFMediaBuffer>(buffers_[0]).Detach();
    return mf::S_OK;
  }
  size_t total = 0;
  if (HRESULT hr = total_length(&total); mf::failed(hr)) return hr;
  // Media buffer lengths are DWORDs, so a total beyond 32 bits cannot be held.
  if (total > UINT32_MAX) return mf::E_OUTOFMEMORY;
  ComPtr<mf::IMFMediaBuffer> joined = make_memory_buffer(total);
  if (!joined) return mf::E_OUTOFMEMORY;
  mf::BYTE* target = nullptr;
  HRESULT hr = joined->Lock(&target, nullptr, nullptr);
  if (mf::failed(hr)) return hr;
  size_t offset = 0;
  // Each piece is copied at the running offset: pieces of 100 and 50 bytes land at 0 and 100 of a
  // 150-byte buffer.
  for (const auto& one : buffers_) {
    mf::BYTE* data = nullptr;
    DWORD length = 0;
    hr = one->Lock(&data, nullptr, &length);
    // A piece that cannot be locked stops the copy. The joined buffer is still unlocked, the error
    // is returned, and the sample keeps its pieces.
    if (mf::failed(hr)) break;
    std::memcpy(target + offset, data, length);
    offset += length;
    one->Unlock();
  }
  joined->Unlock();
  if (mf::failed(hr)) return hr;
  // A new memory buffer starts with a current length of 0, so without this step it would read as
  // empty.
  joined->SetCurrentLength(static_cast<DWORD>(total));
  // As on the platform, the sample keeps the joined buffer in place of its pieces.
  buffers_.clear();
  buffers_.push_back(joined);
  *buffer = joined.Detach();
  return mf::S_OK;
}

// ---------------------------------------------------------------------------------------
// Collection

class Collection final : public com::Object<mf::IMFCollection> {
 public:
  HRESULT GetElementCount(DWORD* count) override {
    return com::exception_barrier([&] {
      if (count == nullptr) return mf::E_POINTER;
      base::MutexLock lock(mutex_);
      *count = static_cast<DWORD>(elements_.size());
      return mf::S_OK;
    });
  }
  HRESULT GetElement(DWORD index, mf::IUnknown** element) override {
    return com::exception_barrier([&] {
      if (element == nullptr) return mf::E_POINTER;
      *element = nullptr;
      base::MutexLock lock(mutex_);
      // The same reference rule as Sample::GetBufferByIndex: the caller gets its own reference,
      // and the collection keeps one.
      if (index >= elements_.size()) return mf::E_INVALIDARG;
      *element = ComPtr<mf::IUnknown>(elements_[index]).Detach();
      return mf::S_OK;
    });
  }
  HRESULT AddElement(mf::IUnknown* element) override {
    return com::exception_barrier([&] {
      base::MutexLock lock(mutex_);
      // A null element is stored as it is and read back as null.
      elements_.emplace_back(element);
      return mf::S_OK;
    });
  }

 private:
  base::Mutex mutex_;
  std::vector<ComPtr<mf::IUnknown>> elements_ GUARDED_BY(mutex_);
};

}  // namespace

// ---------------------------------------------------------------------------------------
// AttributeStore

HRESULT AttributeStore::type_of(const mf::GUID& key, mf::MF_ATTRIBUTE_TYPE* type) const {
  if (type == nullptr) return mf::E_POINTER;
  // A recursive lock lets a thread that already holds it take it again.
  base::RecursiveMutexLock lock(mutex_);
  auto it = items_.find(key);
  if (it == items_.end()) return mf::MF_E_ATTRIBUTENOTFOUND;
  // Indexed by the variant's alternative index, so this list must stay in the same order as
  // Value's alternatives.
  static constexpr mf::MF_ATTRIBUTE_TYPE kTypes[] = {
      mf::MF_ATTRIBUTE_UINT32, mf::MF_ATTRIBUTE_UINT64, mf::MF_ATTRIBUTE_DOUBLE,  mf::MF_ATTRIBUTE_GUID,
      mf::MF_ATTRIBUTE_STRING, mf::MF_ATTRIBUTE_BLOB,   mf::MF_ATTRIBUTE_IUNKNOWN};
  *type = kTypes[it->second.index()];
  return mf::S_OK;
}

HRESULT AttributeStore::value_of(const mf::GUID& key, Value* value) const {
  base::RecursiveMutexLock lock(mutex_);
  auto it = items_.find(key);
  if (it == items_.end()) return mf::MF_E_ATTRIBUTENOTFOUND;
  *value = it->second;
  return mf::S_OK;
}

void AttributeStore::set(const mf::GUID& key, Value value) {
  base::RecursiveMutexLock lock(mutex_);
  // The value for an existing key is replaced.
  items_.insert_or_assign(key, std::move(value));
}

HRESULT AttributeStore::erase(const mf::GUID& key) {
  base::RecursiveMutexLock lock(mutex_);
  // Erasing a key that is not present still succeeds.
  items_.erase(key);
  return mf::S_OK;
}

void AttributeStore::clear() {
  base::RecursiveMutexLock lock(mutex_);
  items_.clear();
}

size_t AttributeStore::size() const {
  base::RecursiveMutexLock lock(mutex_);
  return items_.size();
}

HRESULT AttributeStore::key_at(size_t index, mf::GUID* key, mf::MF_ATTRIBUTE_TYPE* type) const {
  if (key == nullptr) return mf::E_POINTER;
  mf::GUID found{};
  {
    base::RecursiveMutexLock lock(mutex_);
    // Indexes count keys in the map's GUID order, so an index names the same key only while the
    // store is unchanged.
    if (index >= items_.size()) return mf::E_INVALIDARG;
    found = std::next(items_.begin(), static_cast<ptrdiff_t>(index))->first;
  }
  *key = found;
  // The lock is released first, and type_of takes it again to look up the type.
  return type == nullptr ? mf::S_OK : type_of(found, type);
}

std::map<mf::GUID, AttributeStore::Value> AttributeStore::snapshot() const {
  base::RecursiveMutexLock lock(mutex_);
  // Returns a copy, so callers can read it without holding the store's lock.
  return items_;
}

// ---------------------------------------------------------------------------------------
// Values as PROPVARIANTs

HRESULT to_propvariant(const AttributeStore::Value& value, mf::PROPVARIANT* out) {
  if (out == nullptr) return mf::E_POINTER;
  // out is cleared first, so it is defined even when the copy fails.
  mf::PropVariantInit(out);
  // Left as VT_EMPTY when value holds none of the alternatives below, so out then becomes an empty
  // variant.
  mf::PROPVARIANT made;
  mf::PropVariantInit(&made);
  if (const auto* v = std::get_if<mf::UINT32>(&value)) {
    made.vt = mf::VT_UI4;
    made.ulVal = *v;
  } else if (const auto* v = std::get_if<mf::UINT64>(&value)) {
    made.vt = mf::VT_UI8;
    made.uhVal.QuadPart = *v;
  } else if (const auto* v = std::get_if<double>(&value)) {
    made.vt = mf::VT_R8;
    made.dblVal = *v;
  } else if (const auto* v = std::get_if<mf::GUID>(&value)) {
    made.vt = mf::VT_CLSID;
    // const_cast is needed only because PROPVARIANT fields are non-const; nothing is written
    // through made.
    made.puuid = const_cast<mf::GUID*>(v);
  } else if (const auto* v = std::get_if<std::u16string>(&value)) {
    made.vt = mf::VT_LPWSTR;
    made.pwszVal = const_cast<char16_t*>(v->c_str());
  } else if (const auto* v = std::get_if<std::vector<uint8_t>>(&value)) {
    made.vt = mf::VT_VECTOR | mf::VT_UI1;
    made.caub.cElems = static_cast<com::ULONG>(v->size());
    made.caub.pElems = const_cast<uint8_t*>(v->data());
  } else if (const auto* v = std::get_if<ComPtr<mf::IUnknown>>(&value)) {
    made.vt = mf::VT_UNKNOWN;
    made.punkVal = v->Get();
  }
  // `made` borrows from `value`; the copy owns its parts.
  return mf::PropVariantCopy(out, &made);
}

HRESULT from_propvariant(const mf::PROPVARIANT& value, AttributeStore::Value* out) {
  // Each value is copied out, so out never points into the PROPVARIANT. An IUnknown gains a
  // reference held by the ComPtr.
  switch (value.vt) {
    case mf::VT_UI4:
      *out = mf::UINT32{value.ulVal};
      return mf::S_OK;
    case mf::VT_UI8:
      *out = mf::UINT64{value.uhVal.QuadPart};
      return mf::S_OK;
    case mf::VT_R8:
      *out = value.dblVal;
      return mf::S_OK;
    case mf::VT_CLSID:
      if (value.puuid == nullptr) return mf::E_POINTER;
      *out = *value.puuid;
      return mf::S_OK;
    case mf::VT_LPWSTR:
      if (value.pwszVal == nullptr) return mf::E_POINTER;
      *out = std::u16string(value.pwszVal);
      return mf::S_OK;
    case mf::VT_VECTOR | mf::VT_UI1:
      // An empty blob may carry a null element pointer; a non-empty one may not.
      if (value.caub.pElems == nullptr && value.caub.cElems > 0) return mf::E_POINTER;
      *out = std::vector<uint8_t>(value.caub.pElems, value.caub.pElems + value.caub.cElems);
      return mf::S_OK;
    case mf::VT_UNKNOWN:
      if (value.punkVal == nullptr) return mf::E_POINTER;
      *out = ComPtr<mf::IUnknown>(value.punkVal);
      return mf::S_OK;
    default:
      // Any other variant type, VT_EMPTY included, cannot be stored.
      return mf::MF_E_INVALIDTYPE;
  }
}

bool same_value(const AttributeStore::Value& a, const AttributeStore::Value& b) {
  // Values of different types never match, even a UINT32 and a UINT64 holding the same number.
  if (a.index() != b.index()) return false;
  if (const auto* object = std::get_if<ComPtr<mf::IUnknown>>(&a)) {
    // Objects match only when they are the same pointer.
    return object->Get() == std::get<ComPtr<mf::IUnknown>>(b).Get();
  }
  return std::visit(
      [&](const auto& left) {
        using T = std::decay_t<decltype(left)>;
        if constexpr (std::is_same_v<T, ComPtr<mf::IUnknown>>) {
          return false;
        } else {
          return left == std::get<T>(b);
        }
      },
      a);
}

namespace {

// Whether every item of `from` is in `in` with the same value.
HRESULT items_contained(mf::IMFAttributes* from, mf::IMFAttributes* in, bool* contained) {
  mf::UINT32 count = 0;
  HRESULT hr = from->GetCount(&count);
  if (mf::failed(hr)) return hr;
  *contained = true;
  // Stops at the first key that is missing or differs. An empty `from` counts as contained in
  // anything.
  for (mf::UINT32 i = 0; i < count && *contained; ++i) {
    mf::GUID key;
    mf::PROPVARIANT value;
    mf::PropVariantInit(&value);
    hr = from->GetItemByIndex(i, &key, &value);
    if (mf::failed(hr)) return hr;
    mf::BOOL same = mf::FALSE;
    hr = in->CompareItem(key, value, &same);
    // Cleared before hr is checked, so the copied value is freed on both paths.
    mf::PropVariantClear(&value);
    if (mf::failed(hr)) return hr;
    *contained = same != mf::FALSE;
  }
  return mf::S_OK;
}

// Whether the keys that both hold have the same values.
HRESULT intersection_matches(mf::IMFAttributes* ours, mf::IMFAttributes* theirs, bool* matches) {
  mf::UINT32 count = 0;
  HRESULT hr = ours->GetCount(&count);
  if (mf::failed(hr)) return hr;
  *matches = true;
  for (mf::UINT32 i = 0; i < count && *matches; ++i) {
    mf::GUID key;
    mf::PROPVARIANT value;
    mf::PropVariantInit(&value);
    hr = ours->GetItemByIndex(i, &key, &value);
    if (mf::failed(hr)) return hr;
    // Present in theirs: asked without copying the value, which could fail for want of memory.
    mf::MF_ATTRIBUTE_TYPE type{};
    // Keys missing from theirs are skipped and do not affect the result.
    if (mf::succeeded(theirs->GetItemType(key, &type))) {
      mf::BOOL same = mf::FALSE;
      hr = theirs->CompareItem(key, value, &same);
      *matches = mf::succeeded(hr) && same != mf::FALSE;
    }
    mf::PropVariantClear(&value);
    // A failed CompareItem is returned as an error, after the copied value has been freed.
    if (mf::failed(hr)) return hr;
  }
  return mf::S_OK;
}

}  // namespace

HRESULT compare_attributes(mf::IMFAttributes* ours, mf::IMFAttributes* theirs, mf::MF_ATTRIBUTES_MATCH_TYPE type,
                           mf::BOOL* result) {
  // On every error return after this check, *result is left FALSE.
  if (theirs == nullptr || result == nullptr) return mf::E_POINTER;
  *result = mf::FALSE;
  bool match = false;
  HRESULT hr = mf::S_OK;
  switch (type) {
    case mf::MF_ATTRIBUTES_MATCH_OUR_ITEMS:
      hr = items_contained(ours, theirs, &match);
      break;
    case mf::MF_ATTRIBUTES_MATCH_THEIR_ITEMS:
      hr = items_contained(theirs, ours, &match);
      break;
    case mf::MF_ATTRIBUTES_MATCH_ALL_ITEMS: {
      mf::UINT32 our_count = 0, their_count = 0;
      // When the counts differ, the result is false without comparing any items.
      if (mf::failed(hr = ours->GetCount(&our_count)) || mf::failed(hr = theirs->GetCount(&their_count))) break;
      if (our_count == their_count) hr = items_contained(ours, theirs, &match);
      break;
    }
    case mf::MF_ATTRIBUTES_MATCH_INTERSECTION:
      hr = intersection_matches(ours, theirs, &match);
      break;
    case mf::MF_ATTRIBUTES_MATCH_SMALLER: {
      mf::UINT32 our_count = 0, their_count = 0;
      if (mf::failed(hr = ours->GetCount(&our_count)) || mf::failed(hr = theirs->GetCount(&their_count))) break;
      // The smaller set is checked inside the larger. With ours at 2 items and theirs at 5, ours
      // is checked in theirs; equal counts also check ours in theirs.
      hr = our_count <= their_count ? items_contained(ours, theirs, &match) : items_contained(theirs, ours, &match);
      break;
    }
    default:
      // An unknown match type is rejected before anything is read.
      return mf::E_INVALIDARG;
  }
  if (mf::failed(hr)) return hr;
  *result = match ? mf::TRUE : mf::FALSE;
  return mf::S_OK;
}

// ---------------------------------------------------------------------------------------
// Factories

ComPtr<mf::IMFAttributes> make_attributes() { return adopt<mf::IMFAttributes>(new Attributes()); }
ComPtr<mf::IMFMediaType> make_media_type() { return adopt<mf::IMFMediaType>(new MediaType()); }
ComPtr<mf::IMFSample> make_sample() { return adopt<mf::IMFSample>(new Sample()); }

ComPtr<mf::IMFMediaBuffer> make_memory_buffer(size_t max_length) {
  // Media buffer lengths are DWORDs, so larger sizes yield no buffer.
  if (max_length > UINT32_MAX) return nullptr;
  // A zero-length request still allocates one byte so the buffer has a non-null pointer. The
  // trailing () zero-fills the memory.
  std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[max_length == 0 ? 1 : max_length]());
  if (!data) return nullptr;
  return adopt<mf::IMFMediaBuffer>(new MemoryBuffer(std::move(data), static_cast<DWORD>(max_length)));
}

ComPtr<mf::IMFMediaBuffer> make_surface_buffer(ComPtr<d3d11::ID3D11Texture2D> texture, uint32_t subresource,
                                               uint32_t current_length, std::function<void()> on_release) {
  // The plane is read before the texture is moved into the buffer.
  const SubresourcePlane plane = SubresourcePlane::of(texture.Get(), subresource);
  return adopt<mf::IMFMediaBuffer>(
      new SurfaceBuffer(std::move(texture), subresource, plane, current_length, std::move(on_release)));
}

// NV12 at 1920x1080 is 1920 × (1080 + 540) = 3,110,400 bytes, and BGRA is 4 bytes per pixel. Any
// other format gives 0, which surface buffers treat as impossible to lock.
size_t packed_size(d3d11::DXGI_FORMAT format, uint32_t width, uint32_t height) {
  switch (format) {
    case d3d11::DXGI_FORMAT_NV12:
      return size_t{width} * (size_t{height} + (size_t{height} + 1) / 2);
    case d3d11::DXGI_FORMAT_B8G8R8A8_UNORM:
      return size_t{width} * height * 4;
    default:
      return 0;
  }
}

}  // namespace mf_impl

// ---------------------------------------------------------------------------------------
// The platform's creation functions

namespace mf {

// The initial size is ignored, since the store grows as items are set.
HRESULT MFCreateAttributes(IMFAttributes** attributes, UINT32 /*initial_size*/) {
  return com::exception_barrier([&] {
    if (attributes == nullptr) return E_POINTER;
    *attributes = nullptr;
    // Any result other than S_OK from intercept is returned as this call's failure, with
    // *attributes still null.
    if (HRESULT forced = mf_impl::intercept(stand_in::Call::MFCreateAttributes); forced != S_OK) return forced;
    *attributes = mf_impl::make_attributes().Detach();
    return S_OK;
  });
}

HRESULT MFCreateMediaType(IMFMediaType** type) {
  return com::exception_barrier([&] {
    // Unlike the neighbouring functions, this one has no intercept check.
    if (type == nullptr) return E_POINTER;
    *type = mf_impl::make_media_type().Detach();
    return S_OK;
  });
}

HRESULT MFCreateMemoryBuffer(DWORD max_length, IMFMediaBuffer** buffer) {
  return com::exception_barrier([&] {
    if (buffer == nullptr) return E_POINTER;
    *buffer = nullptr;
    if (HRESULT forced = mf_impl::intercept(stand_in::Call::MFCreateMemoryBuffer); forced != S_OK) return forced;
    ComPtr<IMFMediaBuffer> made = mf_impl::make_memory_buffer(max_length);
    if (!made) return E_OUTOFMEMORY;
    *buffer = made.Detach();
    return S_OK;
  });
}

HRESULT MFCreateSample(IMFSample** sample) {
  return com::exception_barrier([&] {
    if (sample == nullptr) return E_POINTER;
    *sample = nullptr;
    if (HRESULT forced = mf_impl::intercept(stand_in::Call::MFCreateSample); forced != S_OK) return forced;
    *sample = mf_impl::make_sample().Detach();
    return S_OK;
  });
}

HRESULT MFCreateCollection(IMFCollection** collection) {
  return com::exception_barrier([&] {
    if (collection == nullptr) return E_POINTER;
    *collection = new mf_impl::Collection();
    return S_OK;
  });
}

HRESULT MFCreateDXGISurfaceBuffer(REFIID iid, mf::IUnknown* surface, UINT32 subresource, BOOL /*bottom_up*/,
                                  IMFMediaBuffer** buffer) {
  return com::exception_barrier([&] {
    if (buffer == nullptr || surface == nullptr) return E_POINTER;
    *buffer = nullptr;
    // Only a Direct3D 11 texture is accepted as the surface.
    if (!(iid == IID_ID3D11Texture2D)) return E_INVALIDARG;
    ComPtr<d3d11::ID3D11Texture2D> texture;
    HRESULT hr = surface->QueryInterface(texture.ReleaseAndGetAddressOf());
    if (failed(hr)) return hr;
    if (!texture) return E_POINTER;
    d3d11::D3D11_TEXTURE2D_DESC desc{};
    texture->GetDesc(&desc);
    const uint32_t mips = desc.MipLevels == 0 ? 1 : desc.MipLevels;
    // Valid subresources run from 0 to mip levels times array slices, exclusive: 1 mip and 2
    // slices allow 0 and 1.
    if (subresource >= mips * desc.ArraySize) return E_INVALIDARG;
    *buffer = mf_impl::make_surface_buffer(std::move(texture), subresource, 0, nullptr).Detach();
    return S_OK;
  });
}

}  // namespace mf
