// Reading and setting an adapter's [strings].
#include "app/cli/adapter/help.h"
#include "app/cli/adapter/verbs.h"
#include "core/adapter/adapter_strings.h"
#include "core/adapter/option.h"

namespace kiv::cli {
namespace {

// Turns a TOML value into JSON by recursion: a Value visits its variant, and arrays and tables
// call back for each item. The non-template overloads win over the generic scalar one when both
// match exactly, so dates, arrays and tables do not fall into it.
struct ToJson {
  json::Value operator()(const toml::Value& value) const { return std::visit(*this, value.data); }
  // JSON has no date type, so a date goes out as its text.
  json::Value operator()(const toml::DateTime& moment) const { return moment.text; }
  json::Value operator()(const auto& scalar) const { return scalar; }

  json::Value operator()(const toml::Array& array) const {
    json::Array items;
    for (const toml::Value& item : array) items.push_back((*this)(item));
    return items;
  }

  json::Value operator()(const toml::Table& table) const {
    json::Object members;
    for (const auto& [key, item] : table) members.append(key, (*this)(item));
    return members;
  }
};

// The result has two layers: an outer error when the lookup failed, and an empty inner value when
// the key has none. Each has its own message, and both must be ruled out before the double
// dereference.
int cmd_adapter_get_string(const Invocation& call) {
  const std::string& option = call.text("option");
  const std::string& key = call.text("key");
  const auto found = adapter::get_string(call.home(), option, key);
  if (!found) return failed("ADAPTER_STRING_FAIL:{}: {}", option, found.error());
  if (!*found) return failed("ADAPTER_STRING_UNSET:{}: no value at '{}'", option, key);
  const toml::Value& value = **found;
  const auto* const text = value.as<std::string>();
  // A string is printed bare, without quotes or escapes, so that it can be used directly; other
  // types are written as JSON. The string hi prints hi, the array of 1 and 2 prints as a JSON
  // array.
  os::println("{}", text ? *text : json::write(ToJson{}(value)));
  return 0;
}

int cmd_adapter_set_string(const Invocation& call) {
  const std::string& option = call.text("option");
  const std::string& key = call.text("key");
  const auto [parent, profile] = adapter::split_option(option);
  // Only a profile can be written to. A bare adapter name such as "a" has no profile part and ends
  // here, before set_local_string is called; "a:b" passes on "a" and "b" separately.
  if (!profile) {
    return misused(
        "ADAPTER_STRING_NO_TARGET:{}: set-string needs a <adapter>:<profile> local target "
        "(create-profile first)",
        option);
  }
  const auto set =
      adapter::set_local_string(call.home(), parent, *profile, key, call.text("value"));
  if (!set) return failed("ADAPTER_STRING_SET_FAIL:{}:{}: {}", option, key, set.error());
  return succeeded("ADAPTER_STRING_SET:{}:{}", option, key);
}

}  // namespace

Command adapter_get_string_command() {
  return Command("get-string", adapter_help::get_string)
      .positional("option", adapter_help::option)
      .positional("key", "Dot-separated key path into `[strings]` (e.g. `hook.additionalContext`)")
      .runs(cmd_adapter_get_string);
}

// The positional names are the keys the handler reads with call.text, so the two must change
// together.
Command adapter_set_string_command() {
  return Command("set-string", adapter_help::set_string)
      .positional("option", "`<adapter>:<profile>` — the local profile to edit")
      .positional("key", "Dot-separated key path into `[strings]`")
      .positional("value", "The string value to store")
      .runs(cmd_adapter_set_string);
}

}  // namespace kiv::cli
