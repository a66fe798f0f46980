// `kiv knock new-code` mints an invite code; `kiv knock redeem <code>` presents one, here or to
// the node that minted it.
#include <algorithm>
#include <iterator>

#include "app/cli/knock/legs.h"
#include "app/cli/knock/shared.h"
#include "base/text/encoding.h"
#include "base/text/quote.h"
#include "base/text/split.h"
#include "base/text/trim.h"
#include "core/peer/node_names.h"
#include "core/trust/code_reverse.h"
#include "core/trust/engine_room.h"
#include "core/trust/knock_changes.h"
#include "core/trust/knock_code.h"
#include "core/trust/knock_store.h"
#include "core/trust/subnet_store.h"
#include "service/remote/code_mint.h"
#include "service/remote/knock_send.h"
#include "service/remote/redemption.h"

namespace kiv::cli::knock {
namespace {

using remote::RedeemResult;

constexpr std::string_view admitted_machine =
    "  --admit-node: the minter admitted your whole MACHINE, not just the endpoint that presented "
    "this";

std::vector<std::string> mint_reach_lines(const std::vector<std::string>& subnets) {
  if (subnets.empty()) {
    return {
        "local only: this node is in no subnet, so the code carries no route and redeems on "
        "this machine alone"};
  }
  if (subnets.size() == 1) {
    return {
        fmt::format("sealed to subnet {}: only a member can read where it points, and it "
                    "redeems from any of their machines",
                    subnets.front())};
  }
  return {fmt::format("sealed to {} subnets ({}): a member of ANY of them can read where it "
                      "points and redeem it",
                      subnets.size(), text::join(subnets, ", ")),
          "a multi-subnet code is only readable by nodes running this version or later — an older "
          "one reports it as unknown-or-expired, with no way to tell that age was the reason. "
          "Seal to one subnet (--subnet <name>) if the redeemer may be behind."};
}

Result<std::vector<std::string>> chosen_subnets(const Invocation& call,
                                                const trust::SubnetStore& store) {
  const std::vector<std::string> members = store.names();
  std::vector<std::string> chosen;
  if (call.has("--subnet")) {
    for (const std::string& value : call.texts("--subnet")) {
      for (const std::string_view name : text::split(value, ",")) chosen.emplace_back(name);
    }
    if (members.empty()) {
      return fail(
          "KNOCK_NO_SUCH_SUBNET: this node belongs to no subnet, so it cannot seal a code to {} — "
          "join one, or drop --subnet to mint a local-only code",
          text::quote(chosen));
    }
    for (const std::string& name : chosen) {
      if (std::ranges::find(members, name) == members.end()) {
        return fail("KNOCK_NO_SUCH_SUBNET: this node does not belong to {} — it belongs to: {}",
                    text::quote(name), text::join(members, ", "));
      }
    }
  } else {
    chosen = members;
  }
  std::ranges::sort(chosen);
  chosen.erase(std::ranges::unique(chosen).begin(), chosen.end());
  return chosen;
}

int refuse_redeemed(const RedeemResult& result) {
  using Kind = RedeemResult::Kind;
  switch (result.kind) {
    case Kind::knock_degraded:
      os::eprintln("KNOCK_DEGRADED: {}", result.text);
      return failed("KNOCK_UNCHANGED: nothing was written");
    case Kind::refused:
      return failed("KNOCK_REDEEM_REFUSED: {}", remote::refusal_reason(result.refusal));
    case Kind::access_degraded:
      os::eprintln("ACCESS_DEGRADED: {}", result.text);
      return failed("KNOCK_CODE_UNSPENT: the code was NOT used — repair the store and retry");
    case Kind::access_refused:
      os::eprintln("ACCESS_REFUSED: {}", result.text);
      return failed("KNOCK_CODE_UNSPENT: the code was NOT used");
    case Kind::access_unsaved:
      os::eprintln("ACCESS_FAIL: {}", result.text);
      return failed("KNOCK_CODE_UNSPENT: the code was NOT used");
    case Kind::raced: return failed("KNOCK_RACED: another redemption consumed that code first");
    case Kind::knock_unsaved: return failed("KNOCK_FAIL: {}", result.text);
    case Kind::own_code:
      if (result.code.tier == trust::TargetTier::node) {
        return failed(
            "KNOCK_REDEEM_OWN_CODE: this code was minted to let others reach this node, so its own "
            "terminal cannot redeem it — hand it to whoever is to reach this node, for them to run "
            "`kiv knock redeem` on their machine or in an endpoint's session. The code was NOT "
            "used");
      }
      return failed(
          "KNOCK_REDEEM_OWN_CODE: this code was minted to let others reach {0}, so {0} cannot "
          "redeem it — hand it to whoever is to reach {0}, for them to run `kiv knock redeem` in "
          "their own session. The code was NOT used",
          result.code.target);
    case Kind::redeemed: break;
  }
  return 0;
}

struct Presenter {
  std::optional<std::string> endpoint;  // None for the humans at this machine.
  std::string node;

