#include "service/shell/drive_client.h"

#include "link/ipc/handshake.h"
#include "link/ipc/socket_names.h"

namespace kiv::shell {
namespace {

using namespace std::chrono_literals;

// Each call is one short exchange with a thread of this home's daemon.
constexpr auto drive_budget = 15s;

std::string_view write_kind_of(DriveHub::Kind kind) {
  switch (kind) {
    case DriveHub::Kind::drive: return drive_write_kind;
    case DriveHub::Kind::activity: return activity_write_kind;
    case DriveHub::Kind::attach: return attach_write_kind;
  }
  return drive_write_kind;
}

Result<ipc::FrameStream> connect_drive(const Home& home, os::Deadline deadline) {
  return ipc::connect_local(ipc::drive_socket_name(home), deadline);
}

}  // namespace

Result<DriveResult> drive_take(const Home& home, const ShellRef& shell, std::string_view token) {
  const os::Deadline deadline = drive_budget;
  ipc::FrameStream stream = KIV_TRY(connect_drive(home, deadline));
  KIV_TRY(stream.write_frame(DriveTakeReq{shell.owner.str(), shell.shell.str(), std::string(token)},
                             deadline));
  ipc::Envelope reply = KIV_TRY(stream.read_frame(deadline));
  return reply.take<DriveResult>();
}

Result<> drive_write(const Home& home, DriveHub::Kind kind, const ShellRef& shell,
                     std::string_view token, std::string_view frame) {
  const os::Deadline deadline = drive_budget;
  ipc::FrameStream stream = KIV_TRY(connect_drive(home, deadline));
  const DriveWriteReq request{shell.owner.str(), shell.shell.str(), std::string(token),
                              std::string(frame)};
  return stream.write_frame(ipc::Frame(write_kind_of(kind), request), deadline);
}

Result<> drive_clear(const Home& home, const ShellRef& shell) {
  const os::Deadline deadline = drive_budget;
  ipc::FrameStream stream = KIV_TRY(connect_drive(home, deadline));
  return stream.write_frame(DriveClearReq{shell.owner.str(), shell.shell.str()}, deadline);
}

}  // namespace kiv::shell
