// What a user runs to install the camera component's class when the virtual camera cannot be
// registered because it is missing, and the texts that tell them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pipeline {

// The command that registers the camera component shipped with the program: the registration
// tool and the plug-in, each the first found in `folders` (the program's companion folders,
// platform/win32/companion.h); none when either is missing.
std::optional<std::string> setup_command_in(const std::vector<std::filesystem::path>& folders);

// The command for the running program.
std::optional<std::string> camera_setup_command();

// The status text for a missing class, and what follows the registration's failure on its
// line on standard error (empty without a command): both name the command when there is one.
std::string install_camera_text(const std::optional<std::string>& command);
std::string install_camera_hint(const std::optional<std::string>& command);

}  // namespace pipeline
