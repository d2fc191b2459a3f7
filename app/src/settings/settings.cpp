/*
 * Builds the settings panel's start-up record: the labels and model are moved in, the focus handle
 * is copied, and every other field keeps its declared default.
 */
#include "app/src/settings/settings.h"

#include <utility>

namespace settings {

Settings make_settings(std::optional<std::string> photos_label, std::optional<std::string> videos_label,
                       ui::FocusHandle focus_handle, SharedSettingsModel model) {
  return Settings{
      .photos_label = std::move(photos_label),
      .videos_label = std::move(videos_label),
      .focus_handle = focus_handle,
      .model = std::move(model),
  };
}

}  // namespace settings
