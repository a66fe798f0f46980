/*
 * Keeps the subnets granted to a session in a file in that session's directory. Granting adds to
 * the list, dropping and sweeping remove files, and carrying moves a list to another session. The
 * move clears the old file before it writes the new one, and its variant result tells at which
 * step it ended.
 */
#include "core/trust/empowerments.h"

#include <algorithm>

#include "base/json/shape.h"
#include "base/json/store.h"

namespace kiv::trust {
namespace {

constexpr std::string_view file_name = "empowerments.json";

json::Store file_of(const Home& home, const SessionKey& session) {
  return {.path = home.session_dir(session) / file_name, .lenient = true};
}

// Makes the file grant nothing. True when it had to be emptied instead of removed.
Result<bool> neutralize(const Path& path, const RemoveFile& remove) {
  const Result<> removed = remove(path);
  // A missing file already grants nothing, so only another kind of error leads on to the
  // overwrite.
  if (removed || removed.error().kind == ErrorKind::not_found) return false;
  // In place: a directory that forbids the removal forbids a rename too.
  KIV_TRY(os::write_file(path, json::write_pretty(Empowerments{})));
  return true;
}

}  // namespace

Empowerments Empowerments::load(const Home& home, const SessionKey& session) {
  return *json::load_store<Empowerments>(file_of(home, session));
}

bool Empowerments::holds(std::string_view subnet) const {
  return std::ranges::find(subnets, subnet) != subnets.end();
}

Result<> grant_session(const Home& home, const SessionKey& session, std::string_view subnet) {
  return json::update_store<Empowerments>(file_of(home, session), [&](Empowerments& held) {
    // Granting the same subnet twice leaves one entry.
    if (!held.holds(subnet)) held.subnets.emplace_back(subnet);
  });
}

Result<> drop_all(const Home& home, const SessionKey& session) {
  KIV_TRY(os::remove_file_if_present(file_of(home, session).path));
  return {};
}

std::size_t sweep_other_sessions(const Home& home, const SessionKey& keep) {
  const auto sessions = os::list_directory(home.session_dir(keep).parent_path());
  if (!sessions) return 0;
  std::size_t removed = 0;
  for (const os::DirectoryEntry& session : *sessions) {
    // A session without the file makes the removal fail and is not counted, so the total is of
    // files removed, not of sessions visited.
    if (session.name != keep.str() && os::remove_file(session.path / file_name)) ++removed;
  }
  return removed;
}

CarryOutcome carry_session(const Home& home, const SessionKey& from, const SessionKey& to,
                           const RemoveFile& remove) {
  // Without this, the one file would be cleared and then written again, and a failed write would
  // lose the grants.
  if (from == to) return NothingToCarry{};
  // Read first, because the next step destroys the old session's copy.
  const Empowerments held = Empowerments::load(home, from);
  const Path source = file_of(home, from).path;
  const Result<bool> emptied = neutralize(source, remove);
  // With nothing held, a failure to clear does not matter, and the successor's own list stays as
  // it was.
  if (held.subnets.empty()) return NothingToCarry{};
  if (!emptied) return CarryStranded{source, emptied.error()};
  // Replaces the successor's list instead of adding to it: {home} carried onto {lab} leaves
  // {home}. If this fails, the old file is already cleared, so the grants are gone from both.
  const Result<> saved = json::save_store(file_of(home, to), held);
  if (!saved) return CarryDropped{saved.error()};
  return Carried{held.subnets, *emptied};
}

std::string admin_bringup_grant_line(std::string_view subnet) {
  return fmt::format(
      "empowered for {} via admin bring-up — this seat may set that subnet's control-surface "
      "modes until the session ends or the controller detaches",
      subnet);
}

const json::Shape<Empowerments>& shape_of(json::For<Empowerments>) {
  static const json::Shape<Empowerments> shape{json::defaulted("subnets", &Empowerments::subnets)};
  return shape;
}

}  // namespace kiv::trust
