// Adapters that come from a GitHub repository. Each lies in <adapters>/_github/<owner>-<name>.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/home/home.h"

namespace kiv::adapter {

// "owner/name", safe in a path, in a URL and as a program's argument.
class Repository {
 public:
  // Fails with invalid_input and a text fit to show.
  static Result<Repository> parse(std::string_view text);

  const std::string& str() const { return text_; }

 private:
  explicit Repository(std::string text) : text_(std::move(text)) {}

  std::string text_;
};

Path repository_dir(const Home& home, const Repository& repository);

// Puts a shallow clone in place of whatever is at repository_dir, which a failed clone leaves
// alone.
Result<> clone_repository(const Home& home, const Repository& repository);

}  // namespace kiv::adapter
