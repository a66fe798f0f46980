// The daemon finds a member, pairs with it and stores what it is given. This only relays.

#include <unistd.h>

#include <algorithm>

#include "app/cli/node/announce.h"
#include "app/cli/subnet/checks.h"
#include "app/cli/subnet/help.h"
#include "app/cli/subnet/join_network.h"
#include "app/cli/subnet/join_verdict.h"
#include "app/cli/subnet/key_material.h"
#include "app/cli/subnet/prompts.h"
#include "app/cli/subnet/sync_home.h"
#include "app/cli/subnet/verbs.h"
#include "base/os/fd.h"
#include "base/os/stop_flag.h"
#include "base/os/thread.h"
#include "base/text/split.h"
#include "base/text/trim.h"
#include "core/home/daemon_config.h"
#include "core/trust/home_subnet.h"
#include "link/ipc/broker_client.h"
#include "link/ipc/socket_names.h"
#include "link/pairing/ceremony_clock.h"
#include "link/pairing/totp.h"

namespace kiv::cli::subnet {
namespace {

using ipc::PairJoinReply;

constexpr int code_attempts = 3;
// On a terminal one line is rewritten in place; elsewhere (a log, a pipe) a line now and then.
constexpr std::chrono::seconds terminal_period{3};
constexpr std::chrono::seconds log_period{15};

std::optional<int> run_join_gate(const Invocation& call) {
  return hand_over_unless_elevated(
      call, rerun_elevated("joining a subnet enrolls this machine into its trust fabric"));
}

template <class Reply>
Step<Reply> answered(const SubnetName& subnet, Result<Reply> reply) {
  if (!reply) return fail(failed("JOIN_FAIL:{}: {}", subnet, reply.error()));
  return *std::move(reply);
}

// The broker answers once the search is over, which may take more than a minute. The line names
// no deadline: the last attempt may run past it.
template <class Call>
auto with_progress(const Call& call) {
  const bool terminal = os::is_terminal(STDERR_FILENO);
  bool shown = false;
  std::optional<decltype(call())> outcome;
  {
    os::StopFlag over;
    const auto ticker = os::Thread::start("join-ticker", [&, start = os::now()] {
      while (over.sleep(terminal ? terminal_period : log_period)) {
        const auto secs = os::to_ms(os::now() - start) / 1000;
        if (terminal) {
          os::eprint("\r\033[K  …still searching ({}s elapsed) — Ctrl-C to stop", secs);
        } else {
          os::eprintln("  …still searching ({}s elapsed)", secs);
        }
        shown = true;
      }
    });
    outcome.emplace(call());
    over.stop();
  }
  if (terminal && shown) os::eprint("\n");
  return *std::move(outcome);
}

// How far a join came: the broker's last word, and the member that answered, if one did.
struct Attempt {
  PairJoinReply reply;
  std::optional<ipc::MetMember> met;
};

// A slip of the keyboard costs no guess: the member counts every code that it is given.
bool is_a_code(std::string_view code) {
  return code.size() == pairing::code_digits &&
         std::ranges::all_of(code, [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::string> prompt_code(std::string_view prompt) {
  auto code = prompt_line(prompt);
  while (code && !is_a_code(*code)) {
    code = prompt_line("That is not six digits — enter the CURRENT 6-digit code: ");
  }
  return code;
}

// A meeting by code has found no member yet: the code starts the search, which shows its progress.
Result<PairJoinReply> submit_code(ipc::BrokerClient& broker, const ipc::MetMember& meeting,
                                  const std::string& code) {
  const auto submit = [&] { return broker.pair_submit_code(meeting.session_id, code); };
  return meeting.by_code ? with_progress(submit) : submit();
}

Step<PairJoinReply> submit_typed_codes(ipc::BrokerClient& broker, const SubnetName& subnet,
                                       const ipc::MetMember& meeting) {
  auto code = prompt_code("6-digit code: ");
  if (!code) {
    return fail(misused(
        "USAGE: the current 6-digit code is required — `--code <CODE>` (or run interactively)"));
  }
  for (int attempt = 1;; ++attempt) {
    PairJoinReply reply = KIV_TRY(answered(subnet, submit_code(broker, meeting, *code)));
    if (reply.failure_class != ipc::join_failure::wrong_code || attempt == code_attempts) {
      return reply;
    }
    code = prompt_code("Wrong code (codes rotate every 30s) — enter the CURRENT code: ");
    if (!code) return fail(failed("JOIN_FAIL:{}: wrong code", subnet));
  }
}

// A member, or the word that only its code can find one.
std::string what_was_met(const SubnetName& subnet, const ipc::MetMember& member) {
  if (member.by_code) {
    return fmt::format(
        "No \"{}\" member answered by name here; the lookup servers find one by its code", subnet);
  }
  return fmt::format("Found a \"{}\" member ({}…)", subnet, member.member_hex.substr(0, 12));
}

// Codes are short-lived, so the code is asked for only once a member has answered, or once only
// the code can find one. A code that was given is submitted without asking.
Step<Attempt> join_by_meeting(const Invocation& call, ipc::BrokerClient& broker,
                              const SubnetName& subnet) {
  const auto met = KIV_TRY(answered(
      subnet, with_progress([&] { return broker.pair_meet(subnet, call.has("--verbose")); })));
  const auto* member = std::get_if<ipc::MetMember>(&met);
  if (!member) return Attempt{std::get<PairJoinReply>(met)};
  // A meeting by code has no member yet: none has answered, so none can have been unreachable.
  const auto found = member->by_code ? std::nullopt : std::optional(*member);

  const std::string whom = what_was_met(subnet, *member);
  if (call.has("--code")) {
    os::eprintln("{} — submitting the code.", whom);
    auto reply = answered(subnet, submit_code(broker, *member, call.text("--code")));
    return Attempt{KIV_TRY(std::move(reply)), found};
  }
  if (const auto status = run_join_gate(call)) return fail(*status);
  os::eprintln("{} — enter its CURRENT 6-digit code.", whom);
  return Attempt{KIV_TRY(submit_typed_codes(broker, subnet, *member)), found};
}

// The transport's words for a search that met nobody, in a user's words.
std::string plain_detail(std::string detail) {
  constexpr std::string_view unmet = "no address found for the node id";
  if (const auto at = detail.find(unmet); at != std::string::npos) {
    detail.replace(at, unmet.size(), "no machine answered for this subnet name");
  }
  return detail;
}

std::string render_failure(const SubnetName& subnet, Attempt attempt, const JoinNetwork& network) {
  PairJoinReply& reply = attempt.reply;
  reply.detail = plain_detail(reply.detail);
  const bool unreached = attempt.met && reply.failure_class == ipc::join_failure::no_seed_holder;
  if (!unreached) {
    const std::string said = render_join_failure(subnet, reply);
    if (reply.failure_class != ipc::join_failure::no_seed_holder) return said;
    // Nothing answered by that name: the name is the likeliest cause, the network the next.
    std::string out = fmt::format(
        "{}\nMost likely: the name \"{}\" is mistyped — no machine answered by it. `kiv subnet "
        "status` on a member shows its subnet's exact name.",
        said, subnet);
    const std::string causes = network.causes({}, false);
    if (!causes.empty()) {
      out += fmt::format("\nOr, from this machine's network:\n{}", text::trim_end(causes));
    }
    return out;
  }
  const auto& addrs = attempt.met->addrs;
  return fmt::format(
      "MEMBER_UNREACHABLE:{}: a member answered ({}…{}), but this machine could not connect to "
      "it.\n{}detail: {}",
      subnet, attempt.met->member_hex.substr(0, 12),
      addrs.empty() ? "" : ", at " + text::join(addrs, ", "), network.causes(addrs, true),
      reply.detail);
}

Step<Attempt> join(const Invocation& call, const SubnetName& subnet, JoinNetwork& network) {
  if (call.has("--code") && !is_a_code(call.text("--code"))) {
    return fail(misused("USAGE: --code takes the subnet's current six digits, such as 042817"));
  }
  if (const int status = ensure_daemon_announced(call.home())) return fail(status);
  auto broker = ipc::BrokerClient::connect(ipc::broker_socket_name(call.home()));
  if (!broker) return fail(failed("BROKER_CONNECT_FAIL: {}", broker.error()));

  const auto own = broker->net_status();
  network = JoinNetwork::of(home::DaemonConfig::load(call.home()), own ? own->addr : json::Value());
  os::eprintln("Searching for a \"{}\" member ({})…", subnet, network.searched());
  if (call.has("--verbose"))
    os::eprintln("  ceremony clock: {}", pairing::describe_ceremony_clock());
  // With --verbose, a given code too waits for the meet, whose trace tells how the search went.
  if (!call.has("--code") || call.has("--verbose")) return join_by_meeting(call, *broker, subnet);
  const auto joined = with_progress([&] { return broker->pair_join(subnet, call.text("--code")); });
  return Attempt{KIV_TRY(answered(subnet, joined))};
}

int welcome(const Home& home, const SubnetName& subnet, std::optional<ipc::JoinTrust> trust) {
  os::println("JOINED SUBNET: {}", subnet);
  const auto store = trust::SubnetStore::load(home);
  announce_sync_home(trust::adopt_for_unset(home, store));
  const trust::SubnetRecord* record = store.find(subnet);
  if (const auto seed = record ? record->seed_bytes() : std::nullopt) {
    os::print("{}", code_block(JoinCode::current(subnet, *seed)));
  }
  if (trust == ipc::JoinTrust::already_trusted) {
    os::eprintln("The machines already trusted each other — membership refreshed.");
  } else if (trust == ipc::JoinTrust::pinned) {
    os::eprintln("This machine and the member that answered now recognize and trust each other.");
  }
  return succeeded(
      "Machines in \"{}\" will see each other shortly (the first sync can take a minute) — check "
      "with `kiv subnet status --nodes` on either machine.",
      subnet);
}

Step<SubnetName> subnet_to_join(const Invocation& call) {
  const auto name = call.has("name") ? call.optional_text("name") : prompt_line("Subnet name: ");
  if (name) return new_subnet_name(*name);
  return fail(misused(
      "USAGE: a subnet name is required — `kiv subnet join <name>` (or run interactively)"));
}

int cmd_subnet_join(const Invocation& call) {
  // Anyone may search; only giving a code takes elevation.
  if (call.has("--code")) {
    if (const auto status = run_join_gate(call)) return *status;
  }
  const auto subnet = subnet_to_join(call);
  if (!subnet) return subnet.error();
  const auto held = load_subnets(call.home());
  if (!held) return held.error();
  if (held->find(*subnet)) {
    return succeeded("ALREADY_MEMBER:{} — this machine already holds the subnet", *subnet);
  }

  JoinNetwork network;
  const auto attempt = join(call, *subnet, network);
  if (!attempt) return attempt.error();
  if (!attempt->reply.ok) return failed("{}", render_failure(*subnet, *attempt, network));
  return welcome(call.home(), *subnet, attempt->reply.trust());
}

}  // namespace

Command join_command() {
  return Command("join", "Pair this machine into an existing subnet (guided)")
      .details(help::join)
      .optional_positional("name", "The subnet to join (as named on the member machine)")
      .option("--code",
              "The current 6-digit code (`kiv subnet show-code` on a member machine, or your "
              "authenticator app)")
      .flag("--verbose",
            "Print a detailed discovery trace (rendezvous attempts, elapsed vs deadline, the last "
            "concrete error) when the search struggles or fails — for diagnosing a join that can't "
            "find a member")
      .runs(cmd_subnet_join);
}

}  // namespace kiv::cli::subnet
