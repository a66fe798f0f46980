/*
 * Builds errors and names their kinds. os_error turns an errno value into an Error, with its kind
 * from kind_of and its text from the system, and with_context puts words before the text of an
 * error on its way up.
 */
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
    // On Linux EWOULDBLOCK is the same number, so a case of its own would not compile.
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

// The names cannot be derived from the enumerators: address_in_use becomes "AddrInUse". Having no
// default lets the compiler warn when a new kind has no name here.
std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::not_found: return "NotFound";
    case ErrorKind::already_exists: return "AlreadyExists";
    case ErrorKind::permission_denied: return "PermissionDenied";
    case ErrorKind::invalid_input: return "InvalidInput";
    case ErrorKind::invalid_data: return "InvalidData";
    case ErrorKind::unsupported: return "Unsupported";
    case ErrorKind::timed_out: return "TimedOut";
    case ErrorKind::would_block: return "WouldBlock";
    case ErrorKind::interrupted: return "Interrupted";
    case ErrorKind::unexpected_eof: return "UnexpectedEof";
    case ErrorKind::broken_pipe: return "BrokenPipe";
    case ErrorKind::connection_refused: return "ConnectionRefused";
    case ErrorKind::connection_reset: return "ConnectionReset";
    case ErrorKind::connection_aborted: return "ConnectionAborted";
    case ErrorKind::not_connected: return "NotConnected";
    case ErrorKind::address_in_use: return "AddrInUse";
    case ErrorKind::out_of_sequence: return "OutOfSequence";
    case ErrorKind::output_gap: return "OutputGap";
    case ErrorKind::other: break;
  }
  return "Other";
}

Error os_error(int code) {
  char buffer[128];
  // This is the GNU strerror_r, which may return a string of its own and leave the buffer
  // untouched, so the returned pointer is the one to read.
  const char* description = strerror_r(code, buffer, sizeof buffer);
  // ENOENT, which is 2, gives not_found and "No such file or directory (os error 2)" in the C
  // locale. The number is kept too, as several codes share a kind.
  return {kind_of(code), fmt::format("{} (os error {})", description, code), code};
}

Error with_context(std::string_view context, Error error) {
  // Kind and code stay as they were. Contexts pile up in front, so adding "b" and then "a" gives
  // "a: b: " and the first text.
  error.text = fmt::format("{}: {}", context, error.text);
  return error;
}

}  // namespace kiv
