/*
 * Wraps the platform's environment calls. `env_var` treats an empty value as unset.
 * `set_private_env_var` sets a variable only when it is absent and records its exact "NAME=value"
 * entry, which `environment_for_children` then filters out. One mutex guards that record.
 * ScopedEnvVar saves a variable's value and puts it back on destruction.
 */
#include "base/env.h"

#include <algorithm>

#include "base/mutex.h"
#include "base/os.h"

namespace base {

std::optional<std::string> env_var(const std::string& name) {
  std::optional<std::string> value = os::get_env(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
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
  // When get_env reports any value, the user's setting stands and nothing is recorded.
  if (os::get_env(name)) return;
  os::set_env(name, value);
  MutexLock lock(private_entries_mutex);
  private_entries().push_back(name + "=" + value);
}

std::vector<std::string> environment_for_children() {
  MutexLock lock(private_entries_mutex);
  const std::vector<std::string>& hidden = private_entries();
  std::vector<std::string> out;
  for (std::string& entry : os::environment()) {
    // Matching is on the whole entry. If private "X=0" is later set to "X=5", the new entry no
    // longer matches and is handed on.
    if (std::ranges::find(hidden, entry) == hidden.end()) out.push_back(std::move(entry));
  }
  return out;
}

static void put(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    os::set_env(name, *value);
  } else {
    os::unset_env(name);
  }
}

ScopedEnvVar::ScopedEnvVar(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  previous_ = os::get_env(name_);
  put(name_, value);
}

// A variable that was unset before is removed again.
ScopedEnvVar::~ScopedEnvVar() { put(name_, previous_); }

}  // namespace base
