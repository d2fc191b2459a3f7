#include "app/src/pipeline/camera_setup.h"

#include <fmt/format.h>

#include "app/src/pipeline/pipeline.h"
#include "platform/win32/process.h"

// A tree without the plug-in knows no command.
#ifndef TOVRA_BUILD_PROGRAM
#define TOVRA_BUILD_PROGRAM ""
#define TOVRA_BUILD_REGISTER_TOOL ""
#define TOVRA_BUILD_PLUGIN ""
#define TOVRA_INSTALL_BINDIR ""
#define TOVRA_INSTALL_REGISTER_TOOL ""
#define TOVRA_INSTALL_PLUGIN ""
#endif

namespace pipeline {
namespace {

namespace fs = std::filesystem;

// A path as one word of a shell command.
std::string shell_word(const fs::path& path) {
  const std::string text = path.string();
  if (text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+") ==
      std::string::npos) {
    return text;
  }
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace

SetupLayout this_build_layout() {
  return SetupLayout{
      .build_program = TOVRA_BUILD_PROGRAM,
      .build_command = fmt::format("{} --install-class {}", shell_word(TOVRA_BUILD_REGISTER_TOOL),
                                   shell_word(TOVRA_BUILD_PLUGIN)),
      .bin_dir = TOVRA_INSTALL_BINDIR,
      .register_tool = TOVRA_INSTALL_REGISTER_TOOL,
      .plugin = TOVRA_INSTALL_PLUGIN,
  };
}

std::optional<std::string> setup_command_for(const fs::path& program, const SetupLayout& layout) {
  std::error_code ec;
  if (!layout.build_program.empty() && fs::equivalent(program, layout.build_program, ec)) return layout.build_command;
  // An install: PREFIX/bin/tovra beside PREFIX/libexec/tovra/... and PREFIX/lib/tovra/....
  fs::path prefix = program.parent_path();
  for (auto it = layout.bin_dir.begin(); it != layout.bin_dir.end(); ++it) prefix = prefix.parent_path();
  if (layout.bin_dir.empty() || prefix.empty() || fs::path(prefix / layout.bin_dir) != program.parent_path()) {
    return std::nullopt;
  }
  const fs::path tool = prefix / layout.register_tool;
  const fs::path plugin = prefix / layout.plugin;
  if (!fs::exists(tool, ec) || !fs::exists(plugin, ec)) return std::nullopt;
  return fmt::format("{} --install-class {}", shell_word(tool), shell_word(plugin));
}

std::optional<std::string> camera_setup_command() {
  auto program = win32::module_file_name();
  if (!program) return std::nullopt;
  return setup_command_for(*program, this_build_layout());
}

std::string install_camera_text(const std::optional<std::string>& command) {
  if (!command) return kInstallCameraText;
  return fmt::format("{} run: {}", kInstallCameraText, *command);
}

std::string install_camera_hint(const std::optional<std::string>& command) {
  if (!command) return {};
  return fmt::format("; to register the camera component, run: {}", *command);
}

}  // namespace pipeline
