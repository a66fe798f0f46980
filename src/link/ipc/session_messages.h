// Requests that start, drive, follow and end the broker's sessions, each with its reply. Any
// request may be answered by an ErrorEvent instead. Bytes that a client sends stay in base64 here,
// because the broker has a refusal of its own for those that do not decode.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/fwd.h"
#include "core/mail/fate.h"
#include "core/peer/attach_intent.h"
#include "core/peer/one_of.h"
#include "link/ipc/operation.h"

namespace kiv::ipc {

struct SpawnReq {
  static constexpr std::string_view frame_kind = "spawn";
  std::string program;
  std::vector<std::string> args;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  std::string endpoint;  // The one that the session hosts, if any.
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env;
  std::optional<std::vector<std::string>> translation_binary;  // With its arguments.
  std::string adapter;
  std::optional<std::string> install_dir;  // The adapter's.
};

// A SpawnReq under this kind is answered by SpawnConflict when the endpoint has a live session.
inline constexpr std::string_view spawn_fresh_kind = "spawn-fresh";

struct Spawned {
  static constexpr std::string_view frame_kind = "spawned";
  std::uint64_t session_id = 0;
  std::optional<std::uint32_t> pid;
};

struct SpawnConflict {
  static constexpr std::string_view frame_kind = "spawn-conflict";
  std::string endpoint;
  std::uint64_t session_id = 0;
};

struct KillReq {
  static constexpr std::string_view frame_kind = "kill";
  std::uint64_t session_id = 0;
};

// Either member selects the session.
struct TeardownReq {
  static constexpr std::string_view frame_kind = "session-teardown";
  std::optional<std::uint64_t> session_id;
  std::optional<std::string> endpoint;
};

struct InputReq {
  static constexpr std::string_view frame_kind = "input";
  std::uint64_t session_id = 0;
  std::string data_b64;
  std::optional<std::uint64_t> op_id;
  std::optional<Minter> minter;
  bool ack = true;  // Asks for an AppliedEvent.
};

struct ResizeReq {
  static constexpr std::string_view frame_kind = "resize";
  std::uint64_t session_id = 0;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
};

struct SubscribeReq {
  static constexpr std::string_view frame_kind = "subscribe";
  std::uint64_t session_id = 0;
  std::uint64_t from_seq = 0;
  peer::AttachIntent intent = peer::AttachIntent::control;
  std::optional<std::string> by;  // How others are told who is in control.
  std::uint64_t gen = 0;          // Lets an UnsubscribeReq name this subscription and no later one.
  std::optional<std::string> code;  // For a session that admits only with one.
  bool seal_ceremony = false;       // The subscriber can show a ceremony's overlay.
  // The broker wakes the endpoint when it grants control, and rests it when the connection gives
  // control up or ends in it: for a client that holds the seat itself, whom nobody outlives to say
  // that it has gone.
  bool held_by_client = false;
  // Output may come in raw frames, and keys go in them once the reply says that they may.
  bool raw_frames = false;
};

struct SubscribeOutcomeKinds {
  struct Controller {};
  struct Viewer {};
  // Refused: another is in control.
  struct BusyControlled {
    std::string by;
  };
  struct TookControl {};

