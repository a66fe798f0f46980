// The dispatcher against a real broker, with streams that the node opens to itself.
#include "service/dispatch/dispatcher.h"

#include <algorithm>
#include <ranges>
#include <set>

#include "base/os/testing/scoped_env.h"
#include "base/os/testing/wait_until.h"
#include "base/text/encoding.h"
#include "link/ipc/testing/fake_broker.h"
#include "service/dispatch/attach_route.h"
#include "service/dispatch/testing/running.h"
#include "service/nethost/testing/test_node.h"

namespace kiv::dispatch {
namespace {

using namespace std::chrono_literals;
using nethost::testing::read_to_end;
using os::testing::must;
using os::testing::ScopedEnv;
using os::testing::wait_until;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Running;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

constexpr std::string_view knock = "{\"kind\":\"knock\"}\n";

// Answers with the number of records, once the peer has sent them all.
Result<std::string> count_records(InboundStream& stream) {
  // Reading starts at the stream's first line, so the opener is a record too, and a lone knock
  // counts as 1.
  auto records = stream.records<json::Value>();
  int count = 0;
  while (KIV_TRY(records.next())) ++count;
  KIV_TRY(stream.finish(fmt::format("{} from {}", count, stream.peer.short_form())));
  return "counted";
}

// Names its target, and stays until the peer leaves.
Result<std::string> greet(InboundStream& stream, const AttachTarget& target) {
  // The reply is ended before the first read, so the asker gets all of it while its own side is
  // still open, and this worker goes on waiting.
  KIV_TRY(stream.finish(fmt::format("{} {}", target.endpoint, target.session_id)));
  auto records = stream.records<json::Value>();
  while (KIV_TRY(records.next())) {
  }
  return "Detached";
}

struct DispatcherTest : ::testing::Test {
  // Moves the table out, so a test must register its servers before this call.
  void start() { running.emplace(node.socket_name(), std::move(families)); }

  // Dials a new loopback connection for the stream. With `finish` false the sending side stays
  // open, as with a peer that stays attached.
  nethost::StreamId open(std::string_view bytes, bool finish = true) {
    const auto conn = must(client.net_dial_loopback()).conn_id;
    const auto id =
        must(client.net_open_stream_classed(conn, {}, ipc::StreamLifetime::connection_bound));
    must(client.net_stream_send(id.stream_id, bytes, {}, finish));
    return id.stream_id;
  }
  std::string ask(std::string_view bytes, bool finish = true) {
    return read_to_end(client, open(bytes, finish));
  }
  std::string counted(int count) const {
    return fmt::format("{} from {}", count, node->node_id().short_form());
  }

