/*
 * Performs one GET over a new connection. The socket is opened by the os layer and handed to
 * Beast, which writes the request and parses the answer. The head handler sees the status first
 * and supplies the sink; the body then passes through one fixed buffer, piece by piece. An error
 * from either callback ends the transfer and is returned.
 */
#include "base/http/client.h"

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/os/fd.h"
#include "base/os/socket.h"

namespace kiv::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

Result<std::uint16_t> get(std::string_view address, std::string_view host, std::string_view target,
                          const HeadHandler& on_head, const GetOptions& options) {
  os::Socket connected =
      KIV_TRY(os::Socket::connect_tcp(address, os::Deadline(options.quiet_bound)));
  // 1500 ms becomes 1 s and 500,000 µs.
  const timeval quiet{
      .tv_sec = static_cast<time_t>(options.quiet_bound.count() / 1000),
      .tv_usec = static_cast<suseconds_t>(options.quiet_bound.count() % 1000 * 1000)};
  ::setsockopt(connected.fd().get(), SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet);
  asio::io_context context;
  tcp::socket socket(context);
  beast::error_code failed;
  // Asio closes the descriptor it is given and `connected` closes its own, so each needs a
  // separate one for the same connection.
  os::Fd fd = KIV_TRY(os::duplicate(connected.fd()));
  std::ignore = socket.assign(address.starts_with('[') ? tcp::v6() : tcp::v4(), fd.get(), failed);
  if (failed) return fail("{}", failed.message());
  // Only after a successful assign; until then `fd` still has to close it.
  std::ignore = fd.release();  // The socket closes it now.
  bhttp::request<bhttp::empty_body> request{bhttp::verb::get, std::string(target), 11};
  request.set(bhttp::field::host, std::string(host));
  if (!options.user_agent.empty()) request.set(bhttp::field::user_agent, options.user_agent);
  request.keep_alive(false);
  bhttp::write(socket, request, failed);
  if (failed) return fail(ErrorKind::broken_pipe, "{}", failed.message());

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::buffer_body> parser;
  // Beast limits the body of a response by default, which would cut off large downloads.
  parser.body_limit(boost::none);
  bhttp::read_header(socket, buffer, parser, failed);
  if (failed) return fail(ErrorKind::unexpected_eof, "{}", failed.message());
  const auto status = static_cast<std::uint16_t>(parser.get().result_int());
  const BodySink sink = KIV_TRY(on_head(status));
  std::array<char, 64 * 1024> piece;
  while (!parser.is_done()) {
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    bhttp::read(socket, buffer, parser, failed);
    // The piece is full and more body follows, which is no failure.
    if (failed == bhttp::error::need_buffer) failed = {};
    if (failed) return fail(ErrorKind::unexpected_eof, "{}", failed.message());
    // After a read, size holds the space left over: 65,000 of 65,536 means that 536 bytes arrived.
    KIV_TRY(sink(std::string_view(piece.data(), piece.size() - parser.get().body().size)));
  }
  return status;
}

}  // namespace kiv::http
