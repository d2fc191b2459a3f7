// Whether the UI layer can reach a display before it is asked to open one: without a display
// the UI layer's platform ends the process abruptly, so the entry checks first and stops
// with one line instead.
#pragma once

#include "base/error.h"

namespace shell {

// Fails with the reason when the platform's display cannot be opened or does not answer within
// win32::kDisplayAnswerWait; succeeds at once when the UI layer is told to use a platform
// without one (QT_QPA_PLATFORM=offscreen).
[[nodiscard]] base::Result<void> check_display();

}  // namespace shell