  nethost::testing::TestNode node;
  ipc::BrokerClient client = node.connect();
  FamilyTable families;
  // Declared last and so destroyed first, while the node that it uses still exists.
  std::optional<Running> running;
};

// The connections that subscribed to a stream, as the broker logged them.
std::set<std::string> subscribed_conns(const std::string& log) {
  std::set<std::string> conns;
  for (const auto line : std::views::split(log, '\n')) {
    const std::string_view text(line.begin(), line.end());
    if (!text.starts_with("CONN_LIFECYCLE: conn=") || !text.ends_with(" from_seq=0") ||
        !text.contains("event=stream-sub-attach")) {
      continue;
    }
    // Position 15 is the space after the first word, so the search from 16 finds the end of the
    // connection number: `CONN_LIFECYCLE: conn=7 ...` gives `CONN_LIFECYCLE: conn=7`.
    conns.emplace(text.substr(0, text.find(' ', 16)));
  }
  return conns;
}

TEST_F(DispatcherTest, ServesAndRetiresEachStreamWithoutWaitingForItsNextLook) {
  families.on(StreamFamily::knock, count_records);
  start();
  CaptureStderr();
  // The knock and `{}` make 2: the line that is not JSON is skipped without failing the stream,
  // and the tail without a line feed is no record.
  EXPECT_EQ(ask(fmt::format("{}not json\n{{}}\nunfinished", knock)), counted(2));

  std::vector<os::Duration> waits;
  for (int i = 0; i < 20; ++i) {
    // By now the last worker's end has woken the loop, and it sleeps again.
    os::sleep_for(5ms);
    const os::Instant began = os::now();
    EXPECT_EQ(ask(knock), counted(1));
    waits.push_back(os::now() - began);
  }
  // A loop that was not woken would find a stream only at its next 100 ms look. The shortest of
  // the 20 waits is taken, so that a few slow rounds do not fail the test.
  EXPECT_LT(std::ranges::min(waits), 50ms);
  // The first question and the 20 of the loop make 21. It is waited for, as a stream is retired
  // only after its server has returned, and the reply can be read before that.
  EXPECT_TRUE(wait_until([&] { return node->streams().stream_counts().held == 21; }));
  // One after another, the streams are served by one waiting worker on its one connection; the
  // test's own client reads the replies.
  EXPECT_EQ(subscribed_conns(GetCapturedStderr()).size(), 2);
}

// A stream that the peer has ended after its first line is handed to its server whole: only the
// reader of the reply subscribes, to its own end.
TEST_F(DispatcherTest, TakesAStreamThatEndedAfterItsFirstLineWithoutSubscribingToIt) {
  families.on(StreamFamily::knock, count_records);
  start();
  // Anything after the first line makes the worker subscribe beside the reader of the reply, hence
  // 2 subscribers. An unfinished tail is enough for that, though it adds no record.
  const struct {
    std::string bytes;
    int records;
    std::size_t subscribers;
  } cases[] = {
      {std::string(knock), 1, 1},
      {fmt::format("{}{{}}\n", knock), 2, 2},
      {fmt::format("{}unfinished", knock), 1, 2},
  };
  for (const auto& [bytes, records, subscribers] : cases) {
    CaptureStderr();
    const auto id = open(bytes);
    EXPECT_EQ(read_to_end(client, id), counted(records)) << bytes;
    const std::string log = GetCapturedStderr();
    constexpr std::string_view attached = "event=stream-sub-attach ";
    std::size_t seen = 0;
    for (std::size_t at = log.find(attached); at != std::string::npos;
         at = log.find(attached, at + 1)) {
      ++seen;
    }
    EXPECT_EQ(seen, subscribers) << bytes;
  }
}

TEST_F(DispatcherTest, ReadsTheFirstLineItselfFromAnOlderBroker) {
  const ScopedEnv older("KIV_TEST_STREAM_OPENER_UNSUPPORTED", "");
  families.on(StreamFamily::knock, count_records);
  start();
  // The first line that the dispatcher had to read for itself must still reach the server among
  // the records, or this would be 1.
  EXPECT_EQ(ask(fmt::format("{}{{}}\n", knock)), counted(2));
}

TEST_F(DispatcherTest, TriesAgainAfterAFailure) {
  const ScopedEnv valve("KIV_DISPATCH_INJECT_TRANSIENT_ONCE", "1");
  families.on(StreamFamily::knock, count_records);
  CaptureStderr();
  start();
  // Only one worker start fails, so the answer comes from the second attempt, which is due 500 ms
  // after the first was settled.
  EXPECT_EQ(ask(knock), counted(1));
  EXPECT_THAT(GetCapturedStderr(),
              HasSubstr("DISPATCH:1:Failed(\"injected transient worker-start failure"));
}

TEST_F(DispatcherTest, EndsAndRemovesWhatItCannotServeAndLogsItOnOneLine) {
  std::atomic<int> attempts = 0;
  families.on(StreamFamily::wan_msg, [&](InboundStream&) -> Result<std::string> {
    if (++attempts == 2) throw std::runtime_error("a bug");
    return fail("it broke");
  });
  CaptureStderr();
  start();
  // In the raw string `\n` is a JSON escape, so the endpoint holds a real line feed once parsed.
  // The other openers reach no server: not JSON, no family's sign, a family without a server, and
  // a line that never ends.
  const std::string openers[] = {R"({"target":"bob\nFORGED: yes","op_id":1})"
                                 "\n",
                                 "not json\n", "{}\n", std::string(knock), "no line feed"};
  std::vector<nethost::StreamId> streams;
  for (const auto& opener : openers) streams.push_back(open(opener, false));
  for (const auto stream : streams) EXPECT_EQ(read_to_end(client, stream), "");
  const std::string log = GetCapturedStderr();

  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(node->streams().stream_counts().held, streams.size());
  // Attempts are logged from 0, so `attempt=2` is the third, after the one that threw. The regex
  // wants the endpoint's line feed as a backslash and an `n`.
  EXPECT_THAT(log, ContainsRegex(R"(DISPATCH_EV: gen=[0-9]+ stream=1 family=WanMsg attempt=2 )"
                                 R"(conn=1 event=worker-outcome detail=Failed\("it broke"\) )"
                                 R"(elapsed_ms=[0-9]+ endpoint=bob\\nFORGED)"));
  EXPECT_THAT(log, Not(HasSubstr("\nFORGED")));
  EXPECT_THAT(log, HasSubstr("stream 9: opener not pinned yet"));
}

TEST_F(DispatcherTest, FindsTheSessionOfAnAttachmentAndTakesAnyNumberOfThem) {
  auto owner = node.broker.connect();
  const auto bob = owner.spawn(broker::testing::shell("cat", "bob"));
  const auto unlabeled = owner.spawn(broker::testing::shell("cat"));
  families.on(StreamFamily::attach, route_attach(greet));
  families.on(StreamFamily::knock, count_records);
  start();
  const auto attach = [&](std::uint64_t session, std::string_view endpoint) {
    return ask(peer::encode_line<peer::AttachRecord>(peer::AttachRecord::Request{
                   .session_id = session, .endpoint_id = std::string(endpoint)}),
               false);
  };

  const std::string found = fmt::format("bob {}", bob);
  // A named endpoint decides, even against the id of another session, and fails if no session
  // bears the name. Without a name the session's own label is taken, so an unlabeled session
  // cannot be reached by its id alone.
  EXPECT_EQ(attach(unlabeled, "bob"), found);
  EXPECT_EQ(attach(bob, "ann"), "");
  EXPECT_EQ(attach(unlabeled, ""), "");
  // Each of these servers stays until its peer leaves, so 21 are running when the knock is asked:
  // attachments must leave room for other workers.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(attach(bob, ""), found);
  EXPECT_EQ(ask(knock), counted(1));

  // Replacing the client drops the connection that the streams were opened on, which ends them and
  // lets the waiting servers return.
  client = node.connect();
  EXPECT_TRUE(wait_until([&] { return node->streams().stream_counts().held == 0; }));
}

TEST(Dispatcher, ConnectsAgainWhenItLosesTheBroker) {
  ipc::testing::FakeBroker broker;
  const Running running(broker.socket_name(), {});
  for (int round = 0; round < 2; ++round) {
    broker.accept();
    // The loop connects first for its listings and then for the watch. The first connection is
    // moved out here, as the fake broker speaks on the second after the next accept.
    ipc::FrameStream lister = std::move(broker.client());
    broker.accept();
    // A refused watch does not keep the loop from listing. `lister` is dropped as the round ends,
    // and the second round passes only if the loop connects anew.
    broker.send(ipc::ErrorEvent{"no watch here"});
    EXPECT_TRUE(must(lister.read_frame(os::testing::patience)).is<ipc::NetStreamsReq>());
  }
}

// The news of a stream brings the listing, and the loop serves from it when it is the newest that
// it has seen: the lister is not asked for another.
TEST(Dispatcher, ServesAStreamFromTheListingThatItsNewsBrought) {
  ipc::testing::FakeBroker broker;
  FamilyTable families;
  families.on(StreamFamily::knock, count_records);
  const Running running(broker.socket_name(), std::move(families));
  broker.accept();
  ipc::FrameStream lister = std::move(broker.client());
  broker.accept();
  EXPECT_TRUE(broker.receive().is<ipc::NetStreamsWatchReq>());
  EXPECT_TRUE(broker.receive().is<ipc::NetStreamsReq>());
  broker.send(ipc::NetStreamsReply{.number = 1});
  EXPECT_TRUE(must(lister.read_frame(os::testing::patience)).is<ipc::NetStreamsReq>());
  // Numbers order the listings: after 3, news numbered 2 is stale and makes the loop ask again,
  // while 5 after 4 is the newest and is served at once.
  must(lister.write_frame(ipc::NetStreamsReply{.number = 3}, os::testing::patience));

  const NodeId peer = must(NodeId::parse(std::string(64, 'a')));
  // It comes whole, so its server reads nothing from the broker. `next_seq` is above 0, since a
  // stream without data is not taken up.
  const ipc::NetStreamInfo whole{.stream_id = 5,
                                 .conn_id = 1,
                                 .remote_id_hex = peer.str(),
                                 .next_seq = 1,
                                 .finished = true,
                                 .whole = std::string(knock)};
  // Older than the listing that the loop was given last, as news can be when its writer lags: the
  // stream may have been served and retired since, so the loop asks again.
  broker.send(ipc::NetStreamsChanged{std::vector{whole}, 2});
  EXPECT_TRUE(must(lister.read_frame(os::testing::patience)).is<ipc::NetStreamsReq>());
  must(lister.write_frame(ipc::NetStreamsReply{.number = 4}, os::testing::patience));

  ipc::NetStreamInfo newer = whole;
  newer.stream_id = 6;
  broker.send(ipc::NetStreamsChanged{std::vector{newer}, 5});
  ipc::FrameStream worker = broker.accept_another();
  // The worker's first request is already the answer, so no subscription came before it.
  auto reply = must(must(worker.read_frame(os::testing::patience)).take<ipc::NetStreamSendReq>());
  EXPECT_EQ(reply.stream_id, 6);
  EXPECT_EQ(reply.data, fmt::format("1 from {}", peer.short_form()));
  EXPECT_TRUE(reply.finish);
}

TEST_F(DispatcherTest, AReaderGivesUpOnASilentPeer) {
  // `start` is not called, so nothing answers this stream, and only the reader's own bounds can
  // end the wait.
  const auto id = open("", false);
  const auto read = [&](const ipc::StreamReadOptions& options) {
    return ipc::StreamReader(client, id, options).next().error();
  };
  EXPECT_EQ(read({.quiet_bound = 10ms}).kind, ErrorKind::timed_out);
  EXPECT_EQ(read({.deadline = 10ms}).kind, ErrorKind::timed_out);
  EXPECT_THAT(read({.quiet_bound = 10ms, .blames_peer = true}).text, HasSubstr("no progress"));
  EXPECT_EQ(ipc::StreamReader(client, 99).next().error().text, "no such stream 99");
}

}  // namespace
}  // namespace kiv::dispatch
