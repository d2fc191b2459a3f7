/*
 * Picks the failure box text from the error's innermost cause and builds the standard error line
 * from its whole chain.
 */
#include "app/src/update/report.h"

#include "app/src/update/document.h"

namespace update {

std::string_view failure_box_text(const base::Error& error) {
  return error.texts().back() == kNoNewerVersion ? kUpToDateText : kTryLaterText;
}

std::string failure_line(const base::Error& error) { return "update check: " + error.chain(); }

}  // namespace update
