#include "app/attach/client.h"

#include <algorithm>
#include <tuple>

#include "app/attach/obstacles.h"
#include "app/attach/pump.h"
#include "app/attach/reconnect.h"
#include "base/os/clock.h"
#include "base/os/environment.h"
#include "base/os/fd.h"
#include "base/os/output.h"
#include "base/os/this_process.h"
#include "base/text/ascii.h"
#include "base/text/trim.h"
#include "base/text/unicode.h"
#include "core/peer/node_labels.h"
#include "link/terminal/input_modes.h"
#include "link/terminal/own_terminal.h"

namespace kiv::attach {
namespace {

// Undoes whatever the session's program may have left switched on.
std::string display_reset() {
  return terminal::InputModes::leave_all() +
         "\x1b[>4m\x1b[<99u"  // The two extended key encodings.
         "\x1b[?2026l"        // A frame that is being held back.
         "\x1b[4l\x1b[?7h"    // Inserting, and not wrapping.
         "\x1b(B\x1b[0 q"     // Line drawing, and the cursor's shape.
         "\x1b[0m\x1b[r\x1b[?25h\x1b[?1049l\x1b[2J\x1b[H";
}

std::optional<Path> own_executable() {
  const Result<Path>& path = os::executable_path();
  return path ? std::optional(*path) : std::nullopt;
}

// Without a terminal, the end of standard input detaches at once.
std::string no_terminal(const PumpEnd& end) {
  if (end.kind != PumpEnd::Kind::detached || os::is_terminal(STDIN_FILENO)) return {};
  return "; standard input is not a terminal, so there was no terminal to attach";
}

// "bob@laptop" for "bob@<laptop's key>", the address that the picker gives, where the node's name
// is known; otherwise the target as it was given.
std::string shown_target(const Home& home, const std::string& target) {
  const std::size_t at = target.rfind('@');
  if (at == std::string::npos) return target;
  const std::string_view node = std::string_view(target).substr(at + 1);
  if (node.size() != 64 || !std::ranges::all_of(node, text::is_hex_digit)) return target;
  const auto labels = peer::known_node_label_map(home);
  const auto label = labels.find(text::to_lower(node));
  if (label == labels.end() || text::is_blank(label->second)) return target;
  return target.substr(0, at + 1) + label->second;
}

struct Closing {
  std::string line;
  bool attached = true;   // False when the session's side ended the stream before seating us.
  bool lost = false;      // The link, which reconnecting did not bring back.
  bool guidance = false;  // Shown as it stands, as what was found before attaching would be.
  std::string holder;     // Of the controls, where another holds them.
};

os::Duration reconnect_give_up() {
  const auto ms = os::env_unsigned("KIV_RC_RECONNECT_MS");
  return ms ? os::from_ms(*ms) : reconnect_bound;
}

bool never_seated(const PumpEnd& end) {
  using enum PumpEnd::Kind;
  return end.kind == refused || end.kind == controlled || end.kind == no_live_session;
}

// Has the terminal for as long as it runs, and gives the closing line.
Result<Closing> stay_attached(const Home& home, const AttachRequest& request,
                              const OwnerResolver& resolver, Established link) {
  const auto raw = terminal::RawMode::enter();  // Without it, lines are sent as they are entered.
  const std::string reset = display_reset();
  const terminal::DisplayGuard display(reset);
  Console console;
  ClientAdvisory advisory(peer::AttachClientIdentity::own(), own_executable(), request.intent);
  const std::string shown = shown_target(home, request.target);
  while (true) {
    const PumpEnd end = KIV_TRY(pump(home, link, request.intent, console, advisory));
    if (!end.may_reconnect()) {
      const bool controlled = end.kind == PumpEnd::Kind::controlled;
      return Closing{.line = closing_line(end, shown, link.remote) + no_terminal(end),
                     .attached = !never_seated(end),
                     .guidance = controlled,
                     .holder = controlled ? end.by : ""};
    }
    const os::Duration bound = reconnect_give_up();
    auto regained = reconnect(home, request, resolver, console, {end, link.remote, bound});
    if (!regained) {
      const PumpEnd& final = regained.error();
      const auto waited = std::chrono::ceil<std::chrono::seconds>(bound);
      return Closing{.line = closing_line(final, shown, link.remote, waited),
                     .lost = final.kind != PumpEnd::Kind::detached};
    }
    link = *std::move(regained);
  }
}

Error explained(Error error, std::string_view target) {
  if (error.kind != ErrorKind::timed_out) return error;
  return {error.kind,
          fmt::format("the daemon didn't answer in time while attaching to '{0}' — it may be busy "
                      "or mid-restart. Try `kiv rc {0}` again; if it keeps happening, `kiv "
                      "endpoint list` shows the endpoint's state",
                      target)};
}

}  // namespace

Result<void, ErrorOf<AttachFail>> run_attach_inner(const Home& home, const AttachRequest& request) {
  using enum AttachFail;
  const OwnerResolver resolver = owner_resolver(home);
  std::optional<hosting::SessionProbe> probe;
  if (auto guidance = find_obstacle(home, request, resolver, probe)) {
    return fail(nothing_to_attach, "{}", *guidance);
  }
  auto link = establish_attach(home, request, resolver, std::move(probe));
  if (!link) {
    const bool is_failure = link.error().kind == EstablishFail::failed;
    return fail(is_failure ? failed : nothing_to_attach, "{}", link.error().text);
  }
  const auto closing = stay_attached(home, request, resolver, *std::move(link));
  if (!closing) return fail(failed, "{}", explained(closing.error(), request.target));
  if (closing->guidance && request.confirm_take) {
    if (!request.confirm_take(closing->holder)) return fail(declined, "");
    AttachRequest taking = request;
    taking.intent = AttachIntent::take;
    taking.confirm_take = nullptr;
    return run_attach_inner(home, taking);
  }
  if (closing->guidance) return fail(nothing_to_attach, "{}", closing->line);
  if (!closing->attached) return fail(nothing_to_attach, "[{}]", closing->line);
  if (closing->lost) {
    return fail(failed, "the link was lost: {}. Keys typed since then may not have arrived",
                closing->line);
  }
  std::ignore = os::try_print(os::Stream::out, fmt::format("\r\n[{}]\n", closing->line));
  return {};
}

}  // namespace kiv::attach
