// Command lines with {key} placeholders. A placeholder runs from a "{" to the first "}" after it,
// and nothing escapes a brace. What is put in is never looked at again, and no shell is involved.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/adapter/runtime_error.h"

namespace kiv::adapter {

using KeyMap = std::map<std::string, std::string, std::less<>>;

// The words between Unicode white space. Double quotes group, and are dropped; neither a backslash
// nor a single quote is special.
std::vector<std::string> tokenize(std::string_view source);

// Fails with missing_key, also for a "{" that is never closed.
RuntimeResult<std::string> fill_template(std::string_view source, const KeyMap& keys);

// Splits first and fills each word, so that a value stays within its argument whatever it holds.
// A blank template gives no words.
RuntimeResult<std::vector<std::string>> fill_template_tokens(std::string_view source,
                                                             const KeyMap& keys);

// What is known of an adapter outside any session.
struct StaticKeys {
  std::optional<std::string> adapter_dir;
  std::optional<std::string> adapter_name;
  std::optional<std::string> node;
};

// Fills those of the three that are given, and leaves everything else as it stands.
std::string subst_adapter_static(std::string_view source, const StaticKeys& keys);

// In order, with repeats.
std::vector<std::string> placeholder_keys(std::string_view source);

bool has_unterminated_placeholder(std::string_view source);

}  // namespace kiv::adapter
