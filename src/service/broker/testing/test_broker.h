// A broker that serves in the test's own process, and a client that speaks to it in bare frames.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "base/os/testing/results.h"
#include "base/os/thread.h"
#include "core/home/testing/test_home.h"
#include "link/ipc/frame_stream.h"
#include "link/ipc/session_events.h"
#include "link/ipc/session_messages.h"
#include "service/broker/broker.h"

namespace kiv::broker::testing {

// `sh -c script` on 24 by 80.
ipc::SpawnReq shell(std::string script, std::string endpoint = {});

// Whatever does not come in good time fails the test.
class TestClient {
 public:
  explicit TestClient(ipc::FrameStream stream) : stream_(std::move(stream)) {}

  void send(const ipc::Frame& request);
  ipc::Envelope next();
  // Reads the stream's chunks up to that one, as its follower does, and keeps the other frames on
  // the way for the next reads.
  void read_chunks_to(std::uint64_t stream_id, std::uint64_t seq);

  // The next frame of that kind. Output on the way is kept, other frames are passed over, and an
  // unexpected refusal fails the test.
  ipc::Envelope await(std::string_view kind);
  template <ipc::Message Event>
  Event await() {
    return os::testing::must(await(Event::frame_kind).template take<Event>());
  }
  template <ipc::Message Reply>
  Reply call(const ipc::Frame& request) {
    send(request);
    return await<Reply>();
  }
  std::string refusal_of(const ipc::Frame& request) { return refused(request).message; }
  ipc::ErrorEvent refused(const ipc::Frame& request);
  // Returns once the broker has handled all that was sent.
  void sync();
  // The same, keeping the frames that come before the answer for the next reads.
  void sync_keeping();

  std::uint64_t spawn(const ipc::SpawnReq& request) {
    return call<ipc::Spawned>(request).session_id;
  }
  // "controller", "took_control", "viewer" or "busy: <by>".
  std::string subscribe(const ipc::SubscribeReq& request);
  void type(std::uint64_t session_id, std::string_view bytes);
  void await_output(std::string_view text);
  // All that has been read so far.
  const std::string& output() const { return output_; }

 private:
  ipc::Envelope read();

  ipc::FrameStream stream_;
  std::string output_;
  std::deque<ipc::Envelope> ahead_;  // Read, and not yet handed out.
};

// Add kinds before the first connect(). At its end it kills the sessions and waits for the broker's
// threads, so it must outlive its clients.
class TestBroker {
 public:
  explicit TestBroker(std::size_t ring_capacity = 4096,
                      os::Duration idle_before_rest = BrokerOptions().idle_before_rest);
  TestBroker(const TestBroker&) = delete;
  ~TestBroker();

  Broker* operator->() const { return broker_.get(); }
  // For a test that brings a client of its own.
  void serve();
  TestClient connect();

  home::testing::TestHome home;  // Its clock is the broker's.

 private:
  std::shared_ptr<Broker> broker_;
  bool is_serving_ = false;
};

}  // namespace kiv::broker::testing
