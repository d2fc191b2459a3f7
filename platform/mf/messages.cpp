/*
 * Turns Media Foundation HRESULTs into short English texts and gives any other code to the
 * Direct3D layer's error_message. It also supplies the init and clear helpers for the small
 * VARIANT used by codec properties.
 */
#include "platform/mf/mf.h"
#include "platform/mf/sink_writer.h"

namespace mf {

// Returns string literals, so callers must not free them. The switch covers only this layer's
// codes, and the default hands everything else to d3d11::error_message, so one call serves both
// layers.
const char* error_message(HRESULT hr) {
  switch (hr) {
    case MF_E_PLATFORM_NOT_INITIALIZED: return "Media Foundation is not started.";
    case MF_E_BUFFERTOOSMALL: return "The buffer is too small.";
    case MF_E_INVALIDREQUEST: return "The request does not fit the object's state.";
    case MF_E_INVALIDSTREAMNUMBER: return "The stream number is not valid.";
    case MF_E_INVALIDMEDIATYPE: return "The media type is invalid, inconsistent, or not supported.";
    case MF_E_NOTACCEPTING: return "The transform takes no more input until its output is read.";
    case MF_E_NO_MORE_TYPES: return "No more media types are offered.";
    case MF_E_INVALIDTYPE: return "The attribute holds a value of another type.";
    case MF_E_INVALIDINDEX: return "The index is invalid.";
    case MF_E_NO_SAMPLE_TIMESTAMP: return "The sample has no time stamp.";
    case MF_E_NO_SAMPLE_DURATION: return "The sample has no duration.";
    case MF_E_INVALID_STREAM_DATA: return "The stream data is invalid.";
    case MF_E_BAD_STARTUP_VERSION: return "The start-up version is not supported.";
    case MF_E_ATTRIBUTENOTFOUND: return "The attribute is not set.";
    case MF_E_SHUTDOWN: return "The object has been shut down.";
    case MF_E_SAMPLEALLOCATOR_EMPTY: return "Every output surface is in use.";
    case MF_E_TRANSFORM_TYPE_NOT_SET: return "A media type must be set first.";
    case MF_E_TRANSFORM_STREAM_CHANGE: return "The format of the stream changed.";
    case MF_E_TRANSFORM_NEED_MORE_INPUT: return "The transform needs more input.";
    case MF_E_TRANSFORM_CANNOT_CHANGE_MEDIATYPE_WHILE_PROCESSING:
      return "The media type cannot change while output is pending.";
    case MF_E_DXGI_DEVICE_NOT_INITIALIZED: return "The device manager holds no device.";
    case MF_E_DXGI_NEW_VIDEO_DEVICE: return "The device was replaced; open a new handle.";
    case MF_E_DXGI_VIDEO_DEVICE_LOCKED: return "The device is locked through another handle.";
    case MF_E_SINK_NO_SAMPLES_PROCESSED: return "No samples were processed by the sink.";
    case MF_E_TOPO_CODEC_NOT_FOUND: return "No suitable transform was found to encode or decode the content.";
    // General COM codes such as E_INVALIDARG also end up here.
    default: return d3d11::error_message(hr);
  }
}

// A null pointer is ignored without an error. Zeroing ullVal, the widest union member at eight
// bytes, also clears boolVal, ulVal and dblVal.
void VariantInit(VARIANT* value) {
  if (value == nullptr) return;
  value->vt = VT_EMPTY;
  value->ullVal = 0;
}

HRESULT VariantClear(VARIANT* value) {
  // Unlike VariantInit, a null pointer here is reported as E_INVALIDARG.
  if (value == nullptr) return E_INVALIDARG;
  // The subset holds no owned values, so clearing only empties the slot.
  VariantInit(value);
  return S_OK;
}

}  // namespace mf
