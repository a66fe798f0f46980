// What an inbound stream is for, as its first line tells. family.cpp holds one row for each
// family: its name, the signs of its first line and the member that names its endpoint.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.h"

namespace kiv::dispatch {

enum class StreamFamily {
  sync,
  update,
  notif,
  wan_msg,
  registry,
  attach,
  rest,
  shell_link,
  serve_probe,
  digest_pull,
  knock,
  fork,
  presence,
  redeem,
  seal,
  answer,
  web,
  unknown,
};

// As log lines show it: "WanMsg", and "unclassified" for none.
std::string_view family_name(std::optional<StreamFamily> family);

StreamFamily classify_first_line(const json::Value& opener);

// The local endpoint that the stream addresses, in the families that name one. It is unchecked.
std::optional<std::string> addressed_endpoint(StreamFamily family, const json::Value& opener);

}  // namespace kiv::dispatch
