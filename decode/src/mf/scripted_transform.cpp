/*
 * Answers each transform call from the script fields and appends what it was asked to the record
 * fields. A test sets the script, runs the decoder, then reads the records. Pictures are samples
 * that wrap either a slice of the texture given at construction or a memory buffer. Each sample is
 * also kept in `handed_out`, so the test holds a reference to every picture.
 */
#include "decode/src/mf/scripted_transform.h"

#include "platform/mf/video_area.h"

namespace decode::testing {

ScriptedTransform::ScriptedTransform(mf::ComPtr<d3d11::ID3D11Texture2D> surfaces) : surfaces_(std::move(surfaces)) {
  // The attributes are made once here. `GetAttributes` rewrites `MF_SA_D3D11_AWARE` on every call,
  // so a change to the script between calls is seen.
  mf::MFCreateAttributes(attributes.ReleaseAndGetAddressOf(), 2);
}

mf::HRESULT ScriptedTransform::GetAttributes(mf::IMFAttributes** out) {
  if (attributes_fail) return mf::E_NOTIMPL;
  if (d3d11_aware) {
    attributes->SetUINT32(mf::MF_SA_D3D11_AWARE, *d3d11_aware);
  } else {
    attributes->DeleteItem(mf::MF_SA_D3D11_AWARE);
  }
  *out = mf::ComPtr<mf::IMFAttributes>(attributes).Detach();
  return mf::S_OK;
}

mf::HRESULT ScriptedTransform::GetOutputAvailableType(mf::DWORD stream, mf::DWORD index, mf::IMFMediaType** type) {
  // The index is recorded before any check, so refused and out-of-range requests also appear.
  output_type_indices.push_back(index);
  if (stream != 0) return mf::MF_E_INVALIDSTREAMNUMBER;
  // This fails only once a `SetOutputType` has succeeded. The first enumeration therefore runs
  // normally, and only a later renegotiation gets the scripted failure.
  if (output_types_fail_at && output_types_set >= 1) return *output_types_fail_at;
  // For example, with one subtype, index 0 yields a type and index 1 yields `MF_E_NO_MORE_TYPES`.
  if (index >= output_subtypes.size()) return mf::MF_E_NO_MORE_TYPES;
  mf::MFCreateMediaType(type);
  (*type)->SetGUID(mf::MF_MT_MAJOR_TYPE, mf::MFMediaType_Video);
  (*type)->SetGUID(mf::MF_MT_SUBTYPE, output_subtypes[index]);
  (*type)->SetUINT32(mf::MF_MT_DEFAULT_STRIDE, 1000 + index);  // tells the types apart
  if (output_frame_size) {
    mf::MFSetAttributeSize(*type, mf::MF_MT_FRAME_SIZE, output_frame_size->first, output_frame_size->second);
  }
  if (output_aperture) {
    // The area starts at offset zero on both axes, with the width and height taken from
    // `output_aperture`.
    const mf::MFVideoArea area{
        {0, 0}, {0, 0}, {static_cast<int32_t>(output_aperture->first), static_cast<int32_t>(output_aperture->second)}};
    (*type)->SetBlob(mf::MF_MT_MINIMUM_DISPLAY_APERTURE, reinterpret_cast<const mf::UINT8*>(&area), sizeof area);
  }
  return mf::S_OK;
}

mf::HRESULT ScriptedTransform::SetInputType(mf::DWORD, mf::IMFMediaType* type, mf::DWORD) {
  // A scripted failure leaves `input_type` as it was.
  if (mf::failed(set_input_type_result)) return set_input_type_result;
  input_type = mf::ComPtr<mf::IMFMediaType>(type);
  return mf::S_OK;
}

mf::HRESULT ScriptedTransform::SetOutputType(mf::DWORD, mf::IMFMediaType* type, mf::DWORD) {
  if (mf::failed(set_output_type_result)) return set_output_type_result;
  output_type = mf::ComPtr<mf::IMFMediaType>(type);
  // Only successful sets are counted; `GetOutputAvailableType` reads this count.
  ++output_types_set;
  return mf::S_OK;
}

mf::HRESULT ScriptedTransform::ProcessMessage(mf::MFT_MESSAGE_TYPE message, mf::ULONG_PTR parameter) {
  // The message is recorded before its scripted result is applied, so failed messages appear as
  // well. A success entry in the map falls through to normal handling.
  messages.push_back(message);
  auto it = message_results.find(message);
  if (it != message_results.end() && mf::failed(it->second)) return it->second;
  if (message == mf::MFT_MESSAGE_SET_D3D_MANAGER && parameter != 0) {
    // The manager passed by the decoder is kept through `QueryInterface`, which gives this object
    // its own reference.
    reinterpret_cast<mf::IUnknown*>(parameter)->QueryInterface(device_manager.ReleaseAndGetAddressOf());
  }
  return mf::S_OK;
}

mf::HRESULT ScriptedTransform::ProcessInput(mf::DWORD, mf::IMFSample* sample, mf::DWORD) {
  // On a scripted failure, nothing is recorded.
  if (mf::failed(process_input_result)) return process_input_result;
  InputRecord record;
  mf::LONGLONG value = 0;
  // A field stays empty when the sample does not carry it.
  if (mf::succeeded(sample->GetSampleTime(&value))) record.time = value;
  if (mf::succeeded(sample->GetSampleDuration(&value))) record.duration = value;
  mf::UINT32 clean_point = 0;
  if (mf::succeeded(sample->GetUINT32(mf::MFSampleExtension_CleanPoint, &clean_point))) {
    record.clean_point = clean_point;
  }
  mf::ComPtr<mf::IMFMediaBuffer> buffer;
  if (mf::succeeded(sample->ConvertToContiguousBuffer(buffer.ReleaseAndGetAddressOf()))) {
    mf::BYTE* data = nullptr;
    mf::DWORD length = 0;
    buffer->Lock(&data, nullptr, &length);
    // The bytes are copied so the record does not depend on the sample's buffer.
    record.bytes.assign(data, data + length);
    buffer->Unlock();
  }
  inputs.push_back(std::move(record));
  return mf::S_OK;
}

mf::HRESULT ScriptedTransform::ProcessOutput(mf::DWORD, mf::DWORD count, mf::MFT_OUTPUT_DATA_BUFFER* buffers,
                                             mf::DWORD* status) {
  ++process_output_calls;
  // The caller must offer exactly one buffer and no sample of its own, because this transform
  // allocates the sample.
  if (count != 1 || buffers[0].pSample != nullptr) return mf::E_INVALIDARG;
  *status = 0;
  // An empty script consumes nothing and keeps asking for input.
  if (outputs.empty()) return mf::MF_E_TRANSFORM_NEED_MORE_INPUT;
  const OutputStep step = outputs.front();
  outputs.pop_front();
  // Events are attached before the step's kind is handled, so even a failure or need-more-input
  // step hands out a collection.
  if (step.with_events) {
    mf::ComPtr<mf::IMFCollection> events;
    mf::MFCreateCollection(events.ReleaseAndGetAddressOf());
    events_handed_out.push_back(events);
    buffers[0].pEvents = events.Detach();
  }
  switch (step.kind) {
    case OutputStep::Kind::NeedMoreInput:
      return mf::MF_E_TRANSFORM_NEED_MORE_INPUT;
    case OutputStep::Kind::StreamChange:
      // Clearing the output type lets a test see whether the decoder sets a new one.
      output_type = nullptr;
      return mf::MF_E_TRANSFORM_STREAM_CHANGE;
    case OutputStep::Kind::NoSample:
      return mf::S_OK;
    case OutputStep::Kind::Failure:
      return step.result;
    case OutputStep::Kind::Picture:
    case OutputStep::Kind::PictureInMemory:
      break;
  }
  mf::ComPtr<mf::IMFMediaBuffer> buffer;
  if (step.kind == OutputStep::Kind::PictureInMemory) {
    mf::MFCreateMemoryBuffer(16, buffer.ReleaseAndGetAddressOf());
  } else {
    // The picture is slice `step.subresource` of `surfaces_`.
    mf::MFCreateDXGISurfaceBuffer(mf::IID_ID3D11Texture2D, surfaces_.Get(), step.subresource, mf::FALSE,
                                  buffer.ReleaseAndGetAddressOf());
  }
  mf::ComPtr<mf::IMFSample> sample;
  mf::MFCreateSample(sample.ReleaseAndGetAddressOf());
  sample->AddBuffer(buffer.Get());
  // When `has_time` is false, the sample is left without a time.
  if (step.has_time) sample->SetSampleTime(step.time);
  if (step.duration) sample->SetSampleDuration(*step.duration);
  handed_out.push_back(sample);
  buffers[0].pSample = sample.Detach();
  return mf::S_OK;
}

mf::HRESULT ScriptedTransform::SetValue(const mf::GUID* api, mf::VARIANT* value) {
  // Only the low-latency value is recorded; every other API is accepted and ignored.
  if (*api == mf::CODECAPI_AVLowLatencyMode) low_latency_value = *value;
  return mf::S_OK;
}

}  // namespace decode::testing
