// What the targets that answer HTTP share: a request read from the fuzzer's bytes, the whole body
// of an answer, and a server to send bytes to.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/http/server.h"
#include "base/text/split.h"
#include "check.h"

namespace kiv::fuzz {

// "GET /path HTTP/1.1", the version ignored, then one "Name: value" header on each line.
inline http::Request request_of(std::string_view text) {
  http::Request request;
  const text::Pieces lines = text::lines(text);
  if (lines.empty()) return request;
  const std::string_view first = lines.front();
  const auto space = first.find(' ');
  request.method = std::string(first.substr(0, space));
  if (space != std::string_view::npos) {
    const std::string_view rest = first.substr(space + 1);
    request.target = std::string(rest.substr(0, rest.find(' ')));
  }
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto halves = text::split_once(lines[i], ":");
    if (!halves) continue;
    std::string_view value = halves->after;
    while (value.starts_with(' ')) value.remove_prefix(1);
    request.headers.emplace_back(std::string(halves->before), std::string(value));
  }
  return request;
}

// A streamed body is read to its end, or to 64 pieces; a piece that fails fails the input.
inline std::string body_of(const http::Response& response) {
  if (const auto* whole = std::get_if<std::string>(&response.body)) return *whole;
  const auto& source = std::get<http::BodySource>(response.body);
  std::string body;
  for (int piece = 0; piece < 64; ++piece) {
    auto next = source();
    FUZZ_CHECK(next.has_value());
    if (!*next) break;
    body += **next;
  }
  return body;
}

// Serves on a loopback port of its own.
inline std::unique_ptr<http::Server> loopback_server(http::Handler handler,
                                                     const http::ServerOptions& options) {
  std::vector<http::Listener> listeners;
  auto listener = http::Listener::bind("127.0.0.1", 0);
  FUZZ_CHECK(listener.has_value());
  listeners.push_back(*std::move(listener));
  auto started = http::Server::start(std::move(listeners), std::move(handler), options);
  FUZZ_CHECK(started.has_value());
  return *std::move(started);
}

}  // namespace kiv::fuzz
