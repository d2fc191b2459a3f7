// What a user runs to install the camera component's class when the virtual camera cannot be
// registered because it is missing, and the texts that tell them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace pipeline {

// Where the program and the registration command live, for `setup_command_for`.
struct SetupLayout {
  // The program in its build tree, and the exact command that registers the plug-in built there.
  std::filesystem::path build_program;
  std::string build_command;
  // Relative to an install prefix: the program's folder, the tool that registers the class and
  // the plug-in.
  std::filesystem::path bin_dir;
  std::filesystem::path register_tool;
  std::filesystem::path plugin;
};

// The build tree's and the install's layout of this build.
SetupLayout this_build_layout();

// The command for the program at `program`: the build tree's when it is the program built
// there, the install's when it sits in the bin folder of a prefix that holds the tool and the
// plug-in; none otherwise.
std::optional<std::string> setup_command_for(const std::filesystem::path& program, const SetupLayout& layout);

// The command for the running program.
std::optional<std::string> camera_setup_command();

// The status text for a missing class, and what follows the registration's failure on its
// line on standard error (empty without a command): both name the command when there is one.
std::string install_camera_text(const std::optional<std::string>& command);
std::string install_camera_hint(const std::optional<std::string>& command);

}  // namespace pipeline
