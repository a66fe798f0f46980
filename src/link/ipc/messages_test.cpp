// The exact wire form of every message. Other releases, and other people's clients, rely on it.
#include "base/os/testing/results.h"
#include "link/ipc/broker_event.h"
#include "link/ipc/handshake.h"

namespace kiv::ipc {
namespace {

using os::testing::must;

struct Wire {
  std::string_view kind;
  std::string_view full = "null";   // With every member set.
  std::string_view least = full;    // With only the members that a reader requires,
  std::string_view filled = least;  // and how it is written after that read.
};

using Rewrite = Result<std::string> (*)(json::Value payload);

void check_wire(const Frame& frame, const Wire& wire, Rewrite rewrite) {
  SCOPED_TRACE(wire.kind);
  const auto body = [&](std::string_view payload) {
    return fmt::format(R"({{"protocol_version":1,"kind":"{}","payload":{}}})", wire.kind, payload);
  };
  EXPECT_EQ(frame.body(), body(wire.full));
  EXPECT_EQ(must(rewrite(must(json::parse(wire.full)))), body(wire.full));

  const json::Value least = must(json::parse(wire.least));
  EXPECT_EQ(must(rewrite(least)), body(wire.filled));
  for (const json::Member& required : least.members()) {
    json::Value lacking = least;
    lacking.if_object()->erase(required.name);
    const auto read = rewrite(lacking);
    EXPECT_EQ(read ? *read : read.error().text, fmt::format("missing field `{}`", required.name));
  }
}

template <Message T>
void check(const T& message, const Wire& wire) {
  check_wire(message, wire, [](json::Value payload) -> Result<std::string> {
    Envelope envelope{.payload = std::move(payload)};
    return std::string(Frame(KIV_TRY(envelope.take<T>())).body());
  });
}

TEST(Messages, OfSpawningAndEnding) {
  check(
      SpawnReq{"sh", {"-i"}, 24, 80, "bob", "/w", {{"Z", "1"}, {"A", "2"}}, {{"tr"}}, "ad", "/i"},
      {"spawn",
       R"({"program":"sh","args":["-i"],"rows":24,"cols":80,"endpoint":"bob","cwd":"/w",)"
       R"("env":{"A":"2","Z":"1"},"translation_binary":["tr"],"adapter":"ad","install_dir":"/i"})",
       R"({"program":"sh","rows":1,"cols":2})",
       R"({"program":"sh","args":[],"rows":1,"cols":2,"endpoint":""})"});
  check(Spawned{1, 2}, {"spawned", R"({"session_id":1,"pid":2})", R"({"session_id":1})",
                        R"({"session_id":1,"pid":null})"});
  check(SpawnConflict{"bob", 1}, {"spawn-conflict", R"({"endpoint":"bob","session_id":1})",
                                  R"({"session_id":1})", R"({"endpoint":"","session_id":1})"});
  check(KillReq{1}, {"kill", R"({"session_id":1})"});
  check(TeardownReq{1, "bob"}, {"session-teardown", R"({"session_id":1,"endpoint":"bob"})", "{}",
                                R"({"session_id":null,"endpoint":null})"});
  check(SessionsReq{}, {"sessions"});
  check(SessionsReply{{{1, "bob", 2, "me", 3, "ad", 4}, {5}}, {"eve"}},
        {"sessions-reply",
         R"({"sessions":[{"session_id":1,"endpoint":"bob","resume_seq":2,"controller_by":"me",)"
         R"("pid":3,"adapter":"ad","spawned_ms_ago":4},{"session_id":5,"endpoint":"",)"
         R"("resume_seq":0,"controller_by":null,"spawned_ms_ago":0}],"bringing_up":["eve"]})",
         "{}", R"({"sessions":[]})"});
  check(BringUpReq{"er", "123"},
        {"bring-up", R"({"endpoint":"er","code":"123"})", R"({"endpoint":"er"})"});
  check(BroughtUpReply{bring_up_outcome::already_live, "d", 1, "t"},
        {"brought-up", R"({"outcome":"already-live","detail":"d","session_id":1,"admit":"t"})",
         R"({"outcome":"refused"})", R"({"outcome":"refused","detail":"","session_id":0})"});
}

TEST(Messages, OfInput) {
  check(InputReq{1, "aGk=", 2, Minter::rc, false},
        {"input", R"({"session_id":1,"data_b64":"aGk=","op_id":2,"minter":"rc","ack":false})",
         R"({"session_id":1,"data_b64":"!"})", R"({"session_id":1,"data_b64":"!","ack":true})"});
  check(ResizeReq{1, 2, 65535}, {"resize", R"({"session_id":1,"rows":2,"cols":65535})"});
  check(EndpointInputReq{"bob", "hi", true},
        {"endpoint-input", R"({"endpoint":"bob","data_b64":"aGk=","native":true})",
         R"({"endpoint":"","data_b64":""})", R"({"endpoint":"","data_b64":"","native":false})"});
  check(EndpointInputDone{"bob", mail::Fate::busy, false, true},
        {"endpoint-injected",
         R"({"endpoint":"bob","fate":"busy","delivered":false,"spool_deferred":true})",
         R"({"endpoint":"","delivered":true})",
         R"({"endpoint":"","delivered":true,"spool_deferred":false})"});
  check(
      UserInputReport{"bob", "s", "p", 1},
      {"user-input-report", R"({"endpoint":"bob","session":"s","payload":"p","expires_at_ms":1})"});
  check(UserInputReported{"late"},
        {"user-input-reported", R"({"declined":"late"})", "{}", R"({"declined":null})"});
}

TEST(Messages, OfSubscribers) {
  check(SubscribeReq{1, UINT64_MAX, peer::AttachIntent::take, "me", 2, "123", true},
        {"subscribe",
         R"({"session_id":1,"from_seq":18446744073709551615,"intent":"take","by":"me","gen":2,)"
         R"("code":"123","seal_ceremony":true})",
         R"({"session_id":3,"from_seq":0})",
         R"({"session_id":3,"from_seq":0,"intent":"control","gen":0})"});
  check(SubscribedReply{7, SubscribeOutcome::BusyControlled{"laptop"}, "n"},
        {"subscribed", R"({"session_id":7,"role":"busy_controlled","by":"laptop","note":"n"})",
         R"({"session_id":7,"role":"busy_controlled","by":"laptop"})"});
  check(SubscribedReply{7, SubscribeOutcome::Controller{}},
        {"subscribed", R"({"session_id":7,"role":"controller"})"});
  check(SubscribedReply{7, SubscribeOutcome::Viewer{}},
        {"subscribed", R"({"session_id":7,"role":"viewer"})"});
  check(SubscribedReply{7, SubscribeOutcome::TookControl{}},
        {"subscribed", R"({"session_id":7,"role":"took_control"})"});
  check(UnsubscribeReq{1, 2},
        {"unsubscribe", R"({"session_id":1,"gen":2})", R"({"session_id":1})"});

  check(OutputEvent{5, 12, "\xff", true},
        {"output", R"({"session_id":5,"seq":12,"data_b64":"/w==","sync":true})",
         R"({"session_id":5,"seq":12,"data_b64":""})"});
  check(AppliedEvent{5, 9, true},
        {"applied", R"({"session_id":5,"op_id":9,"applied_now":true})",
         R"({"session_id":5,"op_id":9})", R"({"session_id":5,"op_id":9,"applied_now":false})"});
  check(SizeEvent{5, 24, 80}, {"size", R"({"session_id":5,"rows":24,"cols":80})"});
  check(DisplacedEvent{5, "laptop"}, {"displaced", R"({"session_id":5,"by":"laptop"})"});
  check(ViewerEvictedEvent{5}, {"viewer_evicted", R"({"session_id":5})"});
  check(ExitEvent{5, -1}, {"exit", R"({"session_id":5,"code":-1})", R"({"session_id":5})",
                           R"({"session_id":5,"code":null})"});
}

TEST(Messages, OfTheDaemon) {
  check(Hello{}, {"hello", R"({"protocol_version":1,"role":"brain"})"});
  check(ErrorEvent{"no", Refusal::no_such_stream},
        {"error", R"({"message":"no","kind":"no_such_stream"})", R"({"message":"no"})"});
  check(BrainRestartReq{}, {"brain-restart"});
  check(BrainRestarted{true},
        {"brain-restarted", R"({"honored":true})", "{}", R"({"honored":false})"});
  check(BrokerImageReq{}, {"broker-image"});
  check(BrokerImageReply{"1.2", 3, 4},
        {"broker-image-reply", R"({"version":"1.2","supervisor_pid":3,"broker_pid":4})", "{}",
         R"({"version":"","supervisor_pid":null,"broker_pid":null})"});
  check(CoordinatorImageReq{}, {"coordinator-image"});
  check(CoordinatorImageReply{"1.2"},
        {"coordinator-image-reply", R"({"version":"1.2"})", "{}", R"({"version":null})"});
  check(CoordinatorImageAnnounce{"1.2", 3},
        {"coordinator-image-announce", R"({"version":"1.2","generation":3})", "{}",
         R"({"version":"","generation":0})"});
  check(
      CoordinatorImageAnnounceReply{true},
      {"coordinator-image-announce-reply", R"({"accepted":true})", "{}", R"({"accepted":false})"});
  check(StallEvictsReq{}, {"stall-evicts"});
  check(StallEvictsReply{1, 2},
        {"stall-evicts-reply", R"({"count":1,"last_ms":2})", "{}", R"({"count":0,"last_ms":0})"});
  check(AdapterApplyReq{"ad", "/s", "/i"},
        {"adapter-apply", R"({"adapter":"ad","staging_dir":"/s","install_dir":"/i"})"});
  check(AdapterApplied{}, {"applied"});
}

TEST(Messages, OfPeerConnections) {
  const json::Value addr = json::Object{{"id", "ab"}};
  check(NetStatusReq{}, {"net-status"});
  check(NetPeersReq{}, {"net-peers"});
  check(NetPeersReply{json::Array{json::Object{{"node", "cd"}}}},
        {"net-peers-reply", R"({"peers":[{"node":"cd"}]})", "{}", R"({"peers":null})"});
  check(NetStatusReply{true, "ab", addr, 1, 2, 3, json::Array{json::Object{{"node", "cd"}}}},
        {"net-status-reply",
         R"({"enabled":true,"node_id_hex":"ab","addr":{"id":"ab"},"conn_count":1,)"
         R"("streams_held":2,"stream_seats":3,"peers":[{"node":"cd"}]})",
         R"({"enabled":false})",
         R"({"enabled":false,"addr":null,"conn_count":0,"streams_held":0,"stream_seats":0})"});
  check(NetDialReq{addr, 1, Minter::pump},
        {"net-dial", R"({"addr":{"id":"ab"},"op_id":1,"minter":"pump"})", R"({"addr":null})"});
  check(NetDialSubmitted{}, {"net-dial-submitted"});
  check(NetDialLoopbackReq{}, {"net-dial-loopback"});
  check(NetDialed{1, "ab", 2, true, addr},
        {"net-dialed",
         R"({"conn_id":1,"remote_id_hex":"ab","op_id":2,"applied_now":true,)"
         R"("remote_addr":{"id":"ab"}})",
         R"({"conn_id":1,"remote_id_hex":"ab"})",
         R"({"conn_id":1,"remote_id_hex":"ab","applied_now":false,"remote_addr":null})"});
  check(NetPresenceSubscribeReq{1}, {"net-presence-subscribe", R"({"from_seq":1})"});
  check(NetPresenceEvent{1, presence_kind::dial_failed, 0, "ab", "why", addr},
        {"net-presence-event",
         R"({"seq":1,"kind":"dial-failed","conn_id":0,"remote_id_hex":"ab","reason":"why",)"
         R"("remote_addr":{"id":"ab"}})",
         R"({"seq":1,"kind":"connected","conn_id":2,"remote_id_hex":"ab"})"});
  check(NetReactorDiagReq{}, {"net-reactor-diag"});
}

TEST(Messages, OfPeerStreams) {
  const auto bound = StreamLifetime::connection_bound;
  const std::string_view stream = R"({"stream_id":1})";
  const std::string_view removed = R"({"stream_id":1,"removed":true})";
  const std::string_view not_removed = R"({"stream_id":1,"removed":false})";
  check(NetStreamOpenReq{1, 2, Minter::shell, bound},
        {"net-stream-open",
         R"({"conn_id":1,"op_id":2,"minter":"shell","lifetime":"connection-bound"})",
         R"({"conn_id":1})"});
  check(NetStreamOpened{1, 2, 3, true},
        {"net-stream-opened", R"({"stream_id":1,"conn_id":2,"op_id":3,"applied_now":true})",
         R"({"stream_id":1,"conn_id":2})", R"({"stream_id":1,"conn_id":2,"applied_now":false})"});
  check(NetStreamSendReq{1, "hi", 2, Minter::wake, true},
        {"net-stream-send",
         R"({"stream_id":1,"data_b64":"aGk=","op_id":2,"minter":"wake","finish":true})",
         R"({"stream_id":1,"data_b64":""})", R"({"stream_id":1,"data_b64":"","finish":false})"});
  check(NetSent{1, 2, true},
        {"net-sent", R"({"stream_id":1,"op_id":2,"applied_now":true})",
         R"({"stream_id":1,"op_id":2})", R"({"stream_id":1,"op_id":2,"applied_now":false})"});
  check(NetStreamSubscribeReq{1, 2, true},
        {"net-stream-subscribe", R"({"stream_id":1,"from_seq":2,"raw_frames":true})",
         R"({"stream_id":1,"from_seq":2})", R"({"stream_id":1,"from_seq":2})"});
  check(NetStreamData{1, 2, "hi"},
        {"net-stream-data", R"({"stream_id":1,"seq":2,"data_b64":"aGk="})"});
  check(NetStreamEof{1, 2}, {"net-stream-eof", R"({"stream_id":1,"next_seq":2})"});
  check(NetStreamUnsubscribeReq{1}, {"net-stream-unsubscribe", stream});
  check(NetStreamUnsubscribed{1, true}, {"net-stream-unsubscribed", removed, stream, not_removed});
  check(NetStreamRetireReq{1, true},
        {"net-stream-retire", R"({"stream_id":1,"terminal":true})", stream});
  check(NetStreamRetired{1, true}, {"net-stream-retired", removed, stream, not_removed});
  check(NetStreamOpenerReq{1}, {"net-stream-opener", stream});
  check(NetStreamOpenerReply{1, "hi"},
        {"net-stream-opener-reply", R"({"stream_id":1,"opener_b64":"aGk="})", stream,
         R"({"stream_id":1,"opener_b64":null})"});
  check(NetStreamsReq{}, {"net-streams"});
  check(
      NetStreamsReply{{{1, 2, "ab", 3, true, false, 4, bound}, {5}}},
      {"net-streams-reply",
       R"({"streams":[{"stream_id":1,"conn_id":2,"remote_id_hex":"ab","next_seq":3,)"
       R"("finished":true,"initiated_locally":false,"floor_seq":4,"lifetime":"connection-bound"},)"
       R"({"stream_id":5,"conn_id":0,"remote_id_hex":"","next_seq":0,"finished":false,)"
       R"("initiated_locally":false,"floor_seq":0}]})",
       "{}", R"({"streams":[]})"});
}

TEST(Messages, OfPairing) {
  check(PairMeetReq{"home", true}, {"pair-meet", R"({"subnet":"home","verbose":true})",
                                    R"({"subnet":"a"})", R"({"subnet":"a","verbose":false})"});
  check(MetMember{1, "ab", {"10.1.0.2:4433"}},
        {"met-member", R"({"session_id":1,"member_hex":"ab","addrs":["10.1.0.2:4433"]})",
         R"({"session_id":1,"member_hex":"ab"})",
         R"({"session_id":1,"member_hex":"ab","addrs":[]})"});
  check(MetMember{.session_id = 1, .by_code = true},
        {"met-member", R"({"session_id":1,"member_hex":"","addrs":[],"by_code":true})",
         R"({"session_id":1,"member_hex":""})", R"({"session_id":1,"member_hex":"","addrs":[]})"});
  check(PairCodeSubmit{1, "007"}, {"pair-code-submit", R"({"session_id":1,"code":"007"})"});
  check(PairJoinReq{"home", "007", json::Object{{"id", "ab"}}},
        {"pair-join", R"({"subnet":"home","code":"007","responder_addr":{"id":"ab"}})",
         R"({"subnet":"home","code":"007"})"});
  check(PairJoinReply{false, join_failure::rate_limited, 30, "d"},
        {"pair-joined", R"({"ok":false,"class":"rate-limited","retry_after_secs":30,"detail":"d"})",
         R"({"ok":true})", R"({"ok":true,"detail":""})"});
}

TEST(Messages, OfCeremonies) {
  check(SealCeremonyReq{"bob", "home", "aGk=", "eve"},
        {"seal-ceremony",
         R"({"endpoint":"bob","subnet":"home","content_b64":"aGk=","destination":"eve"})",
         R"({"endpoint":"bob","subnet":"home","content_b64":"!"})"});
  check(SealEnrollReq{"bob", "home", "ab", "k"},
        {"seal-enroll",
         R"({"endpoint":"bob","subnet":"home","pubkey_hex":"ab","backend_kind":"k"})"});
  check(SealCeremonyReply{"o", "d", "t"},
        {"seal-ceremony-reply", R"({"outcome":"o","detail":"d","token":"t"})", R"({"outcome":"o"})",
         R"({"outcome":"o","detail":""})"});
  check(
      SealCeremonyOpenEvent{1, 2, "aGk=", "home", "eve", "AA==", "n", true},
      {"seal-ceremony-open",
       R"({"session_id":1,"ceremony_id":2,"content_b64":"aGk=","subnet":"home",)"
       R"("destination":"eve","payload_to_sign_b64":"AA==","fido2_node":"n","offer_enroll":true})",
       R"({"session_id":1,"ceremony_id":2,"content_b64":"","subnet":"home"})"});
  check(SealCeremonyCodeReq{1, "007", "aa", "bb", "k"},
        {"seal-ceremony-code",
         R"({"ceremony_id":1,"code":"007","signature_hex":"aa","enroll_pubkey_hex":"bb",)"
         R"("enroll_backend_kind":"k"})",
         R"({"ceremony_id":1})"});
  check(SealCeremonyResultEvent{1, 2, "o", "d"},
        {"seal-ceremony-result", R"({"session_id":1,"ceremony_id":2,"outcome":"o","detail":"d"})",
         R"({"session_id":1,"ceremony_id":2,"outcome":"o"})",
         R"({"session_id":1,"ceremony_id":2,"outcome":"o","detail":""})"});
}

}  // namespace
}  // namespace kiv::ipc
