// A blocking HTTP/1.1 client for one GET, as the command line needs it to fetch from this node's
// own web server.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/text/result.h"

namespace kiv::http {

struct GetOptions {
  std::string user_agent;
  std::chrono::milliseconds quiet_bound{30'000};  // For each read of the answer.
};

// Takes each piece of the body, in order; an error ends the transfer with it.
using BodySink = std::function<Result<>(std::string_view piece)>;
// Is told the status before any of the body, and gives where the body goes.
using HeadHandler = std::function<Result<BodySink>(std::uint16_t status)>;

// `address` is "127.0.0.1:5474". Gives the status once the whole body has been taken.
Result<std::uint16_t> get(std::string_view address, std::string_view host, std::string_view target,
                          const HeadHandler& on_head, const GetOptions& options = {});

}  // namespace kiv::http
