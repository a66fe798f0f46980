#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/os/environment.h"

namespace kiv::os::testing {

// Sets a variable, or with std::nullopt removes it, until the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value)
      : name_(std::move(name)), before_(env(name_)) {
    put(value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() { put(before_); }

 private:
  void put(const std::optional<std::string>& value) const {
    value ? set_env(name_, *value) : unset_env(name_);
  }

  std::string name_;
  std::optional<std::string> before_;
};

}  // namespace kiv::os::testing
