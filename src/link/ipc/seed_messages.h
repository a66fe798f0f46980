// The requests of the seed socket, each with its reply. A seed is answered by a home::SeedResult.
#pragma once

#include <string_view>

#include "base/json/fwd.h"
#include "core/home/seed.h"

namespace kiv::ipc {

struct Ping {
  static constexpr std::string_view frame_kind = "ping";
};

struct Pong {
  static constexpr std::string_view frame_kind = "pong";
};

struct StopReq {
  static constexpr std::string_view frame_kind = "stop";
};

struct Stopping {
  static constexpr std::string_view frame_kind = "stopping";
};

inline constexpr std::string_view seed_put_kind = "seed_put";  // Carries a home::Seed.
inline constexpr std::string_view seed_result_kind = "seed_result";

struct TakeReq {
  static constexpr std::string_view frame_kind = "seed_take";
  os::Pid parent_pid = 0;
};

const json::Shape<TakeReq>& shape_of(json::For<TakeReq>);

}  // namespace kiv::ipc
