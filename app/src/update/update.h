// The updater program: check the signed update document, ask the user, download and start
// the installer, and report any failure in one standard error line and one box.
//
// Everything runs on the main thread; the boxes are modal.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "app/src/update/crypto.h"
#include "app/src/update/document.h"
#include "app/src/update/https_client.h"
#include "app/src/update/installer.h"

namespace update {

inline constexpr std::string_view kCaption = "Tovra update";
// The least average speed of an installer download, in bytes per second: a download may take
// twice the time-out plus its size at this speed. 200 MiB at 16 KiB/s take about 3.6 hours.
inline constexpr uint64_t kInstallerMinimumRate = 16384;

// What the program is built with: where the document lives, whom it trusts.
struct UpdateSettings {
  std::string document_url;
  Ed25519PublicKey public_key{};
  HttpsSettings https;
  // The document request must end within the HTTPS time-out; the installer download within
  // twice the time-out plus its size at this many bytes per second.
  uint64_t installer_minimum_rate = kInstallerMinimumRate;
};

// The shipping values, fixed when the program is built.
UpdateSettings built_in_settings();

// The platform services the updater talks through.
struct UpdateDesktop {
  // MessageBoxW with no owner window: (text, caption, type) to the button pressed.
  std::function<int(std::string_view, std::string_view, unsigned)> message_box;
  ElevatedStart start_elevated;
  UnixClock clock;
};

// The real boxes, the elevated start and the system clock.
UpdateDesktop system_desktop();

// The program's entry. Never fails: every failure is reported and the program ends with 0. An
// ending signal removes the release folder of a download in progress.
void run_update();
void run_update(const UpdateSettings& settings, const UpdateDesktop& desktop);

}  // namespace update
