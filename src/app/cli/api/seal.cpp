// `kiv api seal describe|verify`: what a seal token attests, read from this node's stores alone.

#include "service/courier/seal.h"

#include <unistd.h>

#include <ctime>

#include "app/cli/api/verbs.h"
#include "base/os/fd.h"
#include "base/text/ascii.h"
#include "base/text/trim.h"
#include "base/text/utf8.h"
#include "core/peer/node_labels.h"
#include "core/peer/node_names.h"
#include "core/protocol/address.h"
#include "core/trust/enrollments.h"
#include "core/trust/ruleset.h"
#include "core/trust/seals.h"

namespace kiv::cli::api {
namespace {

using courier::SealVerbOutcome;
using Labels = std::map<std::string, std::string, std::less<>>;

// "2026-01-02 13:04 +01:00" in the local zone, or the plain number where no calendar holds it.
std::string minted_time(std::uint64_t minted_at) {
  // The stamp counts milliseconds and time_t counts seconds, so 1767355499999 becomes 1767355499.
  // The lost fraction never shows, since the format below stops at minutes.
  const auto seconds = static_cast<std::time_t>(minted_at / 1000);
  std::tm local{};
  // The range test stands first so that localtime_r is not called for a stamp above the bound.
  // localtime_r itself returns null when the year does not fit the calendar structure. Either way
  // the caller gets the undivided millisecond count.
  if (minted_at > 185480451503999999ULL || !localtime_r(&seconds, &local)) {
    return fmt::to_string(minted_at);
  }
  char day[32];
  // A zero return means that the text did not fit, and the buffer's contents are then unspecified
  // and must not be printed.
  if (std::strftime(day, sizeof day, "%Y-%m-%d %H:%M", &local) == 0) {
    return fmt::to_string(minted_at);
  }
  const long offset = local.tm_gmtoff;
  // The sign is split off because division would otherwise put a minus into both fields. An offset
  // of -12600 seconds gives magnitude 12600, then 12600 / 3600 = 3 and 210 % 60 = 30, printed as
  // "-03:30".
  const long magnitude = offset < 0 ? -offset : offset;
  return fmt::format("{} {}{:02}:{:02}", day, offset < 0 ? '-' : '+', magnitude / 3600,
                     magnitude / 60 % 60);
}

// The node with its label, where exactly one known node begins with what the minter names.
std::string minter_display(const std::string& minter, const Labels& labels) {
  // The last '@' divides name from node, so an earlier one stays part of the name. A minter with
  // no '@' has no node to label and is shown as it is.
  const auto at = minter.rfind('@');
  if (at == std::string::npos) return minter;
  const std::string node = minter.substr(at + 1);
  // Only the comparison uses the lower-case copy; the display below keeps the node as the record
  // spells it.
  const std::string wanted = text::ascii_lower(node);
  const std::string* label = nullptr;
  std::size_t matches = 0;
  for (const auto& [key, name] : labels) {
    // The minter may hold just the start of a node id. With keys "12aa" and "12ff", "ann@12"
    // matches both and stays unlabelled, while "ann@12a" matches one and gets its label.
    if (key.starts_with(wanted)) {
      ++matches;
      label = &name;
    }
  }
  // This also guards the dereference of label, which is null when nothing matched.
  if (matches != 1) return minter;
  return fmt::format("{}@{}", minter.substr(0, at), peer::node_label_display(node, *label));
}

// The compact form goes under verify's verdicts, which already name the token, so it leaves out
// token, hash and ceremony kind and shows the minter as stored. The full form is describe's. The
// labels are read in the full form alone.
std::string render_record_for(const trust::SealRecord& record, bool compact, const Labels& labels) {
  std::vector<std::string> lines;
  if (!compact) {
    lines.push_back("token: " + record.token);
    lines.push_back("content_hash: " + record.content_hash);
  }
  lines.push_back("minter: " + (compact ? record.minter : minter_display(record.minter, labels)));
  lines.push_back("minted_at: " + minted_time(record.minted_at));
  if (!compact) lines.push_back("ceremony_kind: " + record.ceremony_kind);
  // Only the length of the signature is shown, and a record without one gets no line at all.
  if (record.signature_hex) {
    lines.push_back(fmt::format("signature: present ({} hex chars)",
                                text::count_scalars(*record.signature_hex)));
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

// The empty map is enough here, because the compact form does not look at labels.
std::string render_record(const trust::SealRecord& record) {
  return render_record_for(record, true, {});
}

// The outcome's three fields are the verdict or record text, the exit status, and the message for
// a request that reached no verdict. A refusal therefore leaves the first field empty, while
// SEAL_NOT_BOUND is a verdict and fills it.
SealVerbOutcome bad_token(std::string_view token) {
  return {{},
          1,
          fmt::format("SEAL_BAD_TOKEN:{}: not a seal token (8-10 chars of "
                      "23456789abcdefghjkmnpqrstvwxyz)",
                      token)};
}

SealVerbOutcome unknown_token(std::string_view token) {
  return {{}, 1, fmt::format("SEAL_UNKNOWN_TOKEN:{}: no seal record on this node", token)};
}

// Trimmed as `kiv seal mint` trims, so that a trailing line feed still verifies.
std::string_view trimmed(std::string_view content) {
  // Content that is not valid UTF-8 cannot be trimmed as text, so only the five listed ASCII
  // characters are taken from its ends. The result is a view into the content and must not outlive
  // it.
  if (text::is_valid_utf8(content)) return text::trim(content);
  return text::trim(content, " \t\n\f\r");
}

// The last step of verify, for fido2 records whose content hash has already matched. A signature
// that is absent or wrong gives a NOT_BOUND verdict; where the signature cannot be judged, for
// want of a key or a verifier, the outcome is an error message instead.
SealVerbOutcome check_signature(const trust::SealRecord& record,
                                const trust::EnrollStore& enrolled) {
  const std::string& token = record.token;
  const std::string compact = render_record(record);
  if (!record.signature_hex) {
    return {fmt::format("SEAL_NOT_BOUND:{}: a fido2 record with no signature cannot be "
                        "verified\n{}",
                        token, compact),
            1,
            {}};
  }
  const auto subnet = record.binding_subnet();
  const auto minter = protocol::Address::parse(record.minter);
  // The enrollment is looked up under both node and subnet, so each must be present before the
  // lookup dereferences them. An address that parses but names no node is refused too.
  if (!subnet || !minter || !minter->node) {
    return {{},
            1,
            fmt::format("SEAL_VERIFY_NO_ENROLLMENT:{}: the record's minter does not parse to a "
                        "(node, subnet) pair to look the enrollment up under",
                        token)};
  }
  // The pointer refers into the store that the caller holds, so that store must live until the
  // signature has been checked.
  const trust::EnrollmentRecord* const enrollment = enrolled.find(*minter->node, subnet->str());
  if (!enrollment) {
    return {{},
            1,
            fmt::format("SEAL_VERIFY_NO_ENROLLMENT:{}: no enrollment record for node {} x subnet "
                        "'{}' on this node's replicated store — the signature has no enrolled "
                        "pubkey to verify against",
                        token, *minter->node, *subnet)};
  }
  // The payload is rebuilt from the record's own hash, minter and stamp, unrounded, not from the
  // presented content. It must match what was signed, so a change to how these are put together
  // would make existing signatures fail.
  const std::string payload =
      trust::fido2_signing_payload(record.content_hash, record.minter, record.minted_at);
  const auto verified = trust::verify_backend_signature(
      enrollment->backend_kind, enrollment->pubkey_hex, payload, *record.signature_hex);
  if (verified) return {fmt::format("SEAL_BOUND:{}\n{}", token, compact), 0, {}};
  // An unknown backend says nothing about the signature, so it must not be reported as NOT_BOUND.
  if (verified.error().kind == trust::SigRefusal::unknown_backend) {
    return {{},
            1,
            fmt::format("SEAL_VERIFY_UNKNOWN_BACKEND:{}: no verifier for backend kind '{}' — a "
                        "newer kiv knows this backend",
                        token, enrollment->backend_kind)};
  }
  return {fmt::format("SEAL_NOT_BOUND:{}: the fido2 signature does not verify ({})\n{}", token,
                      verified.error().text, compact),
          1,
          {}};
}

// Not as the seal feed reads it: a damaged file may hold the very record asked for.
SealVerbOutcome unreadable(const Error& error) {
  return {{}, 1, fmt::format("SEAL_STORE_UNREADABLE: {}", error)};
}

// Both stores are loaded before anything else is checked, so a damaged store is reported ahead of
// missing content or a malformed token. This holds for the enrollments too, even when the record's
// ceremony kind makes no use of them.
SealVerbOutcome verify(const Home& home, const std::string& token, const std::string& content) {
  const auto loaded_seals = trust::SealStore::load_checked(home);
  if (!loaded_seals) return unreadable(loaded_seals.error());
  const auto loaded_enrollments = trust::EnrollStore::load_checked(home);
  if (!loaded_enrollments) return unreadable(loaded_enrollments.error());
  const trust::SealStore& seals = *loaded_seals;
  const trust::EnrollStore& enrolled = *loaded_enrollments;
  if (content.empty()) {
    return {{},
            1,
            fmt::format("SEAL_VERIFY_NO_CONTENT: seal verify takes the content on stdin; to read "
                        "the record without content, use: kiv api seal describe {}",
                        token)};
  }
  if (!trust::is_well_formed_token(token)) return bad_token(token);
  const trust::SealRecord* const record = seals.find(token);
  if (!record) return unknown_token(token);
  // The exact bytes are tried first, then the trimmed ones. For a seal over "hello", the input
  // "hello\n" fails the first comparison and passes the second. On failure the message shows the
  // hash of the exact bytes.
  const std::string presented = trust::content_hash_hex(content);
  if (presented != record->content_hash &&
      trust::content_hash_hex(trimmed(content)) != record->content_hash) {
    return {fmt::format("SEAL_NOT_BOUND:{}: sealed content_hash {}, presented {}\n{}", token,
                        record->content_hash, presented, render_record(*record)),
            1,
            {}};
  }
  // For any other ceremony kind the matching hash alone decides, and a signature in the record is
  // not examined.
  if (record->ceremony_kind != trust::ceremony_fido2) {
    return {fmt::format("SEAL_BOUND:{}\n{}", token, render_record(*record)), 0, {}};
  }
  return check_signature(*record, enrolled);
}

int cmd_seal_verify(const ApiCall& call) {
  const std::string& token = call.text("token");
  // Standard input is read to its end before the token or the stores are looked at, so even a
  // malformed token is answered only once the writer closes its end.
  const auto content = os::read_to_end(STDIN_FILENO);
  if (!content) {
    os::report("SEAL_VERIFY_STDIN:{}", content.error());
    return 1;
  }
  return verify(call.home(), token, *content).emit();
}

int cmd_seal_describe(const ApiCall& call) {
  const Home& home = call.home();
  const std::string& token = call.text("token");
  const auto loaded = trust::SealStore::load_checked(home);
  if (!loaded) return unreadable(loaded.error()).emit();
  const trust::SealStore& seals = *loaded;
  // The registry's labels are laid over the trust store's, so for a node that both name the
  // registry's label is shown.
  Labels labels = trust::node_label_map(home);
  for (auto& [node, label] : peer::registry_node_label_map(home)) labels[node] = label;
  if (!trust::is_well_formed_token(token)) return bad_token(token).emit();
  const trust::SealRecord* const record = seals.find(token);
  if (!record) return unknown_token(token).emit();
  return SealVerbOutcome{render_record_for(*record, false, labels), 0, {}}.emit();
}

}  // namespace

Command seal_command() {
  return Command("seal",
                 "Wax seals: read a durable, citable proof of user authority over specific "
                 "content. Read-only; answers on any member node of the seal's binding subnet")
      .subcommand(Command("describe",
                          "Print the seal record's fields (token, content hash, minter, mint "
                          "timestamp, ceremony kind) for a token. Read-only")
                      .positional("token", "The seal token to describe", {.value_name = "TOKEN"})
                      .runs(ungated<cmd_seal_describe>))
      .subcommand(
          Command("verify",
                  "Verify content against a seal: the content arrives on **stdin**, its "
                  "hash is recomputed over the exact bytes received, and the verdict is "
                  "BOUND or NOT-BOUND with the record's fields. Exit 0 only when BOUND. "
                  "With no content on stdin this refuses and points at `describe`")
              .positional("token", "The seal token to verify against", {.value_name = "TOKEN"})
              .runs(ungated<cmd_seal_verify>));
}

}  // namespace kiv::cli::api
