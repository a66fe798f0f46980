/*
 * Helpers behind the knock legs: they settle who is knocking, turn surface text into canonical
 * names and back into words, and report notices, notes and degraded stores. Two conventions run
 * through them. An empty optional from resolve_knocker stands for a human at this machine, and an
 * empty surface set stands for every surface, so callers must not read either as a failure.
 * notify_party and impart_monic are for use after a grant: they print their own failures and
 * return nothing, because the grant stands regardless.
 */
#include "app/cli/knock/shared.h"

#include "app/cli/access/access.h"
#include "base/crypto/random.h"
#include "base/os/clock.h"
#include "base/text/ascii.h"
#include "base/text/quote.h"
#include "base/text/split.h"
#include "base/text/trim.h"
#include "core/home/caller.h"
#include "core/home/info.h"
#include "core/home/perch.h"
#include "core/trust/classify_command.h"
#include "core/trust/node_key.h"
#include "core/trust/surface.h"
#include "service/notify/knock_notice.h"
#include "service/remote/redemption.h"

namespace kiv::cli::knock {
namespace {

std::string known_surfaces() {
  std::vector<std::string_view> names;
  for (const auto& row : trust::surface::table()) names.push_back(row.name);
  return text::join(names, ", ");
}

}  // namespace

Result<std::optional<std::string>> resolve_knocker(const Home& home,
                                                   const std::optional<std::string>& for_endpoint) {
  if (for_endpoint) {
    const auto id = PerchName::parse(*for_endpoint);
    if (!id || !home::read_info(home::Perch(home, *id))) {
      return fail(
          "KNOCK_NO_SUCH_ENDPOINT: {} is not an endpoint on this machine — `--for` knocks on "
          "behalf of a LOCAL endpoint",
          *for_endpoint);
    }
    return for_endpoint;
  }
  const auto self = home::detect_self_id(home);
  // The origin is judged before the id is required: a caller not classified as an agent becomes
  // the empty value, a human, while an agent with no id is an error. Letting it through as empty
  // would stamp its knock as coming from a human.
  if (!home::classify_local_origin(home, self)) return std::optional<std::string>();
  if (!self || self->empty()) {
    return fail(
        "KNOCK_UNPROVEN: this session classifies as an agent but resolves to no endpoint — "
        "nothing can be stamped as the knocker");
  }
  return self;
}

std::string self_node(const Home& home) {
  return trust::own_node_hex(home)
      .transform([](const NodeId& id) { return id.str(); })
      .value_or("");
}

std::uint64_t now_ms() { return os::now_ms(); }

Result<trust::Surfaces> read_surfaces(const std::optional<std::string>& text) {
  trust::Surfaces surfaces;
  // ALL counts just when it is the whole text; inside a list it is looked up like any other name.
  // Each piece is trimmed and empty ones are skipped, so `msg, ,fork` gives two names in canonical
  // spelling.
  if (!text || text::equals_ignoring_ascii_case(text::trim(*text), "ALL")) return surfaces;
  for (const std::string_view piece : text::split(*text, ",")) {
    const std::string_view name = text::trim(piece);
    if (name.empty()) continue;
    const auto canonical = trust::surface::canonical(name);
    if (!canonical) {
      return fail(
          "KNOCK_NO_SUCH_SURFACE: {} is not a control surface. Known surfaces: {} (or ALL). Case "
          "does not matter",
          name, known_surfaces());
    }
    surfaces.emplace_back(*canonical);
  }
  return surfaces;
}

std::string surface_words(const trust::Surfaces& surfaces) {
  return surfaces.empty() ? "every surface" : text::join(surfaces, ", ");
}

void notify_party(const Home& home, const std::string& party, const std::string& sender,
                  const std::string& body) {
  const auto told =
      notify::notify_knock_party(home, {.party = party, .from_id = sender, .body = body});
  if (!told) {
    os::eprintln("KNOCK_NOTICE_UNPRODUCED:{}: {} — the grant stands, {} was not notified", party,
                 told.error().text, party);
  }
}

void impart_monic(const Home& home, const std::string& owner, const std::string& subject,
                  const std::string& text) {
  const auto owner_id = EndpointId::parse(owner);
  // A bad owner id is folded into the same result as a failed impart, so one branch below reports
  // both.
  const auto imparted = owner_id ? remote::impart_note(home, *owner_id, subject, text, now_ms())
                                 : Result<mail::Imparted>(std::unexpected(owner_id.error()));
  if (!imparted) {
    os::eprintln("MONIC_IMPART_FAIL:{}: {}: {} (the grant stands)", owner, subject,
                 imparted.error().text);
    return;
  }
  // No kept text means the new note went in; otherwise the earlier note won and is shown with the
  // command that would replace it.
  if (!imparted->kept_text) {
    os::println("noted about {}, in {}'s own mind: {}", subject, owner, text);
    return;
  }
  os::println(
      "{} already holds a note about {}: {} — KEPT (a standing judgement outranks one arriving "
      "with a grant)",
      owner, subject, text::quote(*imparted->kept_text));
  const auto update = trust::classify_update_command(subject, "<instruction>");
  os::println("  to replace it: {}", update.value_or("kiv endpoint monic update --help"));
}

// Gives the subject for impart_monic. A user's knock carries a node id as its knocker, which is no
// endpoint to hold a note about.
Result<std::string> monic_peer_or_refusal(const std::string& knocker, bool as_user) {
  if (!as_user) return knocker;
  return fail(
      "MONIC_NOT_AN_ENDPOINT: this came from a human at {}, which holds no endpoint id to "
      "classify — the grant stands, the note was not recorded",
      knocker);
}

int refuse_degraded(const Error& degraded) {
  os::eprintln("KNOCK_DEGRADED: {}", degraded.text);
  os::eprintln("KNOCK_UNCHANGED: nothing was written");
  return 1;
}

// No store is consulted; that ids differ rests on the random part alone.
std::string new_knock_id() { return "k-" + crypto::random_hex(6); }

}  // namespace kiv::cli::knock
