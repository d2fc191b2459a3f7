/*
 * Handles a conflicting borrow of a shared cell: one diagnostic line, then abort.
 */
#include "app/src/settings/settings_model.h"

#include <cstdlib>

#include "base/diag.h"

namespace settings::detail {

void conflicting_borrow() {
  base::diag("settings model: borrowed twice at once");
  std::abort();
}

}  // namespace settings::detail
