// What a sealed send and `kiv seal mint` share: which subnet binds the seal, the request that runs
// the ceremony at the minter's controller, and how its reply reads.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "core/home/home.h"
#include "link/ipc/seal_messages.h"

namespace kiv::courier {

// Ordered by bytes.
using SubnetSet = std::set<std::string, std::less<>>;

// The subnets whose registry snapshot holds a row of the endpoint's.
SubnetSet registered_subnets(const Home& home, std::string_view endpoint);
// The home subnet in the endpoint's record.
std::optional<std::string> minter_anchor(const Home& home, std::string_view endpoint);

struct SealBindRefusal {
  enum class Kind { not_minter_member, no_anchor, no_shared };
  Kind kind;
  std::string subnet;  // Of not_minter_member.

  std::string render() const;
};

// An explicit subnet must be the source's. Without one: the anchor, which for a sealed send the
// destination must hold too, else the smallest subnet that both hold.
Result<std::string, SealBindRefusal> resolve_binding_subnet(
    const std::optional<std::string>& explicit_subnet, const std::optional<std::string>& anchor,
    const SubnetSet& source, const std::optional<SubnetSet>& destination);

// How a seal verb prints: standard output, the status, standard error. Neither text is squeezed
// into one line.
struct SealVerbOutcome {
  std::string out;
  int status = 1;
  std::string err;

  int emit() const;
};

SealVerbOutcome mint_outcome(const ipc::SealCeremonyReply& reply);

struct CeremonyAsk {
  std::string endpoint;
  std::string subnet;
  std::string content;
  std::optional<std::string> destination;
};

struct NoDaemon {
  Error error;
};
// Starts the daemon if need be, and waits as long as the ceremony lasts.
Result<ipc::SealCeremonyReply, std::variant<NoDaemon, Error>> ask_for_seal(const Home& home,
                                                                           CeremonyAsk ask);

// For `kiv send --seal`: the token, or the refusal to print, of one or two lines.
Result<std::string, std::string> run_seal_ceremony_for_dispatch(
    const Home& home, std::string_view target, const std::optional<std::string>& sender,
    const std::optional<std::string>& subnet, std::string_view body);

}  // namespace kiv::courier
