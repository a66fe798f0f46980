// How every local connection opens: each side checks whose process the other is, and the side that
// connected sends a hello. The listener says nothing until it has a request to answer.
//
// Abstract sockets have no permissions. Any user can connect to one, and any user can bind its name
// first, so the checks go both ways.
#pragma once

#include <cstdint>
#include <string_view>

#include "link/ipc/frame_stream.h"

namespace kiv::ipc {

// Whoever connects calls itself `brain`.
enum class Role { broker, brain };

struct Hello {
  static constexpr std::string_view frame_kind = "hello";
  std::uint32_t protocol_version = ipc::protocol_version;
  Role role = Role::brain;
};

const json::Names<Role>& shape_of(json::For<Role>);
const json::Shape<Hello>& shape_of(json::For<Hello>);

// Connects and says hello. Fails with connection_refused when nobody listens. A listener that is
// neither this process's user's nor root's is permission_denied, and is sent nothing; to a process
// that stays root, the account it acts for (the elected one, or sudo's or pkexec's caller) is
// allowed as well.
Result<FrameStream> connect_local(std::string_view socket_name, os::Deadline deadline);
// The same, with the first request in the hello's write, which waits as
// FrameStream::write_while_receiving does.
Result<FrameStream> connect_local(std::string_view socket_name, os::Deadline deadline,
                                  const Frame& request, os::Duration patience);

// The listener's first read. A peer that is neither this user's nor root's is permission_denied
// before anything is read, and a wrong hello is invalid_data. Drop the connection on any failure.
// The stream keeps the credentials checked (FrameStream::checked_peer).
Result<Hello> recv_hello(FrameStream& stream, Role expected = Role::brain,
                         os::Deadline deadline = os::Deadline::never());

}  // namespace kiv::ipc
