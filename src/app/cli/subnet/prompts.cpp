/*
 * Asks at the terminal for lines and codes, and decides whether a typed code proves that the
 * operator holds the admin key. Both proofs go through ask_for_code, which checks codes against
 * the seed it is given and tells a cancelled prompt from wrong codes and from a prompt that
 * failed. The gate asks for a key the operator already has; the capture proof first shows the key,
 * then wipes it from the screen.
 */
#include "app/cli/subnet/prompts.h"

#include <unistd.h>

#include "app/attach/code_prompt.h"
#include "app/cli/subnet/key_material.h"
#include "base/os/fd.h"
#include "base/os/output.h"
#include "base/os/prompt.h"
#include "link/pairing/ceremony_clock.h"
#include "link/pairing/totp.h"

namespace kiv::cli::subnet {
namespace {

// The refusals below say "three wrong codes" in words, so they have to change with this number.
constexpr int code_attempts = 3;
constexpr std::string_view erase_screen_and_scrollback = "\x1b[2J\x1b[3J\x1b[H";

enum class Proof { given, cancelled, wrong };

bool can_prompt() { return os::is_terminal(STDIN_FILENO); }

Result<Proof> ask_for_code(const trust::SubnetSeed& seed, std::string_view prompt,
                           std::string_view advice) {
  for (int attempt = 1; attempt <= code_attempts; ++attempt) {
    const std::optional<std::string> code = KIV_TRY(attach::prompt_digits(prompt));
    if (!code) return Proof::cancelled;
    // The clock is read after the code is typed, and anew for each attempt, so time spent at the
    // prompt counts.
    if (pairing::code_matches_window(seed, *code, pairing::ceremony_now_secs())) {
      return Proof::given;
    }
    os::eprintln("wrong code (attempt {}/{}) — {}", attempt, code_attempts, advice);
  }
  return Proof::wrong;
}

}  // namespace

std::optional<std::string> prompt_line(std::string_view prompt) {
  if (!can_prompt()) return std::nullopt;
  std::string answer = os::ask(prompt);
  // An empty answer and a missing terminal look the same to the caller.
  if (answer.empty()) return std::nullopt;
  return answer;
}

Result<> run_admin_gate(std::string_view subnet, const trust::SubnetSeed& admin_seed) {
  if (!can_prompt()) {
    return fail(
        "REVOKE_REQUIRES_ADMIN_PROOF:{} — eviction requires typing the subnet's current ADMIN code "
        "(and then capturing the replacement key), which needs an interactive terminal. Nothing "
        "was changed.",
        subnet);
  }
  const auto proof = ask_for_code(
      admin_seed,
      fmt::format("current ADMIN code for '{}' (eviction requires the admin key; Esc cancels): ",
                  subnet),
      "the ADMIN entry's current code, not the member one");
  // This tests whether the prompt worked at all; cancelled and wrong are values of a successful
  // result and are told apart below.
  if (!proof) {
    return fail("REVOKE_ADMIN_PROOF_UNAVAILABLE:{}: {}. Nothing was changed.", subnet,
                proof.error());
  }
  if (proof == Proof::cancelled) {
    return fail("REVOKE_CANCELLED:{} — the admin gate was not passed; nothing was changed.",
                subnet);
  }
  if (proof == Proof::wrong) {
    return fail("REVOKE_ADMIN_PROOF_FAILED:{} — three wrong codes; nothing was changed.", subnet);
  }
  return {};
}

Result<> run_admin_capture_proof(std::string_view subnet, const trust::SubnetSeed& admin_seed,
                                 std::string_view ceremony) {
  // The test comes before the key is printed, so the key is not shown where no code could be typed
  // back.
  if (!can_prompt()) {
    return fail(
        "CAPTURE_PROOF_REQUIRES_TERMINAL: the {} ceremony proves the admin key was captured by an "
        "authenticator, which needs an interactive terminal. Nothing was changed.",
        ceremony);
  }
  os::print("{}", admin_key_block(subnet, admin_seed, ceremony));
  const auto proof = ask_for_code(admin_seed, "current admin code (Esc cancels): ",
                                  "read the CURRENT code from the newly added authenticator entry");
  // The wipe comes before the outcome is looked at, so the key leaves the screen after a failure
  // or a cancel too, and the messages below are not wiped with it.
  os::print("{}", erase_screen_and_scrollback);

  if (!proof) return fail("CAPTURE_PROOF_UNAVAILABLE: {}. Nothing was changed.", proof.error());
  if (proof == Proof::cancelled) {
    return fail(
        "CAPTURE_CANCELLED: the admin key was not proven captured; the {} did not complete and "
        "nothing was changed.",
        ceremony);
  }
  if (proof == Proof::wrong) {
    return fail(
        "CAPTURE_PROOF_FAILED: three wrong codes; the {} did not complete and nothing was changed. "
        "Re-run it when the authenticator entry is in place.",
        ceremony);
  }
  return {};
}

}  // namespace kiv::cli::subnet
