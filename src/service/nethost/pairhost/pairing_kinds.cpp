/*
 * Answers the broker's requests to join a subnet, in one step or in two. PairJoinReq carries the
 * code and joins at once. PairMeetReq first looks for a member and keeps the result in Meets under
 * a session id, and PairCodeSubmit later joins with that id and the code that the user has typed.
 * One PairingKinds serves all three, so a meet stored by one request is found by the next.
 */
#include "service/nethost/pairhost/pairing_kinds.h"

#include <map>
#include <mutex>
#include <utility>

#include "base/json/json.h"
#include "service/broker/broker.h"
#include "service/nethost/kind_groups.h"
#include "service/nethost/pairhost/joiner.h"
#include "service/nethost/pairhost/member_search.h"

namespace kiv::nethost {
namespace {

using broker::Client;
using transport::NodeAddr;

// The refusal for an expired meet names these five minutes in its text, so the two must change
// together.
constexpr std::chrono::minutes wait_for_code{5};

struct Meet {
  std::string subnet;
  std::optional<NodeAddr> member;  // None: one is looked for by the code.
  os::Instant deadline;
};

// The members that have been met, while the user looks for the code. For any number of threads.
class Meets {
 public:
  void add(std::uint64_t id, std::string subnet, std::optional<NodeAddr> member, os::Instant now) {
    const std::lock_guard lock(mutex_);
    // Expired meets are cleared out whenever one is added or looked for, so no timer is needed.
    drop_expired(now);
    meets_[id] = {std::move(subnet), std::move(member), now + wait_for_code};
  }

  // Gives a copy, because the lock ends with the call and another thread may then remove the
  // entry.
  std::optional<Meet> find(std::uint64_t id, os::Instant now) {
    const std::lock_guard lock(mutex_);
    drop_expired(now);
    const auto found = meets_.find(id);
    return found == meets_.end() ? std::nullopt : std::optional(found->second);
  }

  void remove(std::uint64_t id) {
    const std::lock_guard lock(mutex_);
    meets_.erase(id);
  }

 private:
  // The caller holds mutex_. A meet is gone at its deadline, not after it: one made at 0s is no
  // longer found at 300s.
  void drop_expired(os::Instant now) {
    std::erase_if(meets_, [&](const auto& entry) { return entry.second.deadline <= now; });
  }

  std::mutex mutex_;
  std::map<std::uint64_t, Meet> meets_;
};

// A failed join is still an answered request: it goes out as a reply, and the empty result keeps
// the broker from refusing the request as well.
Result<> answer(const Client& client, const JoinResult<ipc::JoinTrust>& joined) {
  client.reply(joined ? ipc::PairJoinReply::joined(*joined) : pair_fail_frame(joined.error()));
  return {};
}

class PairingKinds {
 public:
  PairingKinds(std::shared_ptr<NetHost> host, RaiseNotice raise)
      : host_(std::move(host)), raise_(std::move(raise)) {}

  Result<> handle(Client& client, const ipc::PairMeetReq& request) {
    KIV_TRY(require_endpoint(host_.get()));
    const auto member = pair_meet(*host_, request.subnet, request.verbose);
    if (!member) return answer(client, fail(member.error()));
    const std::uint64_t id = client.broker().sessions().take_id();
    // Stored before the reply, since the client may submit the code as soon as it has the id.
    meets_.add(id, request.subnet, *member, client.broker().clock().instant());
    if (!*member) {
      client.reply(ipc::MetMember{.session_id = id, .by_code = true});
      return {};
    }
    // An id that is no valid public key is left out of the reply; the meet keeps the address all
    // the same.
    const bool has_key = protocol::PublicKey::from_hex((*member)->id).has_value();
    ipc::MetMember met{.session_id = id, .member_hex = has_key ? (*member)->id.str() : ""};
    for (const transport::TransportAddr& addr : (*member)->addrs) {
      const auto* ip = std::get_if<os::SocketAddr>(&addr);
      met.addrs.push_back(ip ? ip->text() : std::get<transport::RelayUrl>(addr).text);
    }
    client.reply(met);
    return {};
  }

  Result<> handle(Client& client, const ipc::PairJoinReq& request) {
    KIV_TRY(require_endpoint(host_.get()));
    JoinOrder order{request.subnet, request.code};
    if (request.responder_addr) {
      // An address that cannot be parsed refuses the request itself, before a join is begun.
      order.responder_addr = KIV_TRY(with_context(
          "bad pair-join responder_addr", json::from_value<NodeAddr>(*request.responder_addr)));
    }
    return answer(client, pair_join(*host_, order, raise_));
  }

  // After a wrong code the meet stays, for the user to type it again.
  Result<> handle(Client& client, const ipc::PairCodeSubmit& request) {
    const auto meet = meets_.find(request.session_id, client.broker().clock().instant());
    if (!meet) {
      return answer(client, fail(JoinFail::other("the meet expired (the 5-minute wait-for-code "
                                                 "window lapsed) — re-run `kiv subnet join`")));
    }
    // Works on the copy without the lock, so a slow join does not hold up other meets. With no
    // member in the meet, one is looked for by the code.
    const auto joined = pair_join(*host_, {meet->subnet, request.code, meet->member}, raise_);
    // Success ends the meet, as does any failure other than a wrong code. A retry does not extend
    // the deadline.
    if (joined || !joined.error().is_wrong_code()) meets_.remove(request.session_id);
    return answer(client, joined);
  }

 private:
  const std::shared_ptr<NetHost> host_;
  const RaiseNotice raise_;
  Meets meets_;
};

}  // namespace

void add_pairing_kinds(broker::KindTable& kinds, const std::shared_ptr<NetHost>& host,
                       RaiseNotice raise) {
  // The handler is copied into three registrations, which share the one PairingKinds through its
  // pointer and so keep it alive.
  const auto handle = [shared = std::make_shared<PairingKinds>(host, std::move(raise))](
                          Client& client, const auto& request) {
    return shared->handle(client, request);
  };
  kinds.on<ipc::PairMeetReq>(handle);
  kinds.on<ipc::PairJoinReq>(handle);
  kinds.on<ipc::PairCodeSubmit>(handle);
}

}  // namespace kiv::nethost
