// A decoder transform that answers from a script, for tests of the decoder and its users: it
// records what the decoder asks of it and hands out the outputs it was given.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "platform/com/object.h"
#include "platform/d3d11/d3d11.h"
#include "platform/mf/mf.h"

namespace decode::testing {

// One answer of `ProcessOutput`.
struct OutputStep {
  enum class Kind { Picture, NoSample, StreamChange, NeedMoreInput, Failure, PictureInMemory };
  Kind kind = Kind::Picture;
  int64_t time = 0;
  bool has_time = true;
  std::optional<int64_t> duration;
  uint32_t subresource = 0;
  mf::HRESULT result = mf::S_OK;  // for Failure
  bool with_events = false;       // hand out an event collection too

  static OutputStep picture(int64_t time, std::optional<int64_t> duration = std::nullopt, uint32_t subresource = 0) {
    return {Kind::Picture, time, true, duration, subresource};
  }
  static OutputStep need_more_input() { return {Kind::NeedMoreInput}; }
  static OutputStep stream_change() { return {Kind::StreamChange}; }
  static OutputStep no_sample() { return {Kind::NoSample}; }
  static OutputStep failure(mf::HRESULT hr) {
    OutputStep step{Kind::Failure};
    step.result = hr;
    return step;
  }
};

// What the decoder gave as input.
struct InputRecord {
  std::optional<int64_t> time;
  std::optional<int64_t> duration;
  std::optional<uint32_t> clean_point;
  std::vector<uint8_t> bytes;
};

class ScriptedTransform final : public com::Object<mf::IMFTransform, mf::ICodecAPI> {
 public:
  // Output pictures are slices of `surfaces` (NV12).
  explicit ScriptedTransform(mf::ComPtr<d3d11::ID3D11Texture2D> surfaces);

  // --- Script (set before use)
  std::optional<mf::UINT32> d3d11_aware = 1;  // none: the attribute is missing
  bool attributes_fail = false;
  bool offers_codec_api = true;
  std::vector<mf::GUID> output_subtypes = {mf::MFVideoFormat_NV12};  // by index; then MF_E_NO_MORE_TYPES
  std::optional<mf::HRESULT> output_types_fail_at;                    // GetOutputAvailableType fails from here on
  // The frame size and display aperture every offered output type names; none: left out.
  std::optional<std::pair<mf::UINT32, mf::UINT32>> output_frame_size;
  std::optional<std::pair<mf::UINT32, mf::UINT32>> output_aperture;
  std::map<mf::MFT_MESSAGE_TYPE, mf::HRESULT> message_results;
  mf::HRESULT set_input_type_result = mf::S_OK;
  mf::HRESULT set_output_type_result = mf::S_OK;
  mf::HRESULT process_input_result = mf::S_OK;
  std::deque<OutputStep> outputs;  // consumed one per ProcessOutput; when empty: need more input

  // --- Records
  std::vector<mf::MFT_MESSAGE_TYPE> messages;
  std::vector<InputRecord> inputs;
  mf::ComPtr<mf::IMFMediaType> input_type;
  mf::ComPtr<mf::IMFMediaType> output_type;
  std::vector<mf::DWORD> output_type_indices;  // every index asked of GetOutputAvailableType
  int output_types_set = 0;
  std::optional<mf::VARIANT> low_latency_value;
  mf::ComPtr<mf::IMFAttributes> attributes;
  mf::ComPtr<mf::IMFDXGIDeviceManager> device_manager;
  std::vector<mf::ComPtr<mf::IMFSample>> handed_out;  // every sample handed out
  std::vector<mf::ComPtr<mf::IMFCollection>> events_handed_out;
  int process_output_calls = 0;

