/*
 * Makes a fork in a fixed order: check the request, copy the source's context, write the perch
 * record, then seed the scopes. The checks come before the context store is opened, so a refused
 * request creates nothing. fork_local gives a typed failure with a text, and fork_reply turns that
 * result into the words of the peer protocol.
 */
#include "service/remote/fork_executor.h"

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/os/file.h"
#include "base/text/split.h"
#include "core/context/context_store.h"
#include "core/home/info.h"
#include "core/home/perch.h"
#include "core/peer/snapshots.h"
#include "core/trust/home_subnet.h"
#include "core/trust/new_id.h"

namespace kiv::remote {
namespace {

using enum ForkFailure;

Result<EndpointId, ErrorOf<ForkFailure>> checked_new_id(const ForkRequest& request) {
  auto id = EndpointId::parse(request.new_id);
  if (!id) return fail(invalid, "invalid new id: {}", id.error());
  // The source is still raw text here, and fork_local parses it later. Forking "bob" to "bob"
  // stops at this line, before the reserved names are looked at.
  if (*id == request.source) {
    return fail(invalid, "a same-node fork needs a new id (one perch per name per node)");
  }
  if (const auto refusal = trust::new_id_refusal(*id)) return fail(invalid, "{}", *refusal);
  return *std::move(id);
}

// Looks for the id on this node first, then in the subnet's registry snapshot. Without a snapshot
// there is nothing to compare with, and the fork goes ahead on the local check alone.
ForkResult refuse_taken(const Home& home, const EndpointId& id, const SubnetName& subnet) {
  if (home::read_info(home::Perch(home, id))) {
    return fail(taken, "a perch already holds this id on this node");
  }
  const auto registry = peer::load_registry_snapshot(home, subnet);
  if (!registry) return {};
  std::vector<std::string> nodes;
  for (const auto& instance : registry->instances(id)) nodes.push_back(instance.node.str());
  if (nodes.empty()) return {};
  return fail(taken, "already exists in subnet '{}' on node(s): {}", subnet,
              text::join(nodes, ", "));
}

Result<> make_perch(const Home& home, const home::InfoJson& info) {
  const home::Perch perch(home, info.id);
  KIV_TRY(os::create_directories(perch.dir()));
  return home::write_info(perch, info);
}

// Has no default case, so that a compiler can warn when a new ForkFailure has no word. Note that
// `invalid` is sent as bad_request.
const char* outcome_word(ForkFailure failure) {
  namespace word = peer::fork_outcome;
  switch (failure) {
    case no_source: return word::no_source;
    case taken: return word::taken;
    case no_subnet: return word::no_subnet;
    case invalid: return word::bad_request;
    case failed: return word::failed;
  }
  std::unreachable();
}

}  // namespace

ForkResult fork_local(const Home& home, const ForkRequest& request, std::uint64_t now_secs) {
  const EndpointId id = KIV_TRY(checked_new_id(request));
  const auto subnets = trust::SubnetStore::load(home);
  const trust::SubnetRecord* subnet = subnets.find(request.subnet);
  if (!subnet) return fail(no_subnet, "this node does not hold subnet '{}'", request.subnet);
  const auto source = EndpointId::parse(request.source);
  // The source has to parse before a perch is built from it, so a text such as "../fenery/bob" is
  // never used as one. It gives the same no_source as an id without a perch.
  const auto original = source ? home::read_info(home::Perch(home, *source)) : std::nullopt;
  if (!original) return fail(no_source, "{} is not on this node", request.source);
  KIV_TRY(refuse_taken(home, id, subnet->name));

  const auto store = context::ContextStore::open_or_init(home);
  if (!store) return fail(failed, "context store: {}", store.error());
  if (const auto copied = store->fork_endpoint(*source, id); !copied) {
    return fail(failed, "{} -> {}: {}", *source, id, copied.error());
  }
  // No process holds it. Ours may be the brain's, which would pass for its listener.
  const home::InfoJson record{.id = id,
                              .started = std::to_string(now_secs),
                              .pid = os::Pid{0},
                              .type = protocol::EndpointType::Kind::ready_agent,
                              .resources = original->resources,
                              .home_subnet = subnet->name.str(),
                              .adapter = original->adapter};
  if (const auto made = make_perch(home, record); !made) {
    // Takes the copied context back out, so that a second try with the same id does not meet the
    // leftovers of this one.
    std::ignore = store->remove_endpoint(id);
    return fail(failed, "{}: {}", id, made.error());
  }
  // The endpoint exists by now, so the result is dropped and the fork still counts as made.
  std::ignore = trust::seed_endpoint_scopes(home, id, subnet->name);
  return {};
}

peer::ForkReply fork_reply(const ForkResult& result) {
  if (result) return {.outcome = peer::fork_outcome::forked};
  return {.outcome = outcome_word(result.error().kind), .detail = result.error().text};
}

}  // namespace kiv::remote
