/*
 * Builds the shell command that registers the camera component from the registration tool and
 * plug-in found in the companion folders, and the status and standard-error texts that quote that
 * command when there is one.
 */
#include "app/src/pipeline/camera_setup.h"

#include <fmt/format.h>

#include "app/src/pipeline/pipeline.h"
#include "platform/win32/companion.h"

namespace pipeline {
namespace {

namespace fs = std::filesystem;

// A path as one word of a shell command.
std::string shell_word(const fs::path& path) {
  const std::string text = path.string();
  // A path made only of these characters passes as it is; any other character, such as a blank,
  // wraps the whole path in single quotes, and each quote inside becomes '\'' so a'b gives
  // 'a'\''b'.
  if (text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+") ==
      std::string::npos) {
    return text;
  }
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace

std::optional<std::string> setup_command_in(const std::vector<fs::path>& folders) {
  const std::optional<fs::path> tool = win32::find_in(folders, "camera-host", win32::CompanionKind::Program);
  const std::optional<fs::path> plugin = win32::find_in(folders, "tovra_source.so", win32::CompanionKind::Library);
  // Without both files there is nothing to run, and the texts below fall back to their bare form.
  if (!tool || !plugin) return std::nullopt;
  return fmt::format("{} --install-class {}", shell_word(*tool), shell_word(*plugin));
}

std::optional<std::string> camera_setup_command() { return setup_command_in(win32::own_companion_folders()); }

std::string install_camera_text(const std::optional<std::string>& command) {
  if (!command) return kInstallCameraText;
  return fmt::format("{} run: {}", kInstallCameraText, *command);
}

std::string install_camera_hint(const std::optional<std::string>& command) {
  if (!command) return {};
  // It follows the registrar's sentence ("The class is not registered.").
  return fmt::format(" To register the camera component, run: {}", *command);
}

}  // namespace pipeline
