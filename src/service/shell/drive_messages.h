// What travels on the daemon's drive socket.
#pragma once

#include <cstdint>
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

// A launch that the daemon of the caller's home is asked to make, so that the shell is its child.
struct ShellLaunchReq {
  static constexpr std::string_view frame_kind = "shell_launch";
  std::string owner;
  std::string shell_id;
  std::string fenery;  // The caller's perch root.
};

struct ShellLaunchAck {
  static constexpr std::string_view frame_kind = "shell_launch_ack";
  bool accepted = false;
  std::optional<std::string> reason;  // Of a refusal.
};

struct ShellLaunchResult {
  static constexpr std::string_view frame_kind = "shell_launch_result";
  std::optional<std::uint32_t> pid;
  std::optional<std::string> error;
};

const json::Shape<DriveTakeReq>& shape_of(json::For<DriveTakeReq>);
const json::Shape<ShellLaunchReq>& shape_of(json::For<ShellLaunchReq>);
const json::Shape<ShellLaunchAck>& shape_of(json::For<ShellLaunchAck>);
const json::Shape<ShellLaunchResult>& shape_of(json::For<ShellLaunchResult>);
const json::Shape<DriveWriteReq>& shape_of(json::For<DriveWriteReq>);
const json::Shape<DriveClearReq>& shape_of(json::For<DriveClearReq>);
const json::Shape<DriveResult>& shape_of(json::For<DriveResult>);

}  // namespace kiv::shell
