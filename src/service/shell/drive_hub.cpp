#include "service/shell/drive_hub.h"

#include "base/os/output.h"
#include "base/os/thread.h"
#include "link/ipc/accept_loop.h"
#include "link/ipc/broker_conn.h"
#include "link/ipc/handshake.h"
#include "link/ipc/socket_names.h"
#include "service/shell/launch_route.h"
#include "service/shell/link_token.h"

namespace kiv::shell {
namespace {

std::string slot_key(std::string_view owner, std::string_view shell_id) {
  return fmt::format("{}/{}", owner, shell_id);
}

std::optional<DriveHub::Kind> write_kind(std::string_view kind) {
  if (kind == drive_write_kind) return DriveHub::Kind::drive;
  if (kind == activity_write_kind) return DriveHub::Kind::activity;
  if (kind == attach_write_kind) return DriveHub::Kind::attach;
  return std::nullopt;
}

enum class Served { more, hang_up };

Result<Served> serve_request(const Home& home, DriveHub& hub, ipc::FrameStream& stream,
                             ipc::Envelope request) {
  if (request.is<ShellLaunchReq>()) {
    const auto asked = KIV_TRY(request.take<ShellLaunchReq>());
    KIV_TRY(serve_shell_launch(home, stream, asked));
  } else if (request.is<DriveTakeReq>()) {
    const auto asked = KIV_TRY(request.take<DriveTakeReq>());
    const DriveResult taken = hub.take(asked.owner, asked.shell_id, asked.token);
    KIV_TRY(stream.write_frame(taken, ipc::client_write_bound()));
  } else if (const auto kind = write_kind(request.kind)) {
    auto written = KIV_TRY(request.take<DriveWriteReq>());
    hub.write(*kind, written.owner, written.shell_id, std::move(written.token),
              std::move(written.frame));
  } else if (request.is<DriveClearReq>()) {
    const auto cleared = KIV_TRY(request.take<DriveClearReq>());
    hub.clear(cleared.owner, cleared.shell_id);
  } else {
    os::report(
        "DRIVE_UNKNOWN_OP:{}: this daemon serves no such drive-control op (it predates it, or the "
        "caller is newer) — hanging up rather than leaving the caller waiting on a reply that "
        "will never come",
        request.kind);
    return Served::hang_up;
  }
  return Served::more;
}

}  // namespace

DriveHub::Slots& DriveHub::slots_of(Kind kind) {
  switch (kind) {
    case Kind::drive: return drive_;
    case Kind::activity: return activity_;
    case Kind::attach: return attach_;
  }
  return drive_;
}

void DriveHub::write(Kind kind, std::string_view owner, std::string_view shell_id,
                     std::string token, std::string frame) {
  Slots& slots = slots_of(kind);
  const std::lock_guard lock(slots.mutex);
  slots.slots.insert_or_assign(slot_key(owner, shell_id), Slot{std::move(token), std::move(frame)});
}

std::optional<std::string> DriveHub::take_slot(Kind kind, const std::string& key,
                                               std::string_view token) {
  Slots& slots = slots_of(kind);
  std::optional<Slot> slot;
  {
    const std::lock_guard lock(slots.mutex);
    const auto found = slots.slots.find(key);
    if (found == slots.slots.end()) return std::nullopt;
    slot = std::move(found->second);
    slots.slots.erase(found);
  }
  if (!same_token(slot->token, token)) return std::nullopt;
  return std::move(slot->frame);
}

DriveResult DriveHub::take(std::string_view owner, std::string_view shell_id,
                           std::string_view token) {
  const std::string key = slot_key(owner, shell_id);
  DriveResult result;
  result.frame = take_slot(Kind::drive, key, token);
  result.activity = take_slot(Kind::activity, key, token);
  result.attach = take_slot(Kind::attach, key, token);
  return result;
}

void DriveHub::clear(std::string_view owner, std::string_view shell_id) {
  const std::string key = slot_key(owner, shell_id);
  for (Kind kind : {Kind::drive, Kind::activity, Kind::attach}) {
    Slots& slots = slots_of(kind);
    const std::lock_guard lock(slots.mutex);
    slots.slots.erase(key);
  }
}

Result<> handle_drive_conn(const Home& home, DriveHub& hub, os::Socket socket) {
  ipc::FrameStream stream(std::move(socket));
  KIV_TRY(ipc::recv_hello(stream));
  while (true) {
    auto request = stream.read_frame();
    if (!request) return {};
    if (KIV_TRY(serve_request(home, hub, stream, *std::move(request))) == Served::hang_up) {
      return {};
    }
  }
}

Result<> start_drive_hub(const Home& home, const std::shared_ptr<DriveHub>& hub) {
  os::Listener listener = KIV_TRY(os::Listener::bind_abstract(ipc::drive_socket_name(home)));
  return ipc::accept_for_good(std::move(listener), "drive-conn", [home, hub](os::Socket socket) {
    std::ignore = handle_drive_conn(home, *hub, std::move(socket));
  });
}

}  // namespace kiv::shell
