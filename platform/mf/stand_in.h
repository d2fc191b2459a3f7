// What the Media Foundation stand-in offers beyond the platform's interfaces: the counts
// behind start-up and COM initialisation, and the calls that tests can make fail
// (platform/mf/faults.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/mf/mf.h"

namespace mf::stand_in {

// Successful `CoInitializeEx` calls of the calling thread not yet undone.
uint32_t com_init_count();
// Successful `MFStartup` calls of the process not yet undone.
uint32_t startup_count();

// Calls whose result a test can force. A forced result applies process-wide to every call
// of that kind until it is cleared; the call then does nothing else.
enum class Call : uint32_t {
  CoInitializeEx,
  MFStartup,
  MFShutdown,
  CoCreateInstance,
  MFCreateDXGIDeviceManager,
  MFCreateMemoryBuffer,
  MFCreateSample,
  MFCreateVirtualCamera,
  VirtualCameraStart,
  VirtualCameraStop,
  VirtualCameraShutdown,
  MFCreateAttributes,
  // Counted only (no forced result).
  CoUninitialize,
  kCount,
};

// The program `IMFVirtualCamera::Start` runs as the camera service; an empty path runs none,
// and none given (the default) looks for the program's companion (platform/win32/companion.h).
void set_camera_service_program(std::optional<std::filesystem::path> program);

// Why a started camera of this stand-in does not reach other applications now: its camera
// service is missing or keeps ending. None while it does, and for any other camera.
std::optional<std::string> virtual_camera_fault(IMFVirtualCamera* camera);

}  // namespace mf::stand_in

namespace mf_impl {
// True while the calling thread holds a COM apartment.
bool com_initialized();
}  // namespace mf_impl
