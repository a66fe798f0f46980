/*
 * Picks the subnet that a seal is bound to, has the daemon run the ceremony, and turns its reply
 * into a token or the text of a refusal. A sealed send passes through
 * run_seal_ceremony_for_dispatch, which checks its input, settles the binding from the registry
 * snapshots and the sender's record, and only then asks over the broker's socket. A refusal before
 * that point therefore starts no daemon.
 */
#include "service/courier/seal.h"

#include <algorithm>

#include "base/os/output.h"
#include "base/text/ascii.h"
#include "core/home/info.h"
#include "core/home/perch.h"
#include "core/peer/seal_ceremony.h"
#include "core/peer/snapshots.h"
#include "core/protocol/address.h"
#include "link/ipc/broker_client.h"
#include "link/ipc/daemon_control.h"
#include "link/ipc/socket_names.h"

namespace kiv::courier {

// An endpoint found in no snapshot gives an empty set, not an error.
SubnetSet registered_subnets(const Home& home, std::string_view endpoint) {
  SubnetSet subnets;
  for (const auto& [subnet, registry] : peer::load_registry_snapshots(home)) {
    if (!registry.instances(endpoint).empty()) subnets.insert(subnet.str());
  }
  return subnets;
}

// None stands alike for a name that does not parse, a record that cannot be read and a record
// without a home subnet.
std::optional<std::string> minter_anchor(const Home& home, std::string_view endpoint) {
  const auto id = PerchName::parse(endpoint);
  if (!id) return std::nullopt;
  const auto info = home::read_info(home::Perch(home, *id));
  return info ? info->home_subnet : std::nullopt;
}

std::string SealBindRefusal::render() const {
  switch (kind) {
    case Kind::not_minter_member:
      return fmt::format(
          "SEAL_SUBNET_NOT_MINTER_MEMBER:{}: the minter endpoint is not a member of that subnet, "
          "so no ceremony code could ever verify in it",
          subnet);
    case Kind::no_anchor:
      return "SEAL_NO_ANCHOR_SUBNET: the minter endpoint has no anchor subnet on record — pass "
             "--subnet <name>";
    // Leaves the switch for the return below, which so ends the function for this kind.
    case Kind::no_shared: break;
  }
  return "SEAL_NO_SHARED_SUBNET: the minter and the destination share no subnet — a seal bound to "
         "a subnet the receiver's nodes cannot verify in would be a citation they structurally "
         "cannot check. Nothing was minted, nothing was sent.";
}

Result<std::string, SealBindRefusal> resolve_binding_subnet(
    const std::optional<std::string>& explicit_subnet, const std::optional<std::string>& anchor,
    const SubnetSet& source, const std::optional<SubnetSet>& destination) {
  using Kind = SealBindRefusal::Kind;
  // A named subnet is held against the source alone, and a mismatch is refused: it never falls
  // back to the anchor.
  if (explicit_subnet) {
    if (source.contains(*explicit_subnet)) return *explicit_subnet;
    return fail(SealBindRefusal{Kind::not_minter_member, *explicit_subnet});
  }
  // No destination differs from an empty set of subnets: the first settles for the anchor, the
  // second ends in no_shared below.
  if (!destination) {
    if (anchor) return *anchor;
    return fail(SealBindRefusal{Kind::no_anchor, {}});
  }
  if (anchor && destination->contains(*anchor)) return *anchor;
  // The set's order makes the choice repeatable: with anchor "home", source {"home", "lab",
  // "work"} and destination {"lab", "work"}, the result is "lab".
  for (const std::string& subnet : source) {
    if (destination->contains(subnet)) return subnet;
  }
  return fail(SealBindRefusal{Kind::no_shared, {}});
}

int SealVerbOutcome::emit() const {
  if (!out.empty()) os::println("{}", out);
  if (!err.empty()) os::eprintln("{}", err);
  return status;
}

SealVerbOutcome mint_outcome(const ipc::SealCeremonyReply& reply) {
  if (reply.outcome == peer::ceremony_outcome::admitted) {
    if (reply.token) return {*reply.token, 0, {}};
    // Status 1 although admitted, since callers take the output of status 0 for the token.
    return {{},
            1,
            "SEAL_MINT_NO_TOKEN: the ceremony admitted but the reply carried no token — nothing "
            "citable was returned"};
  }
  if (!reply.detail.empty()) return {{}, 1, reply.detail};
  // Without a detail the outcome's own word becomes the code: "denied" would read
  // SEAL_MINT_DENIED.
  return {{}, 1, "SEAL_MINT_" + text::ascii_upper(reply.outcome)};
}

Result<ipc::SealCeremonyReply, std::variant<NoDaemon, Error>> ask_for_seal(const Home& home,
                                                                           CeremonyAsk ask) {
  // A failed start is only a warning; whether the connection below succeeds decides.
  if (const auto started = ipc::ensure_running(home); !started) {
    os::report("DAEMON_START_WARN: {}", started.error());
  }
  auto broker = ipc::BrokerClient::connect(ipc::broker_socket_name(home));
  if (!broker) return fail(NoDaemon{std::move(broker).error()});
  auto reply =
      broker->seal_ceremony(ask.endpoint, ask.subnet, ask.content, std::move(ask.destination));
  // Past the connection a failure is a plain Error, not NoDaemon, so the caller can word the two
  // differently.
  if (!reply) return fail(std::move(reply).error());
  return *std::move(reply);
}

Result<std::string, std::string> run_seal_ceremony_for_dispatch(
    const Home& home, std::string_view target, const std::optional<std::string>& sender,
    const std::optional<std::string>& subnet, std::string_view body) {
  if (body.empty()) {
    return std::unexpected(
        "SEAL_SEND_NO_CONTENT: a sealed send needs a message body on stdin — there is nothing to "
        "seal (nothing was sent)");
  }
  if (!sender) {
    return std::unexpected(
        "NO_SELF: a sealed send needs a session-proven sender to mint as — run it from the "
        "endpoint's own session (nothing was sent)");
  }
  // Snapshots are searched by bare id, so "bob@laptop" is looked up as "bob". A target that does
  // not parse is used as it stands.
  const auto address = protocol::Address::parse(target);
  const std::string destination = address ? address->id.str() : std::string(target);
  // The destination's set is always given, even when empty, so no_anchor cannot come back from
  // here.
  const auto binding = resolve_binding_subnet(subnet, minter_anchor(home, *sender),
                                              registered_subnets(home, *sender),
                                              registered_subnets(home, destination));
  if (!binding) return std::unexpected(binding.error().render());

  const auto reply = ask_for_seal(home, {*sender, *binding, std::string(body), destination});
  if (!reply) {
    if (const auto* down = std::get_if<NoDaemon>(&reply.error())) {
      return std::unexpected(fmt::format(
          "SEAL_SEND_NO_DAEMON: cannot reach the daemon ({}) — nothing was sent", down->error));
    }
    return std::unexpected(std::get<Error>(reply.error()).text);
  }
  const SealVerbOutcome outcome = mint_outcome(*reply);
  if (outcome.status == 0) return outcome.out;
  // The first line is the reason, the second names the target as the caller wrote it.
  return std::unexpected(fmt::format(
      "{}\nSEAL_SEND_NOT_SENT:{}: not delivered (nothing was spooled)", outcome.err, target));
}

}  // namespace kiv::courier
