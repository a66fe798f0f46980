/*
 * Keeps the verdict on whether the firewall lets inbound UDP reach the daemon, and words it for
 * the operator. `write` saves the verdict together with the pid of the calling process and the
 * path of its executable. `read_current` gives it back only while that pid still runs that
 * executable, and Unknown otherwise, so a verdict does not outlive the process it was made for.
 * `warning` turns a verdict into text and does not read the file.
 */
#include "core/trust/inbound.h"

#include <cstdint>
#include <tuple>

#include "base/json/shape.h"
#include "base/json/store.h"
#include "base/os/process_identity.h"
#include "base/text/utf8.h"

namespace kiv::trust::inbound {
namespace {

struct InboundRecord {
  os::Pid binder_pid = 0;
  std::string binder_path;
  InboundVerdict verdict;
};

const json::Shape<InboundRecord>& shape_of(json::For<InboundRecord>) {
  // Flattening puts the verdict's own keys beside the other two, as in {"binder_pid": 7,
  // "binder_path": "/x", "verdict": "ok"}.
  static const json::Shape<InboundRecord> shape{
      json::required("binder_pid", &InboundRecord::binder_pid),
      json::required("binder_path", &InboundRecord::binder_path),
      json::flattened(&InboundRecord::verdict),
  };
  return shape;
}

}  // namespace

std::optional<std::string> InboundVerdict::warning() const {
  if (const auto* missing = std::get_if<Missing>(this)) {
    return fmt::format(
        "warning: no firewall rule admits inbound UDP to the kiv daemon — joins/pairing toward "
        "this node may be silently blocked (the NO_SEED_HOLDER shape). Fix:\n  {}\n",
        missing->fix);
  }
  if (const auto* mismatch = std::get_if<PathMismatch>(this)) {
    return fmt::format(
        "warning: the kiv firewall rule admits a DIFFERENT binary than the running daemon, so "
        "inbound UDP is blocked despite the rule existing.\n"
        "  rule admits: {}\n"
        "  daemon runs:  {}\n"
        "Fix:\n  {}\n",
        mismatch->rule_path, mismatch->running_path, mismatch->fix);
  }
  if (const auto* blocked = std::get_if<Blocked>(this)) {
    return fmt::format(
        "warning: {} is active and does not admit inbound UDP to the port this daemon bound — "
        "joins/pairing toward this node may be silently blocked. Fix:\n  {}\n",
        blocked->firewall, blocked->fix);
  }
  // Worded as a note and not a warning, because nothing is known to be wrong.
  if (const auto* unverified = std::get_if<Unverified>(this)) {
    return fmt::format(
        "note: {} is active and kiv could not read its ruleset (it needs root), so inbound UDP to "
        "this daemon is unverified — not known blocked, not known open. Check:\n  {}\n",
        unverified->firewall, unverified->check);
  }
  // Ok and Unknown end up here: neither gives the operator anything to act on.
  return std::nullopt;
}

Path inbound_file(const Home& home) { return home.identity_dir() / "inbound.json"; }

// Has to be called by the process that the verdict is about, since its own pid is recorded, and
// with the path that os::exe_path gives for it, or read_current will never match. A failed save is
// dropped without a report.
void write(const Home& home, const Path& executable, const InboundVerdict& verdict) {
  std::ignore = json::save_store({.path = inbound_file(home)},
                                 InboundRecord{os::own_pid(), executable.native(), verdict});
}

InboundVerdict read_current(const Home& home) {
  const auto record = json::load_store<InboundRecord>({.path = inbound_file(home)});
  if (!record) return Unknown{};
  const std::optional<Path> running = os::exe_path(record->binder_pid);
  // The system hands out pids again, so a living process with this pid proves nothing until its
  // path matches too. JSON text cannot hold a path that is not UTF-8 as it is, which is why the
  // running path is converted before comparing.
  if (!running || text::utf8_lossy(running->native()) != record->binder_path) return Unknown{};
  return record->verdict;
}

// The tags and keys are the file's format: `write` puts them there and `read_current` looks for
// them. After renaming one, a record saved under the old name no longer fits.
const json::Tagged<InboundVerdict>& shape_of(json::For<InboundVerdict>) {
  using json::required;
  using json::when;
  static const json::Tagged<InboundVerdict> shape{
      "verdict",
      {
          when<Ok>("ok"),
          when<Missing>("missing", {required("fix", &Missing::fix)}),
          when<PathMismatch>("path_mismatch",
                             {required("rule_path", &PathMismatch::rule_path),
                              required("running_path", &PathMismatch::running_path),
                              required("fix", &PathMismatch::fix)}),
          when<Blocked>("blocked",
                        {required("firewall", &Blocked::firewall), required("fix", &Blocked::fix)}),
          when<Unverified>("unverified", {required("firewall", &Unverified::firewall),
                                          required("check", &Unverified::check)}),
          when<Unknown>("unknown"),
      }};
  return shape;
}

}  // namespace kiv::trust::inbound
