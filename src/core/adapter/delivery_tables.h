// The tables of a manifest that say what reaches the agent, and by which way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::adapter {

// Only `hook` has an effect.
enum class InjectMethod { pty, hook, relay, http };

// [inject]: the methods accepted while the agent is active, and while it is idle.
struct Inject {
  std::vector<InjectMethod> activity;
  std::vector<InjectMethod> idle;

  // Whether a hook that polls is handed messages. An empty list stands for `hook`.
  bool accepts_hook(bool is_idle) const;

  bool operator==(const Inject&) const = default;
};

// [message-idle-translation-binary]: a filter that turns messages into keystrokes.
struct IdleTranslationBinary {
  std::optional<std::string> command;
  std::optional<std::string> path;  // Deprecated: the program alone, taken literally.

  bool operator==(const IdleTranslationBinary&) const = default;
};

// [io.now_signal]. Names are not checked, so that an adapter may name a category of a later core.
struct NowSignalSpec {
  std::vector<std::string> only;
  std::vector<std::string> without;
  std::optional<std::uint64_t> max_lines;  // For each category, at each poll.

  bool operator==(const NowSignalSpec&) const = default;
};

// [io]
struct Io {
  bool compliance = false;  // The adapter no longer acts on the markers in agent output itself.
  std::optional<bool> shortform;
  std::optional<NowSignalSpec> now_signal;

  // Whether we act on dispatch tags and seal mints in what the adapter reports.
  bool parses_shortform() const { return compliance && shortform.value_or(true); }

  bool operator==(const Io&) const = default;
};

// [[hints]]: a text shown to the agent, once a session, when the user mentions a keyword.
struct Hint {
  std::vector<std::string> keywords;
  std::string text;
  bool regex = false;

  // The first keyword of the list that matches. It borrows from this hint.
  std::optional<std::string_view> matched_keyword(std::string_view message) const;

  bool operator==(const Hint&) const = default;
};

}  // namespace kiv::adapter
