// Defines the SDK's interface identifiers and attribute keys that the system names (in one
// place, as mingw-w64's import libraries leave some of them out); INITGUID turns the SDK's
// declarations into definitions, each a selectany constant.
#define INITGUID
#include "platform/com/windows/sdk.h"
