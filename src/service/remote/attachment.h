// The session's side of one attachment, whichever road its client came by: a peer's stream that
// the brain serves (attach_server.h), or a client on this node that talks to the broker itself. It
// admits the request, takes the seat, hands the client's keys and sizes to the session, and turns
// the broker's events into the records that the client reads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/home/home.h"
#include "core/peer/attach.h"
#include "link/ipc/broker_client.h"

namespace kiv::remote {

// They are called on the attachment's thread.
struct ControlHooks {
  std::function<void(const PerchName& endpoint)> taken;
  // Not when another takes over.
  std::function<void(const PerchName& endpoint)> left;
  // For the log of a daemon's side; a client on a terminal leaves it unset.
  std::function<void(std::string_view line)> report;
};

// The endpoint wakes when it gets a controller, and rests when that leaves.
ControlHooks rest_hooks(const Home& home);

// Whether the gate lets the client's node attach to the endpoint so. `by` is that node's id.
bool admits(const Home& home, const PerchName& endpoint, std::string_view by,
            peer::AttachIntent intent);

// Output as it came in a raw frame: the bytes as the session wrote them.
struct RawOutput {
  std::uint64_t seq = 0;
  std::string bytes;
};

// What goes to the client, in order. Nothing is queued after Exit, Displaced or Controlled.
struct ClientSide {
  std::function<void(peer::AttachRecord record)> queue;
  // For a client whose broker connection asked for raw frames (ask_for_raw_frames), in order with
  // what is queued.
  std::function<void(RawOutput output)> output;
  // Sends what was queued, before the attachment waits.
  std::function<Result<>()> flush;
  // The client holds the seat on its own connection to the broker, which then wakes and rests the
  // endpoint, even when the client ends without a word. A stream's server outlives its client, and
  // does that itself through its hooks.
  bool held_by_client = false;
};

// For one thread. `by` names the client's node to the broker: the peer's id, or this node's own.
class SessionSide {
 public:
  using Record = peer::AttachRecord;

  SessionSide(const Home& home, const ControlHooks& hooks, ipc::BrokerClient& broker,
              PerchName endpoint, std::uint64_t session_id, std::string by, ClientSide client);

  // The client's records. Its keys may come raw instead, through `type`.
  Result<> from_client(const Record& record);
  // A request that has passed the gate already.
  Result<> open(const Record::Request& request);
  Result<> type(std::uint64_t op_id, std::string bytes);
  // What the client typed before it left is still owed to the session.
  Result<> client_left();

  // The broker's events, and the gap in the output that a read failed with (output_gap). A gap
  // that asking again from where it began does not close ends the attachment.
  Result<> on(const ipc::BrokerEvent& event);
  Result<> resume_after_gap();

  // A refusal that can overtake the event which explains it: the attachment fails unless that
  // event ends it in a while.
  void refused(std::string message);
  // Fails once that while is over. The deadline is when to check again.
  Result<> check_refusal() const;
  os::Deadline give_up() const { return give_up_; }
  const std::optional<Error>& failure() const { return failure_; }
  // It holds the controller's seat, and has typed what it held until then.
  bool holds_control() const { return role_ == Role::controller && wants_control() && !outcome_; }
  // It holds a seat, controller's or viewer's, and asks for none anew.
  bool holds_seat() const { return role_ != Role::pending && !resuming_ && !outcome_; }
  // The output before `next_seq` reached the client another way: it is taken as passed on.
  void passed_by(std::uint64_t next_seq);

  // Set once it is over: "Refused", "Exited(Some(0))", "Detached", "Displaced" or "Truncated", for
  // a controller that fell behind the session's output further than can be made good. The
  // client's side is then to be finished; when it is "Detached", what is queued is dropped.
  const std::optional<std::string>& outcome() const { return outcome_; }
  // For an attachment given up on by a failure.
  void abandon() { note_control_left(); }

 private:
  enum class Role { pending, controller, viewer };

  struct HeldInput {
    std::uint64_t op_id;
    std::string bytes;
  };

  void queue(Record record) { client_.queue(std::move(record)); }
  Result<> pass_on(Record record);
  Result<> end(std::string outcome);
  void note_control_left();
  bool wants_control() const;
  Result<> detach();
  Result<> truncate(std::uint64_t next_seq);
  Result<> take_control(const std::optional<std::string>& note);

  Result<> on_event(const auto&) { return {}; }
  Result<> on_event(const ipc::CodedOutputEvent& output);
  Result<> on_event(const ipc::OutputEvent& output);
  Result<> on_event(const ipc::SizeEvent& size);
  Result<> on_event(const ipc::SealCeremonyOpenEvent& open);
  Result<> on_event(const ipc::SealCeremonyResultEvent& result);
  Result<> on_event(const ipc::Envelope& other);
  Result<> on_event(const ipc::ExitEvent& exit);
  Result<> on_event(const ipc::DisplacedEvent& displaced);
  Result<> on_event(const ipc::ViewerEvictedEvent& evicted);
  Result<> on_event(const ipc::ErrorEvent& error);
  Result<> on_event(const ipc::SubscribedReply& reply);

  Result<> handle(const auto&) { return {}; }
  Result<> handle(const Record::Request& request);
  Result<> handle(const Record::Input& input);
  Result<> handle(const Record::Resize& size);
  Result<> handle(const Record::InputPathsReply& answer);
  Result<> handle(const Record::SealCeremonyCode& answer);

  const Home& home_;
  const ControlHooks& hooks_;
  ipc::BrokerClient& broker_;
  const PerchName endpoint_;
  const std::uint64_t session_id_;
  const std::string by_;
  ClientSide client_;

  std::optional<Record::Request> request_;  // The last that was admitted.
  std::uint64_t gen_ = 0;                   // Of the last that asked for control.
  Role role_ = Role::pending;
  std::vector<HeldInput> held_input_;
  std::optional<Record::Resize> held_size_;
  bool client_has_left_ = false;

  bool resuming_ = false;
  std::optional<std::uint64_t> resumed_from_;  // Until some output comes of it.
  os::Deadline next_reattach_ = os::Instant{};

  std::optional<std::string> outcome_;
  std::optional<Error> failure_;
  os::Deadline give_up_ = os::Deadline::never();
};

}  // namespace kiv::remote
