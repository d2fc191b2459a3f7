/*
 * Detects Wine by the export it adds to ntdll, looked up once per process.
 */
#include "base/testing/wine.h"

#include <windows.h>

namespace base::testing {

bool under_wine() {
  static const bool wine = ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  return wine;
}

}  // namespace base::testing
