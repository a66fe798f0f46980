// A session that has proved a subnet's admin code may set that subnet's modes until it ends or its
// controller detaches. The subnets it holds are in sessions/<session>/empowerments.json.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/fwd.h"
#include "base/os/file.h"
#include "base/text/result.h"
#include "core/home/home.h"

namespace kiv::trust {

struct Empowerments {
  std::vector<std::string> subnets;

  // A damaged file grants nothing.
  static Empowerments load(const Home& home, const SessionKey& session);

  bool holds(std::string_view subnet) const;
};

Result<> grant_session(const Home& home, const SessionKey& session, std::string_view subnet);
// Holding none is no error.
Result<> drop_all(const Home& home, const SessionKey& session);
// Takes away what every other session holds, and counts the files removed.
std::size_t sweep_other_sessions(const Home& home, const SessionKey& keep);

struct NothingToCarry {};
struct Carried {
  std::vector<std::string> subnets;
  bool emptied = false;  // The old session's file could not be removed, and was overwritten.
};
// Neither session holds them any more.
struct CarryDropped {
  Error error;
};
// The old session still holds them, and the new one got nothing.
struct CarryStranded {
  Path source;
  Error error;
};
using CarryOutcome = std::variant<NothingToCarry, Carried, CarryDropped, CarryStranded>;

using RemoveFile = std::function<Result<>(const Path&)>;

// Moves what a session holds to its successor, in place of what that held. At no moment do both
// hold it. Tests pass a `remove` that fails.
CarryOutcome carry_session(const Home& home, const SessionKey& from, const SessionKey& to,
                           const RemoveFile& remove = os::remove_file);

// What a session is told when an admin bring-up empowers it.
std::string admin_bringup_grant_line(std::string_view subnet);

const json::Shape<Empowerments>& shape_of(json::For<Empowerments>);

}  // namespace kiv::trust
