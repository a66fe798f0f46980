// The lines that tell a session which endpoint it is, and what is wrong with it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/home/home.h"
#include "core/home/info.h"

namespace kiv::endpoint {

// Where its adapter drops the endpoint's commune files, if it does.
std::optional<std::string> registered_drop_dir(const Home& home, const home::InfoJson& info);

struct SelfPin {
  std::string id;
  std::string perch_text;
  std::string node;
  std::optional<home::InfoJson> info;  // For the description and the faults.
  std::optional<std::string> drop_dir;
};

// "SELF: bob  …" and a line for each fault, with no last line feed. Control characters are escaped.
std::string render_self_pin(const SelfPin& pin);

// What is on disk of the caller's endpoint. Neither git nor the daemon is asked.
struct SelfView {
  std::string id;
  std::optional<home::InfoJson> info;
  bool ready = false;
  bool alive = false;
  bool unbound = false;
};

// Takes what detect_self_id found, which need not be a valid id.
SelfView view_self(const Home& home, std::string id);
SelfPin self_pin(const Home& home, const SelfView& self);

}  // namespace kiv::endpoint
