// `kiv endpoint trust-warning`: the warning that goes ahead of a stranger's message, and the
// advisory part of it, which only an elevated process may change.
#include "core/trust/trust_warning.h"

#include "app/cli/endpoint/verbs.h"
#include "base/json/shape.h"
#include "core/home/caller.h"
#include "core/privilege/account.h"

namespace kiv::cli {
namespace {

constexpr std::string_view sample_sender = "<the peer who reached you>";

constexpr std::string_view scope_note =
    "Scope: custom text replaces the ADVISORY only. The line naming who reached this endpoint,\n"
    "the line saying no note is held about them, and the line saying how to classify them are\n"
    "always composed by kiv — an override says what the agent should be careful about, it can\n"
    "never hide who is knocking. That bound is why this verb needs elevation at all: the text\n"
    "is agent-behavior instruction delivered under a reserved system author, so it is a\n"
    "prompt-injection surface, and an unforgeable factual spine is what keeps it a caution\n"
    "rather than a channel.";

struct TrustWarningJson {
  std::string owner;
  bool overridden = false;
  std::string advisory;
  std::string sample;
};

const json::Shape<TrustWarningJson>& shape_of(json::For<TrustWarningJson>) {
  static const json::Shape<TrustWarningJson> shape{
      json::required("owner", &TrustWarningJson::owner),
      json::required("overridden", &TrustWarningJson::overridden),
      json::required("advisory", &TrustWarningJson::advisory),
      json::required("sample", &TrustWarningJson::sample),
  };
  return shape;
}

std::string sample_with(std::optional<std::string_view> advisory) {
  return trust::compose_trust_warning(
      {.kind = trust::Stranger::Kind::endpoint, .name = std::string(sample_sender)}, advisory);
}

int show(const Invocation& call, const std::string& owner) {
  const auto name = PerchName::parse(owner);
  const auto advisory = name ? trust::override_for(call.home(), *name) : std::nullopt;
  const std::string sample = sample_with(advisory);
  if (call.json()) {
    return print_json(TrustWarningJson{owner, advisory.has_value(),
                                       advisory.value_or(std::string(trust::default_advisory)),
                                       sample});
  }
  os::println("{} is given {} advisory about strangers:\n", owner,
              advisory ? "a CUSTOM" : "the default");
  os::print("{}", sample);
  if (advisory) {
    os::println(
        "Restore the default (needs elevation): kiv endpoint trust-warning reset --owner {}",
        owner);
  } else {
    os::println(
        "Replace the advisory (needs elevation): kiv endpoint trust-warning set \"<advisory>\" "
        "--owner {}",
        owner);
  }
  return 0;
}

int set(const Invocation& call, const std::string& owner) {
  const std::string& advisory = call.text("text");
  if (const auto valid = trust::validate_override(advisory); !valid)
    return failed("TRUST_WARNING_REFUSED:{}: {}", owner, valid.error().text);
  const auto id = EndpointId::parse(owner);
  if (!id) return failed("TRUST_WARNING_FAIL:{}: {}", owner, id.error());
  if (const auto stored = trust::set_override(call.home(), *id, advisory); !stored)
    return failed("TRUST_WARNING_FAIL:{}: {}", owner, stored.error());
  os::println("{} is now given this advisory about strangers:\n", owner);
  os::print("{}", sample_with(advisory));
  os::println("{}", scope_note);
  return 0;
}

int reset(const Invocation& call, const std::string& owner) {
  const auto id = EndpointId::parse(owner);
  if (!id) return failed("TRUST_WARNING_FAIL:{}: {}", owner, id.error());
  const auto cleared = trust::clear_override(call.home(), *id);
  if (!cleared) return failed("TRUST_WARNING_FAIL:{}: {}", owner, cleared.error());
  if (*cleared) {
    os::println("{} is back to the default advisory about strangers.", owner);
  } else {
    os::println("{} had no custom advisory — it was already the default.", owner);
  }
  return 0;
}

int cmd_trust_warning(const Invocation& call) {
  const std::string_view verb = call.command() == "trust-warning" ? "show" : call.command();
  auto owner = call.optional_text("--owner");
  if (!owner) owner = home::detect_self_id(call.home());
  if (!owner) {
    return failed(
        "NO_SELF: name whose trust warning this is (--owner <id>) — this shell is not a session "
        "with an endpoint of its own");
  }
  if (verb != "show" && !privilege::is_elevated()) {
    return failed(
        "ELEVATION_REQUIRED: changing {0}'s trust warning needs an elevated process (run as "
        "administrator / root). The warning is system-authored text delivered INTO an agent's "
        "context ahead of a stranger's message, so writing it is a human-at-the-machine act — an "
        "agent must not be able to rewrite the caution it is about to be given. Re-run "
        "elevated:\n  kiv endpoint trust-warning {1} --owner {0} …",
        *owner, verb);
  }
  if (verb == "set") return set(call, *owner);
  if (verb == "reset") return reset(call, *owner);
  return show(call, *owner);
}

}  // namespace

Command endpoint_trust_warning_command() {
  return Command("trust-warning",
                 "A hidden warning which joins incoming messages from unknown endpoints. Senders' "
                 "endpoint IDs with a matching monic omit the trust warning")
      .details(
          "When a peer gets through an access rule and the endpoint holds no monic whose sender "
          "trigger matches them, kiv delivers a system-authored warning alongside their message. "
          "This verb shows that text and, with elevation, replaces its advisory part. Bare "
          "`trust-warning` shows it.")
      .option("--owner", "Whose warning to show (auto-detected from the session if omitted)")
      .arguments_exclude_subcommands()
      .runs(cmd_trust_warning)
      .subcommand(
          Command("show", "Show the warning this endpoint would be given, as it would read")
              .details("Never gated: what an agent is told about strangers is exactly the thing "
                       "worth being able to audit, whoever is asking.")
              .option("--owner",
                      "Whose warning to show (auto-detected from the session if "
                      "omitted)")
              .runs(cmd_trust_warning))
      .subcommand(
          Command("set", "Replace the advisory with your own text (needs an elevated process)")
              .details("The text replaces the advice paragraph only: the three factual lines are "
                       "always written by kiv, so an override can never hide who is knocking.")
              .positional("text", "The advisory to give instead of the default",
                          {.value_name = "TEXT"})
              .option("--owner",
                      "Whose warning to change (auto-detected from the session if "
                      "omitted)")
              .runs(cmd_trust_warning))
      .subcommand(
          Command("reset", "Withdraw the custom advisory, restoring the default (needs elevation)")
              .option("--owner",
                      "Whose warning to restore (auto-detected from the session if "
                      "omitted)")
              .runs(cmd_trust_warning));
}

}  // namespace kiv::cli
