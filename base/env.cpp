#include "base/env.h"

#include <algorithm>
#include <cstdlib>

#include "base/mutex.h"

extern char** environ;

namespace base {

std::optional<std::string> env_var(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

namespace {

Mutex private_entries_mutex;
// "NAME=value" as set; a variable set anew since then is the caller's own again.
std::vector<std::string>& private_entries() REQUIRES(private_entries_mutex) {
  static std::vector<std::string> entries;
  return entries;
}

}  // namespace

void set_private_env_var(const std::string& name, const std::string& value) {
  if (std::getenv(name.c_str()) != nullptr) return;
  setenv(name.c_str(), value.c_str(), 1);
  MutexLock lock(private_entries_mutex);
  private_entries().push_back(name + "=" + value);
}

std::vector<std::string> environment_for_children() {
  MutexLock lock(private_entries_mutex);
  const std::vector<std::string>& hidden = private_entries();
  std::vector<std::string> out;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (std::ranges::find(hidden, text) == hidden.end()) out.emplace_back(text);
  }
  return out;
}

static void put(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
}

ScopedEnvVar::ScopedEnvVar(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  put(name_, value);
}

ScopedEnvVar::~ScopedEnvVar() { put(name_, previous_); }

}  // namespace base
