#include "base/text/result.h"

#include <cstring>

namespace kiv {
namespace {

ErrorKind kind_of(int code) {
  switch (code) {
    case ENOENT: return ErrorKind::not_found;
    case EEXIST: return ErrorKind::already_exists;
    case EACCES:
    case EPERM: return ErrorKind::permission_denied;
    case EINVAL: return ErrorKind::invalid_input;
    case ENOSYS: return ErrorKind::unsupported;
    case ETIMEDOUT: return ErrorKind::timed_out;
    case EAGAIN: return ErrorKind::would_block;
    case EINTR: return ErrorKind::interrupted;
    case EPIPE: return ErrorKind::broken_pipe;
    case ECONNREFUSED: return ErrorKind::connection_refused;
    case ECONNRESET: return ErrorKind::connection_reset;
    case ECONNABORTED: return ErrorKind::connection_aborted;
    case ENOTCONN: return ErrorKind::not_connected;
    case EADDRINUSE: return ErrorKind::address_in_use;
    default: return ErrorKind::other;
  }
}

}  // namespace

Error os_error(int code) {
  char buffer[128];
  const char* description = strerror_r(code, buffer, sizeof buffer);
  return {kind_of(code), fmt::format("{} (os error {})", description, code), code};
}

Error with_context(std::string_view context, Error error) {
  error.text = fmt::format("{}: {}", context, error.text);
  return error;
}

}  // namespace kiv