  // IMFTransform
  mf::HRESULT GetInputStreamInfo(mf::DWORD, mf::MFT_INPUT_STREAM_INFO*) override { return mf::E_NOTIMPL; }
  mf::HRESULT GetOutputStreamInfo(mf::DWORD, mf::MFT_OUTPUT_STREAM_INFO*) override { return mf::E_NOTIMPL; }
  mf::HRESULT GetAttributes(mf::IMFAttributes** out) override;
  mf::HRESULT GetInputAvailableType(mf::DWORD, mf::DWORD, mf::IMFMediaType**) override { return mf::E_NOTIMPL; }
  mf::HRESULT GetOutputAvailableType(mf::DWORD stream, mf::DWORD index, mf::IMFMediaType** type) override;
  mf::HRESULT SetInputType(mf::DWORD stream, mf::IMFMediaType* type, mf::DWORD flags) override;
  mf::HRESULT SetOutputType(mf::DWORD stream, mf::IMFMediaType* type, mf::DWORD flags) override;
  mf::HRESULT GetInputCurrentType(mf::DWORD, mf::IMFMediaType**) override { return mf::E_NOTIMPL; }
  mf::HRESULT GetOutputCurrentType(mf::DWORD, mf::IMFMediaType**) override { return mf::E_NOTIMPL; }
  mf::HRESULT GetInputStatus(mf::DWORD, mf::DWORD*) override { return mf::E_NOTIMPL; }
  mf::HRESULT ProcessMessage(mf::MFT_MESSAGE_TYPE message, mf::ULONG_PTR parameter) override;
  mf::HRESULT ProcessInput(mf::DWORD stream, mf::IMFSample* sample, mf::DWORD flags) override;
  mf::HRESULT ProcessOutput(mf::DWORD flags, mf::DWORD count, mf::MFT_OUTPUT_DATA_BUFFER* buffers,
                            mf::DWORD* status) override;
#ifdef _WIN32
  // The SDK's transform has more methods than the stand-in's; the decoder calls none of them.
  mf::HRESULT GetStreamLimits(mf::DWORD*, mf::DWORD*, mf::DWORD*, mf::DWORD*) override { return mf::E_NOTIMPL; }
  mf::HRESULT GetStreamCount(mf::DWORD*, mf::DWORD*) override { return mf::E_NOTIMPL; }
  mf::HRESULT GetStreamIDs(mf::DWORD, mf::DWORD*, mf::DWORD, mf::DWORD*) override { return mf::E_NOTIMPL; }
  mf::HRESULT GetInputStreamAttributes(mf::DWORD, mf::IMFAttributes**) override { return mf::E_NOTIMPL; }
  mf::HRESULT GetOutputStreamAttributes(mf::DWORD, mf::IMFAttributes**) override { return mf::E_NOTIMPL; }
  mf::HRESULT DeleteInputStream(mf::DWORD) override { return mf::E_NOTIMPL; }
  mf::HRESULT AddInputStreams(mf::DWORD, mf::DWORD*) override { return mf::E_NOTIMPL; }
  mf::HRESULT GetOutputStatus(mf::DWORD*) override { return mf::E_NOTIMPL; }
  mf::HRESULT SetOutputBounds(LONGLONG, LONGLONG) override { return mf::E_NOTIMPL; }
  mf::HRESULT ProcessEvent(mf::DWORD, ::IMFMediaEvent*) override { return mf::E_NOTIMPL; }
#endif

  // ICodecAPI
  mf::HRESULT IsSupported(const mf::GUID*) override { return mf::S_OK; }
  mf::HRESULT GetValue(const mf::GUID*, mf::VARIANT*) override { return mf::E_NOTIMPL; }
  mf::HRESULT SetValue(const mf::GUID* api, mf::VARIANT* value) override;
#ifdef _WIN32
  mf::HRESULT IsModifiable(const mf::GUID*) override { return mf::E_NOTIMPL; }
  mf::HRESULT GetParameterRange(const mf::GUID*, mf::VARIANT*, mf::VARIANT*, mf::VARIANT*) override {
    return mf::E_NOTIMPL;
  }
  mf::HRESULT GetParameterValues(const mf::GUID*, mf::VARIANT**, ULONG*) override { return mf::E_NOTIMPL; }
  mf::HRESULT GetDefaultValue(const mf::GUID*, mf::VARIANT*) override { return mf::E_NOTIMPL; }
  mf::HRESULT RegisterForEvent(const mf::GUID*, LONG_PTR) override { return mf::E_NOTIMPL; }
  mf::HRESULT UnregisterForEvent(const mf::GUID*) override { return mf::E_NOTIMPL; }
  mf::HRESULT SetAllDefaults() override { return mf::E_NOTIMPL; }
  mf::HRESULT SetValueWithNotify(const mf::GUID*, mf::VARIANT*, mf::GUID**, ULONG*) override {
    return mf::E_NOTIMPL;
  }
  mf::HRESULT SetAllDefaultsWithNotify(mf::GUID**, ULONG*) override { return mf::E_NOTIMPL; }
  mf::HRESULT GetAllSettings(IStream*) override { return mf::E_NOTIMPL; }
  mf::HRESULT SetAllSettings(IStream*) override { return mf::E_NOTIMPL; }
  mf::HRESULT SetAllSettingsWithNotify(IStream*, mf::GUID**, ULONG*) override { return mf::E_NOTIMPL; }
#endif

 private:
  ~ScriptedTransform() override = default;
  // ICodecAPI only when the script offers it.
  mf::HRESULT answer(mf::REFIID iid, void* candidate, void** out) override {
    if (iid == mf::IID_ICodecAPI && !offers_codec_api) candidate = nullptr;
    return Implements::answer(iid, candidate, out);
  }

  mf::ComPtr<d3d11::ID3D11Texture2D> surfaces_;
};

// Reference count of an object beside the caller's own references: 0 when only the
// caller holds it.
template <typename T>
uint32_t other_references(T* object, uint32_t own) {
  object->AddRef();
  return object->Release() - own;
}

}  // namespace decode::testing
