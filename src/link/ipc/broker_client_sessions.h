// The broker client's calls about sessions, endpoints and ceremonies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/text/result.h"
#include "core/peer/input_paths.h"
#include "link/ipc/operation.h"
#include "link/ipc/seal_messages.h"
#include "link/ipc/session_messages.h"

namespace kiv::ipc {

class BrokerClient;
class Cursors;

// These are calls of a BrokerClient, the one class made of it. Spawning or attaching binds the
// client to the session.
class BrokerSessionCalls {
 public:
  std::optional<std::uint64_t> session() const { return session_; }
  // The connection that spawns a session is its controller until it gives the seat up or closes.
  Result<Spawned> spawn_session_pid(const SpawnReq& request);
  Result<std::variant<Spawned, SpawnConflict>> spawn_session_fresh_pid(const SpawnReq& request);
  // For a spawner that does not attach: returns once the broker has let the seat go, so that
  // nobody who looks after this finds the session controlled by a connection about to close.
  Result<> give_up_seat(std::uint64_t session_id);
  Result<SessionsReply> sessions();
  Result<> teardown_session(std::optional<std::uint64_t> session_id, std::string_view endpoint);

  // These go to the bound session, or fail with not_found. They do not wait: with `ack`, an
  // AppliedEvent comes later.
  Result<> send_input(Operation operation, std::string_view bytes, bool ack);
  Result<> resize(std::uint16_t rows, std::uint16_t cols);

  // For a client that shows what it attaches to itself: from now on each subscription asks for raw
  // frames, so that its output comes as an OutputEvent, and its keys go raw once a reply says
  // that the broker reads them. A connection that others use next asks no more once it is done.
  void ask_for_raw_frames(bool asked = true) { raw_asked_ = asked; }

  // Nor do these wait: a SubscribedReply comes as an event, and then the output.
  // Output must follow on from `from_seq`, or from wherever it starts when that is 0. At a gap
  // (ErrorKind::output_gap), attach again from output_cursor().
  Result<> attach(std::uint64_t session_id, std::uint64_t from_seq);
  Result<> attach_with(const SubscribeReq& request);
  std::uint64_t output_cursor() const;
  // For output that reached the client another way; see Cursors::pass_output.
  void pass_output(std::uint64_t session_id, std::uint64_t next_seq);
  // After either of these two, for good, each session has its own cursor and a gap is no error.
  Result<> attach_as_viewer(std::uint64_t session_id, std::uint64_t from_seq,
                            std::optional<std::string> by);
  Result<std::vector<std::uint64_t>> resume_session_cursors();  // Gives the live sessions.
  // Subscribes without binding.
  Result<> subscribe_with(const SubscribeReq& request);
  Result<> detach_session(std::uint64_t session_id, std::optional<std::uint64_t> gen);

  // Endpoints and ceremonies.

  // With a row id, the message is that row of the endpoint's spool, which this process holds.
  // A message that is not in the spool yet has its sender.
  Result<mail::Fate> inject_endpoint(std::string_view endpoint, std::string_view bytes, bool native,
                                     std::optional<std::int64_t> spool_id = std::nullopt,
                                     std::optional<std::string_view> from = std::nullopt);
  // The reason, if the report was declined.
  Result<std::optional<std::string>> report_user_input(const UserInputReport& report);
  Result<> complete_input_paths(const peer::InputPathReply& reply);
  Result<BroughtUpReply> bring_up(std::string_view endpoint, std::optional<std::string> code);
  Result<SealCeremonyReply> seal_ceremony(std::string_view endpoint, std::string_view subnet,
                                          std::string_view content,
                                          std::optional<std::string> destination);
  // A SealCeremonyResultEvent comes later.
  Result<> seal_ceremony_code(const SealCeremonyCodeReq& request);

 private:
  friend class BrokerClient;
  BrokerSessionCalls() = default;

  BrokerClient& client();
  Cursors& cursors();
  const BrokerClient& client() const;
  Result<std::uint64_t> bound_session() const;
  Result<> send_subscribe(const SubscribeReq& request);

  std::optional<std::uint64_t> session_;
  bool raw_asked_ = false;
  bool raw_keys_ = false;  // Set by the client's reading.
};

}  // namespace kiv::ipc
