// What a finished selection in the picker asks for.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "core/peer/attach_intent.h"

namespace kiv::picker {

using peer::AttachIntent;

// These end the picker.

struct Quit {
  bool operator==(const Quit&) const = default;
};

struct Run {
  std::string id;
  std::string adapter;
  std::optional<std::string> resume_session;
  std::optional<std::string> resume_adapter;  // The one that was recorded with that session.
  std::optional<std::string> workdir;
  std::optional<std::string> anchor_subnet;
  std::optional<AttachIntent> attach = AttachIntent::control;  // None leaves it headless.

  bool operator==(const Run&) const = default;
};

struct Attach {
  std::string target;  // With its node, unless that is this one.
  AttachIntent how = AttachIntent::control;

  bool operator==(const Attach&) const = default;
};

struct WakeRemote {
  std::string id;
  std::string node;

  bool operator==(const WakeRemote&) const = default;
};

// These are carried out within it.

struct WriteShortcut {
  std::string id;
  std::string adapter;

  bool operator==(const WriteShortcut&) const = default;
};

struct ChangeAdapter {
  std::string id;
  std::string adapter;

  bool operator==(const ChangeAdapter&) const = default;
};

struct Purge {
  std::string id;

  bool operator==(const Purge&) const = default;
};

using Outcome = std::variant<Quit, Run, Attach, WakeRemote, WriteShortcut, ChangeAdapter, Purge>;

}  // namespace kiv::picker
