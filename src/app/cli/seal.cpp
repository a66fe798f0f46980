// `kiv seal`: minting a seal at the minter's controller, and enrolling an authenticator.

#include "service/courier/seal.h"

#include <unistd.h>

#include "app/cli/family.h"
#include "base/os/fd.h"
#include "base/text/trim.h"
#include "base/text/utf8.h"
#include "core/home/caller.h"
#include "core/home/perch.h"
#include "core/mail/dispatch_results.h"
#include "core/trust/authenticator.h"

namespace kiv::cli {
namespace {

using courier::SealVerbOutcome;
namespace status = mail::dispatch_status;

// What the `;;` shortform leaves behind, for nobody waits on its exit status.
void record_shortform_outcome(const Home& home, const std::string& minter, bool admitted,
                              const std::string& reason) {
  // The record is filed under the minter's perch, so a minter that is no valid perch name has
  // nowhere to put it and is skipped silently.
  const auto id = PerchName::parse(minter);
  if (!id) return;
  // The reason is kept only for a refusal; an admitted mint drops it.
  const mail::DispatchResult result{
      .from = minter,
      .status = admitted ? mail::DispatchStatus(status::SealMinted{})
                         : mail::DispatchStatus(status::SealRefused{reason}),
      .at_ms = os::now_ms()};
  // A failed append is just a warning. The function returns nothing, so the status of the mint
  // itself stays as it was.
  if (const auto appended = mail::dispatchresults::append_at(home::Perch(home, *id), {&result, 1});
      !appended) {
    os::report("DISPATCH_RESULTS_WARN:{}: {}", minter, appended.error());
  }
}

// A read error, invalid UTF-8 and blank input all come back as an empty string, which the caller
// treats as nothing to seal. Surrounding whitespace is trimmed, so it is not part of what gets
// sealed.
std::string read_statement() {
  const auto read = os::read_to_end(STDIN_FILENO);
  if (!read || !text::is_valid_utf8(*read)) return {};
  return std::string(text::trim(*read));
}

// Checks run from cheap to costly: content, minter, subnet, then the request to the daemon. A
// failure at any of them returns before a seal is asked for.
int cmd_seal_mint(const Invocation& call) {
  const Home& home = call.home();
  const std::string content = read_statement();
  if (content.empty()) {
    return failed(
        "SEAL_MINT_NO_CONTENT: seal mint takes the text to seal on stdin — nothing to "
        "seal");
  }
  // Detection runs only when --minter is absent, so a given minter is never replaced by the
  // session's own id.
  const auto minter =
      call.has("--minter") ? call.optional_text("--minter") : home::detect_self_id(home);
  if (!minter) {
    os::report("NO_SELF: seal mint needs a minter endpoint (--minter <id> or $FEN_SESSION_ID)");
    return 1;
  }
  const bool shortform = call.has("--from-shortform");
  // Prints nothing itself, so each caller writes its message first and passes a short code for the
  // record. It is defined only here because the record needs the minter; earlier failures leave no
  // record.
  const auto refuse = [&](std::string_view reason) {
    if (shortform) record_shortform_outcome(home, *minter, false, std::string(reason));
    return 1;
  };

  const auto subnet = courier::resolve_binding_subnet(
      call.optional_text("--subnet"), courier::minter_anchor(home, *minter),
      courier::registered_subnets(home, *minter), std::nullopt);
  // The user sees the rendered explanation, while the dispatch results get the fixed code.
  if (!subnet) {
    os::eprintln("{}", subnet.error().render());
    return refuse("SEAL_SUBNET_UNRESOLVED");
  }

  const auto reply = courier::ask_for_seal(home, {*minter, *subnet, content, std::nullopt});
  if (!reply) {
    // The error holds one of two things: NoDaemon when the daemon could not be reached, or a plain
    // Error. The second is taken with std::get, which throws if another alternative is held, so a
    // new kind of error needs its own branch above it.
    if (const auto* down = std::get_if<courier::NoDaemon>(&reply.error())) {
      os::report("SEAL_MINT_NO_DAEMON: cannot reach the daemon ({}) — nothing was minted",
                 down->error);
      return refuse("SEAL_MINT_NO_DAEMON");
    }
    os::eprintln("{}", std::get<Error>(reply.error()).text);
    return refuse("SEAL_CEREMONY_UNREACHABLE");
  }
  // A reply is not yet a seal, as the ceremony may have refused. Status 0 is what counts as
  // admitted, and for the shortform the result is recorded before it is emitted, with the reply's
  // outcome as the reason if it was refused.
  const SealVerbOutcome outcome = courier::mint_outcome(*reply);
  if (shortform) record_shortform_outcome(home, *minter, outcome.status == 0, reply->outcome);
  return outcome.emit();
}

int cmd_seal_enroll(const Invocation& call) {
  const Home& home = call.home();
  // Same rule as for the minter: the session's id is used only when --endpoint is absent.
  const auto endpoint =
      call.has("--endpoint") ? call.optional_text("--endpoint") : home::detect_self_id(home);
  if (!endpoint) {
    os::report(
        "NO_SELF: seal enroll-authenticator needs an endpoint whose session hosts the ceremony "
        "(--endpoint <id> or $FEN_SESSION_ID)");
    return 1;
  }
  // Settled ahead of ensure_keypair, so an unresolved subnet ends the command before a key pair is
  // asked for.
  const auto subnet = courier::resolve_binding_subnet(
      call.optional_text("--subnet"), courier::minter_anchor(home, *endpoint),
      courier::registered_subnets(home, *endpoint), std::nullopt);
  if (!subnet) return failed("{}", subnet.error().render());
  // No authenticator backend is built for this platform, so this always ends here.
  const auto key = trust::ensure_keypair();
  if (!key) return failed("{}", key.error());
  return failed(
      "SEAL_AUTHENTICATOR_UNAVAILABLE: the authenticator's enrollment ceremony is not "
      "part of this build");
}

}  // namespace

// The hidden --from-shortform flag changes no step of the mint; it only adds the record of its
// outcome.
Command seal_command() {
  return Command("seal", "Wax seals: mint a citable proof of user authority over content")
      .details(
          "The mint runs the TOTP human-presence ceremony at the minter's attached controller. "
          "The read verbs (describe, verify) live under `kiv api seal`.")
      .subcommand(
          Command("mint",
                  "Mint a decision seal: the text to seal arrives on stdin, the TOTP ceremony runs "
                  "at the minter's attached controller, and the minted token prints to stdout. "
                  "Exit 0 only when the ceremony admitted")
              .option("--minter", "The minter endpoint (auto-detected from the session if omitted)")
              .option("--subnet", "The binding subnet (defaults to the minter's anchor subnet)")
              .flag("--from-shortform",
                    "Record this mint's outcome into the dispatch results (set by the `;;` "
                    "shortform's asynchronous dispatch, which has no caller left to read an exit "
                    "code)",
                    {.hidden = true})
              .runs(cmd_seal_mint))
      .subcommand(
          Command("enroll-authenticator",
                  "Enroll this node's platform authenticator (Windows Hello) into a subnet's "
                  "security material, gated by the TOTP ceremony: the enrolled pubkey is what lets "
                  "any member node verify FIDO2-ceremony seals from this node.")
              .details("One record per node and subnet, and records are immutable: an already "
                       "enrolled pair refuses by name. Exit 0 only when enrolled.")
              .option("--endpoint",
                      "The endpoint whose live session hosts the ceremony overlay (auto-detected "
                      "from the session if omitted)")
              .option("--subnet", "The binding subnet (defaults to the endpoint's anchor subnet)")
              .runs(cmd_seal_enroll));
}

}  // namespace kiv::cli
