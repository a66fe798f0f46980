/*
 * Asks ufw, firewalld and nftables what they do with inbound UDP and turns the answers into one
 * verdict. Each probe runs its tool through a bounded call and reduces the outcome to a state; the
 * first backend that is neither absent nor inactive then decides, by matching its listing word by
 * word or, for nftables, also by the policies of its chains. At a network start all this runs on a
 * detached thread, which records the verdict and prints a warning if it carries one.
 */
#include "service/firewall/inbound_check.h"

#include <algorithm>
#include <array>

#include "base/os/environment.h"
#include "base/os/file.h"
#include "base/os/output.h"
#include "base/os/this_process.h"
#include "base/os/thread.h"
#include "base/text/ascii.h"
#include "base/text/split.h"
#include "base/text/trim.h"
#include "base/text/utf8.h"

namespace kiv::firewall::inbound {
namespace {

// False also for a tool that gave no result, so a caller that must tell this from a failing exit
// status tests the optional itself.
bool ran_clean(const std::optional<os::RunOutput>& ran) { return ran && ran->status.success(); }

// Two flags, because the file may say neither: both stay false when it cannot be read or has no
// such line.
struct UfwConfig {
  bool enabled = false;
  bool disabled = false;
};

UfwConfig read_ufw_config(const HostPaths& host) {
  UfwConfig config;
  const auto conf = os::read_file(host.ufw_conf());
  if (!conf) return config;
  for (const std::string_view line : text::lines(*conf)) {
    // The whole trimmed line is compared, so "  Enabled=YES " counts and a commented-out setting
    // does not.
    const std::string_view trimmed = text::trim(line);
    config.enabled |= text::equals_ignoring_ascii_case(trimmed, "enabled=yes");
    config.disabled |= text::equals_ignoring_ascii_case(trimmed, "enabled=no");
  }
  return config;
}

// Only the status line says whether ufw is on: a rule's comment may say "inactive" too.
bool says_inactive(std::string_view lowered) {
  // Expects lowered text. The first status line settles it; without one the answer is false, and
  // the caller goes on to treat the output as rules.
  for (const std::string_view line : text::lines(lowered)) {
    if (const auto status = text::strip_prefix(text::trim(line), "status:")) {
      return text::trim(*status) == "inactive";
    }
  }
  return false;
}

// nftables writes a set as "53, 4433", whose first word is "53,", hence the comma. Comparing whole
// words keeps 44330 and 14433 from passing for 4433.
bool is_port(std::string_view word, std::string_view port) {
  return text::trim_end(word, ",") == port;
}

// "udp dport 4433" or "udp dport { 53, 4433 }", from the words after "udp".
bool names_udp_dport(const text::Pieces& words, std::size_t at, std::string_view port) {
  if (at + 2 >= words.size() || words[at] != "udp" || words[at + 1] != "dport") return false;
  if (is_port(words[at + 2], port)) return true;
  if (words[at + 2] != "{") return false;
  // In "udp dport { 53, 4433 }" the brace is at + 2, so the elements begin at at + 3. The size
  // check covers a set whose closing brace is not on this line.
  for (std::size_t element = at + 3; element < words.size() && words[element] != "}"; ++element) {
    if (is_port(words[element], port)) return true;
  }
  return false;
}

bool line_admits(std::string_view line, std::string_view port) {
  const std::string lowered = text::ascii_lower(line);
  // Refusals come first, since a line such as "4433/udp DENY Anywhere" names the port just as an
  // allowing one does.
  for (const std::string_view refusal : {"deny", "reject", "drop"}) {
    if (lowered.contains(refusal)) return false;
  }
  const text::Pieces words = text::split_whitespace(lowered);
  const std::string with_protocol = fmt::format("{}/udp", port);
  // Every word is tried as a start, because the port may stand anywhere: in "22/tcp 4433/udp" the
  // second word matches.
  for (std::size_t at = 0; at < words.size(); ++at) {
    if (is_port(words[at], with_protocol) || names_udp_dport(words, at, port)) return true;
  }
  return false;
}

// Whether each of nftables' base chains that filter what arrives, of a lowered listing, accepts by
// policy and holds no rule that could refuse or pass the packet on; so with none at all. Those are
// the chains hooked at input, and the filter chains that run before it, at prerouting or a
// device's ingress. A chain's lines run from its "chain NAME {" to the "}" that stands alone at
// its level.
bool arrivals_all_accepted(const text::Pieces& lines) {
  bool all_accept = true;
  for (std::size_t at = 0; at < lines.size(); ++at) {
    const std::string_view opening = text::trim(lines[at]);
    if (!opening.starts_with("chain ") || !opening.ends_with('{')) continue;
    bool input = false;
    bool earlier = false;
    bool filters = false;
    bool accepts = false;
    bool may_refuse = false;
    // Advances the outer loop's index, so the search resumes after this chain. A set closed within
    // its line does not end the chain, as that line is more than a lone "}".
    for (++at; at < lines.size() && text::trim(lines[at]) != "}"; ++at) {
      const std::string_view line = lines[at];
      input |= line.contains("hook input");
      earlier |= line.contains("hook prerouting") || line.contains("hook ingress");
      filters |= line.contains("type filter");
      accepts |= line.contains("policy accept");
      // The last three hand the packet to another chain or to a program. Their outcome is not
      // followed, so they count as a possible refusal, whichever port the rule is about.
      for (const std::string_view word : {"drop", "reject", "jump", "goto", "queue"}) {
        may_refuse |= line.contains(word);
      }
    }
    // A nat chain at prerouting is passed over here: `earlier` is set but `filters` is not, so its
    // jumps do not matter.
    if (!input && !(earlier && filters)) continue;
    // One refusing chain is enough to spoil the result, because a packet accepted by one base
    // chain still has to pass the others.
    all_accept &= accepts && !may_refuse;
  }
  return all_accept;
}

}  // namespace

std::optional<os::RunOutput> bounded(std::string program, Args args) {
  auto ran = os::run({.name = std::move(program), .args = std::move(args)},
                     {.deadline = tool_deadline, .output_limit = output_cap});
  // An incomplete run is dropped whole, so no probe judges a partial listing.
  if (!ran || !ran->complete) return std::nullopt;
  return *std::move(ran);
}

FwState probe_ufw(const HostPaths& host) {
  const auto unit = bounded("systemctl", {"is-active", "ufw"});
  const bool unit_active = unit && text::trim(text::utf8_lossy(unit->out)) == "active";
  const UfwConfig config = read_ufw_config(host);
  const auto status = bounded("ufw", {"status"});
  if (ran_clean(status)) {
    // Lowered once for both uses: the status test needs it, and the listing is kept in that form.
    std::string lowered = text::ascii_lower(text::utf8_lossy(status->out));
    if (says_inactive(lowered)) return Inactive{};
    return Rules{std::move(lowered)};
  }
  // Here ufw gave no usable status. Signs that it is on must yield Unreadable rather than
  // Inactive, or the decision would pass on to the next backend.
  if (unit_active || config.enabled) return Unreadable{};
  // A status that exists at this point came from a ufw that ran and failed, so the tool is
  // installed even if the configuration says nothing.
  if (status || config.disabled) return Inactive{};
  return Absent{};
}

FwState probe_firewalld() {
  const auto state = bounded("firewall-cmd", {"--state"});
  if (!state) return Absent{};
  if (!state->status.success()) return Inactive{};
  // An empty list is still Rules: firewalld runs and opens no port this way, which the decision
  // takes as blocked.
  const auto ports = bounded("firewall-cmd", {"--list-ports"});
  if (!ran_clean(ports)) return Unreadable{};
  return Rules{text::utf8_lossy(ports->out)};
}

FwState probe_nft() {
  const auto listed = bounded("nft", {"list", "ruleset"});
  if (!listed) return Absent{};
  // nft has no service that could be off, so a failure says nothing about the rules. Only a blank
  // ruleset counts as inactive.
  if (!listed->status.success()) return Unreadable{};
  std::string ruleset = text::utf8_lossy(listed->out);
  if (text::is_blank(ruleset)) return Inactive{};
  return Rules{std::move(ruleset)};
}

bool listing_admits(std::string_view text, std::uint16_t port) {
  const std::string number = std::to_string(port);
  // Lines are judged one by one, so a refusal for another port does not affect the line that
  // admits this one.
  return std::ranges::any_of(text::lines(text),
                             [&](std::string_view line) { return line_admits(line, number); });
}

bool nft_ruleset_admits(std::string_view text, std::uint16_t port) {
  if (listing_admits(text, port)) return true;
  const std::string lowered = text::ascii_lower(text);
  return arrivals_all_accepted(text::lines(lowered));
}

std::string linux_fix(std::string_view backend, std::uint16_t port) {
  if (backend == "ufw") return fmt::format("sudo ufw allow {}/udp", port);
  if (backend == "firewalld") {
    // --permanent changes the stored configuration alone; the reload brings it into the running
    // one.
    return fmt::format(
        "sudo firewall-cmd --add-port={}/udp --permanent && sudo firewall-cmd --reload", port);
  }
  return fmt::format("sudo nft add rule inet filter input udp dport {} accept", port);
}

std::string linux_check(std::string_view backend, std::uint16_t port) {
  if (backend == "ufw") return fmt::format("sudo ufw status | grep {}", port);
  if (backend == "firewalld") return fmt::format("sudo firewall-cmd --list-ports | grep {}", port);
  return fmt::format("sudo nft list ruleset | grep {}", port);
}

trust::InboundVerdict decide_linux(const std::vector<Probe>& probes, std::uint16_t port) {
  for (const Probe& probe : probes) {
    if (const auto* rules = std::get_if<Rules>(&probe.state)) {
      // The chain policies are consulted for nftables alone. "table inet filter {}" therefore
      // admits the port as a ruleset, but not as a ufw listing.
      const bool admits = probe.backend == "nftables" ? nft_ruleset_admits(rules->text, port)
                                                      : listing_admits(rules->text, port);
      if (admits) return trust::inbound::Ok{};
      return trust::inbound::Blocked{probe.backend, linux_fix(probe.backend, port)};
    }
    if (std::holds_alternative<Unreadable>(probe.state)) {
      return trust::inbound::Unverified{probe.backend, linux_check(probe.backend, port)};
    }
  }
  return trust::inbound::Unknown{};
}

trust::InboundVerdict verify(const HostPaths& host, std::uint16_t port) {
  std::vector<Probe> probes;
  // ufw and firewalld put their rules into the kernel's packet filter, where nft may list them as
  // well. Asking them first gives the operator a command for the tool that manages those rules.
  // The names must match those that linux_fix and linux_check compare, since other names get the
  // nft command.
  probes.push_back({"ufw", probe_ufw(host)});
  probes.push_back({"firewalld", probe_firewalld()});
  probes.push_back({"nftables", probe_nft()});
  return decide_linux(probes, port);
}

void verify_and_record_self(const Home& home, std::uint16_t port) {
  // The verdict is advisory: without a thread there is no check.
  std::ignore = os::start_detached("inbound-check", [home, port] {
    // The verdict is recorded together with the executable's path, so without one no tool is run.
    // `home` and `port` were captured by value because the thread outlives the call.
    const Result<Path>& executable = os::executable_path();
    if (!executable) return;
    const trust::InboundVerdict verdict = verify(HostPaths{}, port);
    trust::inbound::write(home, *executable, verdict);
    if (const auto warning = verdict.warning()) {
      std::ignore = os::write_block(fmt::format("INBOUND_REACHABILITY: {}", *warning));
    }
  });
}

PlacementOutcome reconcile_on_placement() {
  // Presence is what counts: a variable set to an empty string gates the step too.
  return os::env("KIV_INSTALL_NO_FIREWALL") ? PlacementOutcome::gated
                                            : PlacementOutcome::nothing_to_do;
}

}  // namespace kiv::firewall::inbound