  const std::string& party() const { return endpoint ? *endpoint : node; }
};

// A request from the code's target to reach back, and what to say of it once it is filed.
struct ReachBack {
  std::vector<trust::Knock> knocks;  // For the redeemer's own inbox; none at a bare terminal.
  std::vector<std::string> lines;
};

ReachBack reverse_request(const std::string& asking, const std::string& node,
                          const Presenter& presenter, const trust::Surfaces& surfaces) {
  if (!presenter.endpoint) {
    return {.lines = {fmt::format("{} asks to reach you back — but a bare terminal holds no inbox "
                                  "and no surface to reach, so nothing was recorded.",
                                  asking),
                      "  to offer them the way back, redeem from an agent session instead."}};
  }
  return {
      .knocks = {trust::Knock::redeem_reply_carried({.id = new_knock_id(),
                                                     .knocker = asking,
                                                     .knocker_node = node,
                                                     .target = *presenter.endpoint,
                                                     .surfaces = surfaces},
                                                    now_ms())},
      .lines = {
          fmt::format("{} asks to reach you back — it is a KNOCK, so it is yours to answer.",
                      asking),
          fmt::format("  waiting in your inbox: kiv knock list --for {}", *presenter.endpoint)}};
}

int redeem_local(const Home& home, const Presenter& presenter, const std::string& code,
                 bool reverse) {
  const RedeemResult result =
      remote::redeem_code(home, {.code = code,
                                 .redeemer = {presenter.endpoint, presenter.node},
                                 .now_ms = now_ms(),
                                 .opens_own_side = reverse});
  if (result.kind != RedeemResult::Kind::redeemed) return refuse_redeemed(result);
  const std::string& party = presenter.party();
  const trust::KnockCode& minted = result.code;
  notify_party(home, minted.target, party, "your invite code was redeemed by " + party);
  os::println("redeemed — {} may now reach {}", party, minted.target);
  os::println("  granted: {}", surface_words(minted.surfaces));
  if (minted.admit_node) os::println("{}", admitted_machine);
  if (minted.monic) {
    const auto subject = monic_peer_or_refusal(party, !presenter.endpoint);
    if (!subject) {
      os::eprintln("{}", subject.error().text);
    } else {
      impart_monic(home, minted.monic->owner, *subject, minted.monic->text);
    }
  }
  std::vector<std::string> lines;
  if (result.opened.empty() && !result.requested.empty()) {
    ReachBack all;
    for (const trust::ReverseGrant& request : result.requested) {
      ReachBack back = reverse_request(request.owner, presenter.node, presenter, minted.surfaces);
      std::ranges::move(back.knocks, std::back_inserter(all.knocks));
      std::ranges::move(back.lines, std::back_inserter(all.lines));
    }
    // An inbox that cannot be read holds no request, and none is told of.
    if (trust::file_knocks(home, all.knocks)) lines = std::move(all.lines);
  }
  for (const trust::ReverseGrant& grant : result.opened) {
    os::println("reach is TWO-way — {}'s own --send-receive opened their side to {}.", grant.owner,
                grant.subject);
  }
  if (result.opened.empty()) {
    if (lines.empty()) {
      os::println("reach is ONE-directional: to let {} reach you, they knock back.", minted.target);
    }
    for (const std::string& line : lines) os::println("{}", line);
  }
  return 0;
}

// Settles what --send-receive armed, by the minting node's answer. True when the way back opened.
bool settle_reverse(const Home& home, const std::string& secret,
                    const remote::RedeemSendOutcome& outcome) {
  using Kind = remote::RedeemSendOutcome::Kind;
  if (outcome.kind != Kind::redeemed && outcome.kind != Kind::refused) return false;
  const auto settled = trust::settle_code_reverse(home, {.code = secret,
                                                         .accepted = outcome.kind == Kind::redeemed,
                                                         .target = outcome.target,
                                                         .node = outcome.node,
                                                         .granted = outcome.granted});
  if (!settled) {
    refuse_degraded(settled.error());
    return false;
  }
  if (settled->access_unreadable) {
    os::eprintln("ACCESS_DEGRADED: the reverse rule could not be written — reach stays one-way");
  }
  return settled->opened;
}

int redeem_remote(const Home& home, const Presenter& presenter, const remote::RedeemRoute& route,
                  bool reverse) {
  using Kind = remote::RedeemSendOutcome::Kind;
  if (reverse) {
    const auto armed = trust::arm_code_reverse(home, route.secret_hex, presenter.party());
    if (!armed) return refuse_degraded(armed.error());
    if (!*armed) {
      return failed(
          "KNOCK_FAIL: the send-receive pre-authorization could not be recorded ({}) — nothing was "
          "presented, so the code is unspent",
          armed->error());
    }
  }
  const auto outcome = remote::redeem_send_routed(
      home, route.node, route.secret_hex, presenter.endpoint.value_or(""), !presenter.endpoint);
  const bool opened = reverse && settle_reverse(home, route.secret_hex, outcome);
  const std::string node = peer::node_label_display(outcome.node);
  switch (outcome.kind) {
    case Kind::refused:
      return failed(
          "that code was not accepted (unknown, expired, already used, or too many attempts)");
    case Kind::unconfirmed:
      return failed(
          "KNOCK_REDEEM_UNCONFIRMED: {} gave no answer — it may be running a version that does "
          "not understand redemptions, or the answer was lost. NOTHING was decided about this code "
          "and it was NOT used, so it is still worth presenting again",
          node);
    case Kind::peer_silent:
      return failed(
          "KNOCK_REDEEM_PEER_SILENT: {} accepted the redemption and then answered nothing within "
          "the reply budget — it may be wedged or overloaded rather than old. NOTHING was decided "
          "about this code and it was NOT used, so it is still worth presenting again",
          node);
    case Kind::failed: return failed("KNOCK_REDEEM_FAILED: {}", outcome.text);
    case Kind::redeemed: break;
  }
  os::println("redeemed — you may now reach {}", outcome.target);
  os::println("  granted: {}", surface_words(outcome.granted));
  if (outcome.admit_node) os::println("{}", admitted_machine);
  if (opened) {
    os::println("reach is TWO-way — YOUR OWN --send-receive opened your side to {}.",
                outcome.target);
  } else {
    os::println("reach is ONE-directional: to let {} reach you, they knock back.", outcome.target);
  }
  if (!outcome.reverse_requested || opened) return 0;
  const auto unsaved = [&](std::string_view why) {
    os::eprintln(
        "KNOCK_REQUEST_UNSAVED: {} asked to reach you back and {} — your own grant STANDS; ask "
        "them to knock you if you want to open the way back",
        outcome.target, why);
  };
  const ReachBack back = reverse_request(outcome.target, outcome.node, presenter, outcome.granted);
  const auto filed = trust::file_knocks(home, back.knocks);
  if (!filed) {
    refuse_degraded(filed.error());
    unsaved("your knock inbox could not be read");
    return 0;
  }
  if (presenter.endpoint && !*filed) {
    unsaved("the request could not be stored");
    return 0;
  }
  for (const std::string& line : back.lines) os::println("{}", line);
  return 0;
}

// Whom the code admits to: the endpoint that mints it, or with --for-node the node, which only
// the engine room may mint for.
Step<std::string> code_target(const Home& home, const std::optional<std::string>& caller,
                              bool for_node) {
  if (for_node) {
    if (caller != trust::engine_room_id) {
      return fail(failed(
          "KNOCK_FOR_NODE_IS_ENGINE_ROOM_ONLY: a node-target code grants what no single endpoint "
          "owns — mint it from the engine room"));
    }
    return self_node(home);
  }
  if (!caller) {
    return fail(failed(
        "KNOCK_WHICH_ENDPOINT: a code is minted BY the endpoint it admits to — run this from that "
        "endpoint's session, or use --for-node from the engine room"));
  }
  return *caller;
}

// A surface other than MSG carries no proven sender, so a code that grants one admits the whole
// machine of its redeemer: only --admit-node says that this is meant.
Step<> check_admits_node(const std::vector<std::string>& surfaces, bool admit_node) {
  const bool widens = surfaces.empty() || std::ranges::any_of(surfaces, [](const auto& name) {
                        return name != trust::surface::msg;
                      });
  if (!widens || admit_node) return {};
  os::eprintln(
      "KNOCK_CODE_ADMITS_THE_NODE: {} carries no proven sender, so redeeming this code admits "
      "the redeemer's whole MACHINE, not just the endpoint that presents it",
      surface_words(surfaces));
  return fail(failed("  mint it anyway with --admit-node, or grant only MSG"));
}

void report_minted(const trust::KnockCode& code, const std::string& handed,
                   const std::vector<std::string>& subnets) {
  os::println("minted an invite code for {}:", code.target);
  os::println("  {}", handed);
  os::println("  grants: {}", surface_words(code.surfaces));
  os::println("  single use, expires in {} hours", trust::knock_ttl_ms / 3'600'000);
  for (const std::string& line : mint_reach_lines(subnets)) os::println("  {}", line);
  if (code.admit_node) {
    os::println(
        "  --admit-node: redeeming admits the redeemer's whole machine, not just the "
        "endpoint that presents this");
  }
  if (code.monic) {
    os::println("  note about the redeemer, imparted when it is redeemed: {}",
                text::quote(code.monic->text));
  }
  os::println("  reach opens toward {} only — whoever redeems chooses whether to open",
              code.target);
  os::println("  their own side with --send-receive; to reach them, knock them once they redeem");
  os::println("Redeem with: kiv knock redeem {}", handed);
}

Step<int> mint_new_code(const Invocation& call) {
  const Home& home = call.home();
  const auto caller = resolve_knocker(home, std::nullopt);
  if (!caller) return fail(failed("{}", caller.error().text));
  const bool for_node = call.has("--for-node");
  const std::string target = KIV_TRY(code_target(home, *caller, for_node));
  if (const auto store = trust::KnockStore::load_checked(home); !store) {
    return fail(refuse_degraded(store.error()));
  }
  const auto surfaces = read_surfaces(call.optional_text("--surfaces"));
  if (!surfaces) return fail(failed("{}", surfaces.error().text));
  const bool admit_node = call.has("--admit-node");
  KIV_TRY(check_admits_node(*surfaces, admit_node));
  const auto subnets_store = trust::SubnetStore::load(home);
  const auto subnets = chosen_subnets(call, subnets_store);
  if (!subnets) return fail(failed("{}", subnets.error().text));
  const auto minted = remote::mint_code(home, subnets_store, *subnets);
  if (!minted) return fail(failed("{}", minted.error().text));

  const std::uint64_t now = now_ms();
  trust::KnockCode code{
      .code = minted->code,
      .target = target,
      .tier = for_node ? trust::TargetTier::node : trust::TargetTier::endpoint,
      .surfaces = *surfaces,
      .created_ms = now,
      .expires_ms = now + trust::knock_ttl_ms,
      .form = subnets->empty() ? trust::CodeForm::legacy : trust::CodeForm::sealed,
      .admit_node = admit_node};
  if (const auto note = call.optional_text("--monic")) {
    code.monic = trust::MonicImprint{caller->value_or(target), *note};
  }
  const auto added = trust::add_code(home, code);
  if (!added) return fail(refuse_degraded(added.error()));
  if (!*added) return fail(failed("KNOCK_FAIL: {}", added->error()));
  report_minted(code, minted->handed, *subnets);
  return 0;
}

}  // namespace

int new_code_leg(const Invocation& call) { return status_of(mint_new_code(call)); }

int redeem_leg(const Invocation& call) {
  using Kind = remote::RedeemRoute::Kind;
  if (const auto refused = refuse_directionality(call, "redeem")) return *refused;
  const Home& home = call.home();
  const auto caller = resolve_knocker(home, std::nullopt);
  if (!caller) return failed("{}", caller.error().text);
  const Presenter presenter{*caller, self_node(home)};
  // The humans at a bare terminal hold no endpoint that anyone could be let in to.
  const bool reverse = call.has("--send-receive") && presenter.endpoint;
  // No code holds white space, and a pasted one often comes with some around it.
  const std::string code(text::trim(call.text("code")));
  const remote::RedeemRoute route = remote::redeem_route(home, code);
  switch (route.kind) {
    case Kind::not_sealed: return redeem_local(home, presenter, code, reverse);
    case Kind::here: return redeem_local(home, presenter, route.secret_hex, reverse);
    case Kind::remote: return redeem_remote(home, presenter, route, reverse);
    case Kind::unreadable:
      return failed(
          "KNOCK_CODE_UNREADABLE: no subnet this machine belongs to can open that code — it was "
          "sealed to a subnet you are not in, or it is not intact. Nothing about it can be told "
          "apart from here");
    case Kind::no_route:
      return failed(
          "KNOCK_CODE_NO_ROUTE: that code points at node {}… in {}, and no node by that key is "
          "known there yet. The machine that minted it has to be seen in the subnet before it can "
          "be reached",
          route.node, route.subnet);
    case Kind::ambiguous: return failed("KNOCK_CODE_AMBIGUOUS: {}", route.text);
    case Kind::failed: return failed("KNOCK_REDEEM_FAILED: {}", route.text);
  }
  return 1;
}

}  // namespace kiv::cli::knock
