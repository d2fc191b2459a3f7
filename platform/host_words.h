// What the program calls the computer, its settings and its sound devices in the texts people
// read. On Windows these name Windows; elsewhere they say what is true of the desktop the
// program runs on, so no text points at a system that is not there.
#pragma once

#include <string_view>

namespace host_words {

#ifdef _WIN32
inline constexpr std::string_view kDefaultInput = "Windows default input";
inline constexpr std::string_view kSoundOnThisComputer = "Sound playing on this PC";
inline constexpr std::string_view kMicrophonePermission = "Manage permission in Windows Settings";
inline constexpr std::string_view kSavedHere = "SAVED ON THIS PC";
inline constexpr std::string_view kMotionPreference = "Respects Windows motion preferences";
inline constexpr std::string_view kCheckMicrophone = "check the default microphone and Windows microphone access";
inline constexpr std::string_view kCheckPlayback = "check your Windows playback device";
inline constexpr std::string_view kInstallerNotStarted = "Windows could not launch the installer";
// Composition is always on in the systems the program runs on: a failure is news.
inline constexpr bool kQuietWithoutCompositor = false;
#else
inline constexpr std::string_view kDefaultInput = "The system's default input";
inline constexpr std::string_view kSoundOnThisComputer = "Sound playing on this computer";
inline constexpr std::string_view kMicrophonePermission = "Manage permission in your desktop's settings";
inline constexpr std::string_view kSavedHere = "SAVED ON THIS COMPUTER";
// The desktop gives no motion preference here; the switch alone decides.
inline constexpr std::string_view kMotionPreference = "Motion of the island and the panel";
inline constexpr std::string_view kCheckMicrophone = "check the system's default microphone";
inline constexpr std::string_view kCheckPlayback = "check the system's playback device";
inline constexpr std::string_view kInstallerNotStarted = "the installer could not be started";
// A desktop without a compositing manager is ordinary here: the island curves its corners
// without one, so its absence is not worth a line at every start.
inline constexpr bool kQuietWithoutCompositor = true;
#endif

}  // namespace host_words
