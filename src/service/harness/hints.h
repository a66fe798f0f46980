// Keyword hints: a text of the adapter's, shown to the agent when the user mentions a keyword. A
// message draws at most one, the first that matches and that the session has not had. What it has
// had is remembered as far as possible: a hint may come twice, but is never withheld by a fault.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/adapter/manifest.h"
#include "core/home/home.h"

namespace kiv::harness {

// 16 hexadecimal digits that change with the hint's content, and not with its place in the list.
std::string hint_key(const adapter::Hint& hint);

// These give the line to show.

std::optional<std::string> select_and_mark_hint(const Home& home, const adapter::Manifest& manifest,
                                                const SessionKey& session,
                                                std::string_view message);

// A session may have each once: the teaser only says that there is a hint.
enum class HintForm { teaser, full };

std::optional<std::string> select_and_mark_shell_hint(
    const Home& home, const adapter::Manifest& manifest, const SessionKey& session,
    std::string_view message, std::string_view shell_adapter, HintForm form);

}  // namespace kiv::harness
