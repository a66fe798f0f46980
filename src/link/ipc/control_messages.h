// Requests about the daemon itself, each with its reply, and the refusal of any request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/fwd.h"
#include "base/text/result.h"
#include "link/ipc/refusal.h"

namespace kiv::ipc {

// The refusal of a request: the text that a person reads, and the kind that code decides on.
struct ErrorEvent {
  static constexpr std::string_view frame_kind = "error";
  std::string message;
  std::optional<Refusal> kind;  // None from a process of an older release.

  static ErrorEvent of(const Error& error);
  // The kind, or for an event that came without one, the kind that its text names.
  Refusal refusal() const;
  // As the failure of the call that it answers.
  Error error() const;
};

struct BrainRestartReq {
  static constexpr std::string_view frame_kind = "brain-restart";
};

struct BrainRestarted {
  static constexpr std::string_view frame_kind = "brain-restarted";
  bool honored = false;
};

struct BrokerImageReq {
  static constexpr std::string_view frame_kind = "broker-image";
};

struct BrokerImageReply {
  static constexpr std::string_view frame_kind = "broker-image-reply";
  std::string version;
  std::optional<std::uint32_t> supervisor_pid;
  std::optional<std::uint32_t> broker_pid;
};

// The coordinator is the brain, which may be of a later release than the broker.
struct CoordinatorImageReq {
  static constexpr std::string_view frame_kind = "coordinator-image";
};

struct CoordinatorImageReply {
  static constexpr std::string_view frame_kind = "coordinator-image-reply";
  std::optional<std::string> version;  // None until one is announced.
};

struct CoordinatorImageAnnounce {
  static constexpr std::string_view frame_kind = "coordinator-image-announce";
  std::string version;
  std::uint64_t generation = 0;
};

struct CoordinatorImageAnnounceReply {
  static constexpr std::string_view frame_kind = "coordinator-image-announce-reply";
  bool accepted = false;
};

struct StallEvictsReq {
  static constexpr std::string_view frame_kind = "stall-evicts";
};

// Of controllers that stalled, since the broker started.
struct StallEvictsReply {
  static constexpr std::string_view frame_kind = "stall-evicts-reply";
  std::uint64_t count = 0;
  std::uint64_t last_ms = 0;
};

// Swaps a staged version of the adapter in for the installed one.
struct AdapterApplyReq {
  static constexpr std::string_view frame_kind = "adapter-apply";
  std::string adapter;
  std::string staging_dir;
  std::string install_dir;
};

// Shares its kind with AppliedEvent.
struct AdapterApplied {
  static constexpr std::string_view frame_kind = "applied";
};

const json::Shape<ErrorEvent>& shape_of(json::For<ErrorEvent>);
const json::Shape<BrainRestarted>& shape_of(json::For<BrainRestarted>);
const json::Shape<BrokerImageReply>& shape_of(json::For<BrokerImageReply>);
const json::Shape<CoordinatorImageReply>& shape_of(json::For<CoordinatorImageReply>);
const json::Shape<CoordinatorImageAnnounce>& shape_of(json::For<CoordinatorImageAnnounce>);
const json::Shape<CoordinatorImageAnnounceReply>& shape_of(
    json::For<CoordinatorImageAnnounceReply>);
const json::Shape<StallEvictsReply>& shape_of(json::For<StallEvictsReply>);
const json::Shape<AdapterApplyReq>& shape_of(json::For<AdapterApplyReq>);

}  // namespace kiv::ipc
