// What the legs of `kiv knock` share: who is knocking, this node, the surfaces asked for and
// granted, and the notices and notes that follow an answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli/family.h"
#include "core/trust/access_store.h"
#include "core/trust/knock_store.h"

namespace kiv::cli::knock {

// The endpoint that knocks, or none for the humans at this machine. Fails with a finished line.
Result<std::optional<std::string>> resolve_knocker(const Home& home,
                                                   const std::optional<std::string>& for_endpoint);

// This node's key, made if need be; empty when it cannot be.
std::string self_node(const Home& home);
std::uint64_t now_ms();

// A comma list, or ALL in any case, of the table's surfaces in its spelling. None is every one.
Result<trust::Surfaces> read_surfaces(const std::optional<std::string>& text);
std::string surface_words(const trust::Surfaces& surfaces);

// Tells the party; only a failure shows.
void notify_party(const Home& home, const std::string& party, const std::string& sender,
                  const std::string& body);
// Gives the owner a note about the subject, unless it holds one already, and says which.
void impart_monic(const Home& home, const std::string& owner, const std::string& subject,
                  const std::string& text);
// The subject of a note, or the line that says why there is none.
Result<std::string> monic_peer_or_refusal(const std::string& knocker, bool as_user);

// The two lines of an inbox that cannot be read; gives the exit status.
int refuse_degraded(const Error& degraded);

// "k-" and 12 hex digits.
std::string new_knock_id();

}  // namespace kiv::cli::knock
