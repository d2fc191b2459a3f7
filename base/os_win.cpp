#include "base/os.h"

#include <windows.h>
#include <bcrypt.h>

#include <cstdlib>

#include "base/random.h"
#include "base/utf16.h"

namespace base {

namespace os {

void write_standard_error(std::string_view text) {
  HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
  if (error == nullptr || error == INVALID_HANDLE_VALUE) return;
  size_t done = 0;
  while (done < text.size()) {
    DWORD written = 0;
    const auto size = static_cast<DWORD>(std::min<size_t>(text.size() - done, 1u << 30));
    if (!::WriteFile(error, text.data() + done, size, &written, nullptr) || written == 0) break;
    done += written;
  }
}

// The C runtime's wide environment: what _wgetenv reads and _wputenv_s changes, which also
// changes the process's own block that started programs inherit.
std::optional<std::string> get_env(const std::string& name) {
  const wchar_t* value = ::_wgetenv(to_wide(name).c_str());
  if (value == nullptr) return std::nullopt;
  return from_wide(value);
}

// An empty value removes the variable, as the runtime has it; env_var reads both as none.
void set_env(const std::string& name, const std::string& value) {
  ::_wputenv_s(to_wide(name).c_str(), to_wide(value).c_str());
}

void unset_env(const std::string& name) { ::_wputenv_s(to_wide(name).c_str(), L""); }

std::vector<std::string> environment() {
  std::vector<std::string> out;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return out;
  for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    // The system's hidden "=C:=C:\..." entries of the current folders are not variables.
    if (entry[0] == L'=') continue;
    out.push_back(from_wide(entry));
  }
  ::FreeEnvironmentStringsW(block);
  return out;
}

}  // namespace os

Result<void> fill_random(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    const auto size = static_cast<ULONG>(std::min<size_t>(out.size() - done, 1u << 30));
    const NTSTATUS status = ::BCryptGenRandom(nullptr, out.data() + done, size, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) {
      return fail(fmt::format("system random number generator: (0x{:08X})", static_cast<uint32_t>(status)));
    }
    done += size;
  }
  return {};
}

}  // namespace base
