#include "service/broker/testing/test_broker.h"

#include <stdexcept>

#include "base/os/process_identity.h"
#include "base/os/testing/wait_until.h"
#include "base/text/encoding.h"
#include "link/ipc/control_messages.h"
#include "link/ipc/handshake.h"
#include "link/ipc/net_messages.h"
#include "link/ipc/raw_frames.h"
#include "link/ipc/socket_names.h"

namespace kiv::broker::testing {

using os::testing::must;
using os::testing::patience;

ipc::SpawnReq shell(std::string script, std::string endpoint) {
  return {.program = "sh",
          .args = {"-c", std::move(script)},
          .rows = 24,
          .cols = 80,
          .endpoint = std::move(endpoint)};
}

void TestClient::send(const ipc::Frame& request) { must(stream_.write_frame(request, patience)); }

ipc::Envelope TestClient::next() {
  if (ahead_.empty()) return read();
  ipc::Envelope envelope = std::move(ahead_.front());
  ahead_.pop_front();
  return envelope;
}

void TestClient::read_chunks_to(std::uint64_t stream_id, std::uint64_t seq) {
  while (true) {
    ipc::Envelope envelope = read();
    const auto chunk = envelope.is<ipc::NetStreamData>()
                           ? std::optional(must(ipc::Envelope(envelope).take<ipc::NetStreamData>()))
                           : std::nullopt;
    if (!chunk || chunk->stream_id != stream_id) {
      ahead_.push_back(std::move(envelope));
    } else if (chunk->seq == seq) {
      return;
    } else if (chunk->seq > seq) {
      throw std::runtime_error(fmt::format("stream {} skipped from before chunk {} to chunk {}",
                                           stream_id, seq, chunk->seq));
    }
  }
}

ipc::Envelope TestClient::read() {
  ipc::Envelope envelope = must(stream_.read_frame(patience));
  if (envelope.raw) {
    output_ += must(ipc::output_of(*envelope.raw)).data;
  } else if (envelope.is<ipc::OutputEvent>()) {
    output_ += must(ipc::Envelope(envelope).take<ipc::OutputEvent>()).data;
  }
  return envelope;
}

ipc::Envelope TestClient::await(std::string_view kind) {
  while (true) {
    ipc::Envelope envelope = next();
    if (envelope.kind == kind) return envelope;
    if (envelope.is<ipc::ErrorEvent>()) {
      throw std::runtime_error(must(envelope.take<ipc::ErrorEvent>()).message);
    }
  }
}

ipc::ErrorEvent TestClient::refused(const ipc::Frame& request) {
  return call<ipc::ErrorEvent>(request);
}

void TestClient::sync() { call<ipc::BrokerImageReply>(ipc::BrokerImageReq{}); }

void TestClient::sync_keeping() {
  send(ipc::BrokerImageReq{});
  while (true) {
    ipc::Envelope envelope = read();
    if (envelope.is<ipc::BrokerImageReply>()) return;
    ahead_.push_back(std::move(envelope));
  }
}

std::string TestClient::subscribe(const ipc::SubscribeReq& request) {
  using Outcome = ipc::SubscribeOutcome;
  const Outcome outcome = call<ipc::SubscribedReply>(request).outcome;
  if (const auto* busy = std::get_if<Outcome::BusyControlled>(&outcome)) return "busy: " + busy->by;
  if (std::holds_alternative<Outcome::Viewer>(outcome)) return "viewer";
  return std::holds_alternative<Outcome::Controller>(outcome) ? "controller" : "took_control";
}

void TestClient::type(std::uint64_t session_id, std::string_view bytes) {
  send(ipc::InputReq{.session_id = session_id, .data_b64 = text::base64_encode(bytes)});
}

void TestClient::await_output(std::string_view text) {
  while (!output_.contains(text)) await(ipc::OutputEvent::frame_kind);
}

TestBroker::TestBroker(std::size_t ring_capacity, os::Duration idle_before_rest)
    : broker_(must(Broker::bind(home, {.ring_capacity = ring_capacity,
                                       .clock = home.clock,
                                       .idle_before_rest = idle_before_rest}))) {}

TestBroker::~TestBroker() {
  broker_->stop();
  for (const SessionRef& session : broker_->sessions().all()) {
    os::kill_pid_tree(session->pty->pid());
  }
  EXPECT_TRUE(os::testing::wait_until([&] { return broker_.use_count() == 1; }))
      << "a connection or a session has outlived the test";
}

void TestBroker::serve() {
  if (std::exchange(is_serving_, true)) return;
  must(broker_->serve());
}

TestClient TestBroker::connect() {
  serve();
  return TestClient(must(ipc::connect_local(ipc::broker_socket_name(home), patience)));
}

}  // namespace kiv::broker::testing
