// Test support: a fresh, empty home folder for the process, without XDG_CONFIG_HOME (so no
// user-dirs file), which makes the capture folders the defaults under it.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/env.h"
#include "base/testing/temp_folder.h"

namespace capture {

// HOME and XDG_CONFIG_HOME come back when it goes; the folder is removed with its content.
class TestHome {
 public:
  explicit TestHome(std::string_view stem)
      : folder_(stem), home_var_("HOME", folder_.path().string()), config_var_("XDG_CONFIG_HOME", std::nullopt) {}

  const std::filesystem::path& path() const { return folder_.path(); }

 private:
  base::testing::TempFolder folder_;
  base::ScopedEnvVar home_var_;
  base::ScopedEnvVar config_var_;
};

}  // namespace capture