  using Variant = std::variant<Controller, Viewer, BusyControlled, TookControl>;
};
using SubscribeOutcome = peer::OneOf<SubscribeOutcomeKinds>;

// The session's events follow it.
struct SubscribedReply {
  static constexpr std::string_view frame_kind = "subscribed";
  std::uint64_t session_id = 0;
  SubscribeOutcome outcome;
  std::optional<std::string> note;
  bool raw_frames = false;  // This broker reads them, and sends the seat's output in them.
};

struct UnsubscribeReq {
  static constexpr std::string_view frame_kind = "unsubscribe";
  std::uint64_t session_id = 0;
  std::optional<std::uint64_t> gen;
};

struct SessionsReq {
  static constexpr std::string_view frame_kind = "sessions";
};

struct SessionInfo {
  std::uint64_t session_id = 0;
  std::string endpoint;
  std::uint64_t resume_seq = 0;
  std::optional<std::string> controller_by;
  std::optional<std::uint32_t> pid;
  std::string adapter;
  std::uint64_t spawned_ms_ago = 0;
};

struct SessionsReply {
  static constexpr std::string_view frame_kind = "sessions-reply";
  std::vector<SessionInfo> sessions;
  std::vector<std::string> bringing_up;  // Endpoints whose session is still to come.
  // Endpoints whose session the broker is building: its program may run, and have bound, before
  // the session is listed. Asked for before those listed, and one stays here until it is listed,
  // so that none falls between the two.
  std::vector<std::string> starting;
};

struct BringUpReq {
  static constexpr std::string_view frame_kind = "bring-up";
  std::string endpoint;
  std::optional<std::string> code;
};

namespace bring_up_outcome {
inline constexpr char admitted[] = "admitted";
inline constexpr char already_live[] = "already-live";
inline constexpr char refused[] = "refused";
}  // namespace bring_up_outcome

struct BroughtUpReply {
  static constexpr std::string_view frame_kind = "brought-up";
  std::string outcome;
  std::string detail;
  std::uint64_t session_id = 0;      // 0 when there is none.
  std::optional<std::string> admit;  // The ticket of an admitted bring-up.
};

// Has a message typed into the endpoint's session. It goes in a raw frame (raw_frames.h) to a
// broker of the sender's own build.
struct EndpointInputReq {
  static constexpr std::string_view frame_kind = "endpoint-input";
  std::string endpoint;
  std::string data;
  bool native = false;  // An endpoint takes native input even while it is active.
  // A message that already waits in the endpoint's spool, claimed by the sending process: the
  // broker takes the claim over when it takes the message.
  std::optional<std::int64_t> spool_id;
  std::optional<std::uint32_t> held_by;
  // The sender of a message that is not in the spool yet, which the broker keeps it under. A
  // process of an older build sends none, and the broker reads it from the event.
  std::optional<std::string> from;
};

// What became of an endpoint-input: typed, or else busy, no_translation or not_hosted, and the
// sender keeps the message. The two flags tell the same to a process of an older build, which
// reads no fate; from one, neither flag means no session or no translation program.
struct EndpointInputDone {
  static constexpr std::string_view frame_kind = "endpoint-injected";
  std::string endpoint;
  std::optional<mail::Fate> fate;
  bool delivered = false;
  bool spool_deferred = false;  // The endpoint is active.
};

EndpointInputDone endpoint_input_done(std::string endpoint, mail::Fate fate);
mail::Fate fate_of(const EndpointInputDone& done);

struct UserInputReport {
  static constexpr std::string_view frame_kind = "user-input-report";
  std::string endpoint;
  std::string session;  // Authenticates the report.
  std::string payload;
  std::uint64_t expires_at_ms = 0;
};

struct UserInputReported {
  static constexpr std::string_view frame_kind = "user-input-reported";
  std::optional<std::string> declined;  // The reason.
};

// A peer::InputPathRequest to a session's controller, and its peer::InputPathReply.
inline constexpr std::string_view input_paths_kind = "user-input-paths";
inline constexpr std::string_view input_paths_reply_kind = "user-input-paths-reply";

const json::Shape<SpawnReq>& shape_of(json::For<SpawnReq>);
const json::Shape<Spawned>& shape_of(json::For<Spawned>);
const json::Shape<SpawnConflict>& shape_of(json::For<SpawnConflict>);
const json::Shape<KillReq>& shape_of(json::For<KillReq>);
const json::Shape<TeardownReq>& shape_of(json::For<TeardownReq>);
const json::Shape<InputReq>& shape_of(json::For<InputReq>);
const json::Shape<ResizeReq>& shape_of(json::For<ResizeReq>);
const json::Shape<SubscribeReq>& shape_of(json::For<SubscribeReq>);
const json::Tagged<SubscribeOutcome>& shape_of(json::For<SubscribeOutcome>);
const json::Shape<SubscribedReply>& shape_of(json::For<SubscribedReply>);
const json::Shape<UnsubscribeReq>& shape_of(json::For<UnsubscribeReq>);
const json::Shape<SessionInfo>& shape_of(json::For<SessionInfo>);
const json::Shape<SessionsReply>& shape_of(json::For<SessionsReply>);
const json::Shape<BringUpReq>& shape_of(json::For<BringUpReq>);
const json::Shape<BroughtUpReply>& shape_of(json::For<BroughtUpReply>);
const json::Shape<EndpointInputReq>& shape_of(json::For<EndpointInputReq>);
const json::Shape<EndpointInputDone>& shape_of(json::For<EndpointInputDone>);
const json::Shape<UserInputReport>& shape_of(json::For<UserInputReport>);
const json::Shape<UserInputReported>& shape_of(json::For<UserInputReported>);

}  // namespace kiv::ipc
