// How the updater reports a failure: one standard error line with the whole chain, then one
// information box whose text depends only on the innermost cause.
#pragma once

#include <string_view>

#include "base/error.h"

namespace update {

inline constexpr std::string_view kUpToDateText = "you're up to date";
inline constexpr std::string_view kTryLaterText = "the update check could not complete safely. try again later.";

// "you're up to date" exactly when the innermost cause is "no newer version is available".
std::string_view failure_box_text(const base::Error& error);

// "update check: " followed by the chain of texts, outermost first, joined by ": ".
std::string failure_line(const base::Error& error);

}  // namespace update
