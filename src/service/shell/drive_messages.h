// What travels on the daemon's drive socket.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json/fwd.h"

namespace kiv::shell {

inline constexpr std::string_view drive_write_kind = "drive_write";
inline constexpr std::string_view attach_write_kind = "attach_write";
inline constexpr std::string_view activity_write_kind = "activity_write";

struct DriveTakeReq {
  static constexpr std::string_view frame_kind = "drive_take";
  std::string owner;
  std::string shell_id;
  std::string token;
};

// Travels under one of the three write kinds above.
struct DriveWriteReq {
  std::string owner;
  std::string shell_id;
  std::string token;
  std::string frame;
};

struct DriveClearReq {
  static constexpr std::string_view frame_kind = "drive_clear";
  std::string owner;
  std::string shell_id;
};

struct DriveResult {
  static constexpr std::string_view frame_kind = "drive_result";
  std::optional<std::string> frame;  // The drive frame.
  std::optional<std::string> activity;
  std::optional<std::string> attach;

  bool operator==(const DriveResult&) const = default;
};

const json::Shape<DriveTakeReq>& shape_of(json::For<DriveTakeReq>);
const json::Shape<DriveWriteReq>& shape_of(json::For<DriveWriteReq>);
const json::Shape<DriveClearReq>& shape_of(json::For<DriveClearReq>);
const json::Shape<DriveResult>& shape_of(json::For<DriveResult>);

}  // namespace kiv::shell
