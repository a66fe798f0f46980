// The lines that nodes exchange, byte for byte. Nodes of other releases rely on them.
#include <gmock/gmock.h>

#include "base/text/split.h"
#include "core/peer/attach.h"
#include "core/peer/digest_pull.h"
#include "core/peer/fork.h"
#include "core/peer/knock.h"
#include "core/peer/ndjson.h"
#include "core/peer/presence_probe.h"
#include "core/peer/redeem.h"
#include "core/peer/registry_feed.h"
#include "core/peer/rest.h"
#include "core/peer/seal_feed.h"
#include "core/peer/serve_probe.h"
#include "core/peer/shell_link.h"
#include "core/peer/sync.h"
#include "core/peer/testing/rows.h"
#include "core/peer/update.h"
#include "core/peer/wan_message.h"
#include "core/peer/web.h"

namespace kiv::peer {
namespace {

using testing::node_id;
using testing::row;

using Attach = AttachRecord;
using Digest = DigestPullRecord;
using Feed = RegistryFeedRecord;
using Probe = ServeProbeRecord;
using Rest = RestRecord;
using Seals = SealWireRecord;
using Shell = ShellLinkRecord;
using Sync = SyncRecord;
using Upd = UpdRecord;
using Web = WebRecord;

// The tables write ' for a quotation mark and KEY for a node's key.
std::string line_of(std::string_view text) {
  // Neither replacement disturbs the other, since a key holds no quotation mark. A table's text
  // therefore can't contain a literal apostrophe, or KEY in another sense. The newline is part of
  // what encode_line must yield.
  return text::replace_all(text::replace_all(text, "'", "\""), "KEY", node_id('a')) + "\n";
}

// What comes of reading a line and writing it again: nothing, when it is refused.
template <class Record>
std::string reread(std::string_view text) {
  std::string out;
  // The decoder is new for each call, so nothing is carried over from an earlier text. A refused
  // line gives no record, the loop body doesn't run, and `out` stays empty.
  for (const Record& record : NdjsonDecoder<Record>().push(line_of(text))) {
    out += encode_line(record);
  }
  return out;
}

// Checks both directions, because either alone could pass with a fault in the other: the first
// line tests the writer, the second that the reader accepts the text and loses nothing of it.
// Kinds of a tagged record need the template argument spelled out, as in
// exact<Sync>(Sync::Done{"s"}), for the wrapper can't be deduced from one kind.
template <class Record>
void exact(const Record& record, std::string_view text) {
  EXPECT_EQ(encode_line(record), line_of(text));
  EXPECT_EQ(reread<Record>(text), line_of(text));
}

// For lines that are accepted but written differently: `given` goes in, `text` is the form that
// comes out. The failure message adds `given`, which the compared strings don't show.
template <class Record>
void reads_as(std::string_view given, std::string_view text) {
  EXPECT_EQ(reread<Record>(given), line_of(text)) << given;
}

// Each must be JSON, so that none is refused for a slip of the pen.
template <class Record>
void refused(std::initializer_list<std::string_view> texts) {
  for (const std::string_view text : texts) {
    // A repeated member passes this check too, so where such a line is refused below, it is the
    // record's shape that refuses it and not the parser.
    EXPECT_TRUE(json::parse(line_of(text))) << text;
    EXPECT_EQ(reread<Record>(text), "") << text;
  }
}

// clang-format off

TEST(Wire, ExactLinesOfAnAttachment) {
  // `from_seq` and `intent` are written at their defaults, while the members that were never set
  // are left out.
  exact<Attach>(Attach::Request{.session_id = 7},
      "{'kind':'request','session_id':7,'from_seq':0,'intent':'control'}");
  exact<Attach>(Attach::Request{1, 2, AttachIntent::take, "bob", 3, "123", true, {{"0.1.0", "os"}}},
      "{'kind':'request','session_id':1,'from_seq':2,'intent':'take','endpoint_id':'bob','gen':3,"
      "'code':'123','seal_ceremony':true,'client':{'version':'0.1.0','platform':'os'}}");
  // The largest 64-bit value must keep all its digits. A detour through a double would turn
  // 18446744073709551615 into 18446744073709551616.
  exact<Attach>(Attach::Output{UINT64_MAX, ""},
      "{'kind':'output','seq':18446744073709551615,'data_b64':''}");
  // The text of `data_b64` is carried as it is, without a check that it decodes. A record that was
  // read is no proof of valid base64.
  exact<Attach>(Attach::Input{"not base64", 4},
      "{'kind':'input','data_b64':'not base64','op_id':4}");
  // 65535 is the largest value that fits; 65536 is among the refused lines.
  exact<Attach>(Attach::Resize{24, 65535}, "{'kind':'resize','rows':24,'cols':65535}");
  exact<Attach>(Attach::Size{24, 80}, "{'kind':'size','rows':24,'cols':80}");
  // An exit without a code is written as an explicit null, unlike other empty members, which are
  // left out. A code of 0 stays distinct from it.
  exact<Attach>(Attach::Exit{}, "{'kind':'exit','code':null}");
  exact<Attach>(Attach::Exit{0}, "{'kind':'exit','code':0}");
  exact<Attach>(Attach::Notice{"\"\\\t\r\n\x01\x7f/é"},
      "{'kind':'notice','text':'\\\"\\\\\\t\\r\\n\\u0001\x7f/é'}");
  exact<Attach>(Attach::Displaced{"desk"}, "{'kind':'displaced','by':'desk'}");
  exact<Attach>(Attach::Controlled{"desk"}, "{'kind':'controlled','by':'desk'}");
  exact<Attach>(Attach::ClientPolicy{}, "{'kind':'client_policy','policies':[]}");
  exact<Attach>(Attach::ClientPolicy{{{"1.0.0", {}, {AttachIntent::viewer}, "why"}}},
      "{'kind':'client_policy','policies':["
      "{'minimum_version':'1.0.0','platforms':[],'roles':['viewer'],'reason':'why'}]}");

  exact<Attach>(Attach::InputPaths{{"r", "s", {"/a"}, 9}},
      "{'kind':'input_paths','request':"
      "{'receipt_id':'r','session':'s','paths':['/a'],'received_at_ms':9}}");
  using Outcome = InputPathOutcome;
  // The word `outcome` occurs on two levels: the outer member holds an object, which is itself
  // told apart by an inner `outcome`. A bare string in its place is refused below.
  exact<Attach>(Attach::InputPathsReply{{"r", {{"/a", Outcome::Registered{"u", 9}},
                                               {"/b", Outcome::Missing{}},
                                               {"/c", Outcome::Declined{"no"}},
                                               {"/d", Outcome::Unanswered{"late"}}}}},
      "{'kind':'input_paths_reply','reply':{'receipt_id':'r','results':["
      "{'path':'/a','outcome':{'outcome':'registered','url':'u','expires_at_ms':9}},"
      "{'path':'/b','outcome':{'outcome':'missing'}},"
      "{'path':'/c','outcome':{'outcome':'declined','reason':'no'}},"
      "{'path':'/d','outcome':{'outcome':'unanswered','reason':'late'}}]}}");

  // Unset members are left out here, `offer_enroll` among them. The next case sets them all, which
  // pins their names and order.
  exact<Attach>(SealCeremony{1, "aGk=", "home"},
      "{'kind':'seal_ceremony','ceremony_id':1,'content_b64':'aGk=','subnet':'home'}");
  exact<Attach>(SealCeremony{1, "aGk=", "home", "bob", "eA==", "1a2b3c4d", true},
      "{'kind':'seal_ceremony','ceremony_id':1,'content_b64':'aGk=','subnet':'home','destination':"
      "'bob','payload_to_sign_b64':'eA==','fido2_node':'1a2b3c4d','offer_enroll':true}");
  exact<Attach>(SealCeremonyCode{1}, "{'kind':'seal_ceremony_code','ceremony_id':1}");
  exact<Attach>(SealCeremonyCode{1, "123", "ab", "cd", "rsa"},
      "{'kind':'seal_ceremony_code','ceremony_id':1,'code':'123','signature_hex':'ab',"
      "'enroll_pubkey_hex':'cd','enroll_backend_kind':'rsa'}");
  exact<Attach>(SealCeremonyResult{1, ceremony_outcome::admitted, "ok"},
      "{'kind':'seal_ceremony_result','ceremony_id':1,'outcome':'admitted','detail':'ok'}");
}

// Most of these records are plain structs, so the type is deduced from the argument. Those with
// several kinds name it.
TEST(Wire, ExactLinesOfRequestsAndReplies) {
  exact(WanMessage{"bob", "amy", "hi", "op"},
      "{'target':'bob','from':'amy','body':'hi','op_id':'op'}");
  // Reading a message doesn't check its names: "../x" and an empty sender pass. The ids in a
  // feed's lines are checked, as the refused lines show.
  exact(WanMessage{"../x", "", "hi", "op", "amy", "user"},
      "{'target':'../x','from':'','body':'hi','op_id':'op','sender_proven':'amy',"
      "'sender_origin':'user'}");
  exact(WanReply{"newer"}, "{'outcome':'newer'}");

  // With designated initializers `kind` keeps its default, "fork".
  exact(ForkRecord{.op_id = "op", .source = "bob", .new_id = "rob", .subnet = "home"},
      "{'kind':'fork','op_id':'op','source':'bob','new_id':'rob','subnet':'home'}");
  // Here `kind` is an ordinary string member: another word is read and kept, and whoever handles
  // the record has to look at it. Leaving it out is refused.
  exact(ForkRecord{"any", "op", "bob", "rob", "home", "n"},
      "{'kind':'any','op_id':'op','source':'bob','new_id':'rob','subnet':'home',"
      "'requester_node_claimed':'n'}");
  // An unset `detail` is left out here, whereas the replies of Rest and Shell write theirs even
  // when it is empty.
  exact(ForkReply{fork_outcome::forked}, "{'outcome':'forked'}");
  exact(ForkReply{fork_outcome::taken, "why"}, "{'outcome':'taken','detail':'why'}");

  exact(PresenceRecord{.id = "p", .asker = "amy", .target = "bob"},
      "{'kind':'presence','id':'p','asker':'amy','target':'bob'}");
  exact(PresenceRecord{"any", "p", "amy", "n", "bob"},
      "{'kind':'any','id':'p','asker':'amy','asker_node_claimed':'n','target':'bob'}");
  exact(PresenceReply{Presence::listening}, "{'presence':'listening'}");
  exact(PresenceReply{Presence::busy}, "{'presence':'busy'}");
  exact(PresenceReply{Presence::offline}, "{'presence':'offline'}");

  // The empty `surfaces` and the false `as_user` are left out. That differs from Sync, where empty
  // lists are written.
  exact(KnockRecord{.id = "k", .knocker = "amy", .target = "bob", .mutual = true},
      "{'kind':'knock','id':'k','knocker':'amy','target':'bob','mutual':true}");
  // A surface with an unknown name is kept, so a list from a newer node survives reading and
  // writing.
  exact(KnockRecord{"any", "k", "amy", "n", "bob", {"MSG", "NEWER"}, true, true},
      "{'kind':'any','id':'k','knocker':'amy','knocker_node_claimed':'n','target':'bob',"
      "'surfaces':['MSG','NEWER'],'mutual':true,'as_user':true}");
  exact(KnockReply{knock_outcome::rate_limited}, "{'outcome':'rate_limited'}");
  // This `kind` is spelled with a hyphen, while the tags of the attachment use underscores.
  exact(AnswerRecord{.id = "k", .answerer = "bob", .outcome = answer_outcome::approved},
      "{'kind':'knock-answer','id':'k','answerer':'bob','outcome':'approved'}");
  exact(AnswerRecord{"any", "k", "bob", "n", "maybe"},
      "{'kind':'any','id':'k','answerer':'bob','answerer_node_claimed':'n','outcome':'maybe'}");
  exact(AnswerReply{answer_reply_outcome::applied}, "{'outcome':'applied'}");

  // A blank redeemer is no error at this level.
  exact(RedeemRecord{.id = "r", .code = "ab", .redeemer = " "},
      "{'kind':'redeem','id':'r','code':'ab','redeemer':' '}");
  exact(RedeemRecord{"any", "r", "ab", "amy", "n", true},
      "{'kind':'any','id':'r','code':'ab','redeemer':'amy','redeemer_node_claimed':'n',"
      "'as_user':true}");
  exact(RedeemReply{redeem_outcome::refused}, "{'outcome':'refused'}");
  exact(RedeemReply{redeem_outcome::redeemed, "bob", {"MSG"}, true, true, true},
      "{'outcome':'redeemed','target':'bob','granted':['MSG'],'admit_node':true,"
      "'reverse_opened':true,'reverse_requested':true}");

  exact<Rest>(Rest::Request{"bob", "sleep", "op"},
      "{'kind':'request','endpoint':'bob','event':'sleep','op_id':'op'}");
  exact<Rest>(Rest::Reply{rest_outcome::no_edge},
      "{'kind':'reply','outcome':'no_edge','detail':''}");
  exact<Probe>(Probe::Request{"home"}, "{'kind':'request','serve_probe':'home'}");
  // A false `serving` is written, so the reply always states its answer; a reply without it isn't
  // the form sent.
  exact<Probe>(Probe::Reply{}, "{'kind':'reply','serving':false}");
  exact<Digest>(Digest::Request{.endpoint = "bob", .op_id = "op"},
      "{'kind':'request','endpoint':'bob','digest_pull':true,'op_id':'op'}");
  // A window of 0 is a value of its own and is written; the case above leaves the member out
  // because it is unset.
  exact<Digest>(Digest::Request{"bob", false, 0, "op"},
      "{'kind':'request','endpoint':'bob','digest_pull':false,'window_turns':0,'op_id':'op'}");
  exact<Digest>(Digest::Reply{digest_outcome::no_digest},
      "{'kind':'reply','outcome':'no_digest','payload':''}");
  exact<Shell>(Shell::Request{"bob", "sh", "relink", {}, "op"},
      "{'kind':'request','owner':'bob','shell_ref':'sh','action':'relink','args':[],'op_id':'op'}");
  exact<Shell>(Shell::Reply{shell_link_outcome::no_shell, "no shell"},
      "{'kind':'reply','outcome':'no_shell','detail':'no shell'}");
}

TEST(Wire, ExactLinesOfFeedsAndTransfers) {
  // A feed's line has no `kind`. A row is known by its members, and its `status` is capitalised,
  // unlike the words for presence. `bound` is written though it is true by default.
  exact<Feed>(RegistryUpdate{"home"_subnet, "bob"_id, row('a')},
      "{'subnet':'home','endpoint_id':'bob','instance':"
      "{'node':'KEY','status':'Active','epoch':1,'bound':true}}");
  // Sets the members that the row above leaves at their defaults. The initializers are positional,
  // so a field inserted in the middle of Instance shifts those after it.
  const Instance full{node_id('a'), Status::suspended, 1, "gpu", 0, {"sh"}, "desk", "m",
                      protocol::EndpointType::Kind::live_agent, false, "n", true, "ad", {"p"}, true};
  exact<Feed>(RegistryUpdate{"home"_subnet, "cli@host"_perch, full},
      "{'subnet':'home','endpoint_id':'cli@host','instance':{'node':'KEY','status':'Suspended',"
      "'epoch':1,'resources':'gpu','last_active_ms':0,'shell_adapters':['sh'],'node_label':'desk',"
      "'machine_id':'m','endpoint_type':'live_agent','bound':false,'controller_node':'n',"
      "'harness_only':true,'adapter':'ad','recent_projects':['p'],'controlled':true}}");
  exact<Feed>(NodeLabelUpdate{"home"_subnet, node_id('a'), "desk", 2},
      "{'subnet':'home','node':'KEY','label':'desk','epoch':2}");

  // The seal's own members are nested under `record`, next to the tag, so their names can't
  // collide with `kind`.
  exact<Seals>(Seals::Seal{{"t", "h", "home:bob@1a2b3c4d", 9, "totp"}},
      "{'kind':'seal','record':{'token':'t','content_hash':'h','minter':'home:bob@1a2b3c4d',"
      "'minted_at':9,'ceremony_kind':'totp'}}");
  exact<Seals>(Seals::SealEnrollment{{"ab", "1a2b3c4d", "home", 9, "rsa"}},
      "{'kind':'seal_enrollment','record':{'pubkey_hex':'ab','node':'1a2b3c4d','subnet':'home',"
      "'enrolled_at':9,'backend_kind':'rsa'}}");

  exact<Sync>(Sync::Request{"s"}, "{'kind':'request','sync_id':'s','refs':[],'have_tips':{}}");
  // `refs` keeps the order given, b before a, but `have_tips` is a std::map and comes out sorted
  // by key, a before b.
  exact<Sync>(Sync::Request{"s", {"b", "a"}, {{"b", "1"}, {"a", "2"}}},
      "{'kind':'request','sync_id':'s','refs':['b','a'],'have_tips':{'a':'2','b':'1'}}");
  exact<Sync>(Sync::Deny{"s", {"a"}, "no"},
      "{'kind':'deny','sync_id':'s','refs':['a'],'message':'no'}");
  exact<Sync>(Sync::Chunk{"s", 0, "?"}, "{'kind':'chunk','sync_id':'s','offset':0,'data_b64':'?'}");
  exact<Sync>(Sync::Done{"s"}, "{'kind':'done','sync_id':'s','total':0,'refs':[]}");
  exact<Sync>(Sync::Err{"s", "no"}, "{'kind':'err','sync_id':'s','message':'no'}");

  exact<Upd>(Upd::Query{"u", 0, "beta"},
      "{'kind':'query','upd_id':'u','current_version':0,'channel':'beta'}");
  // The metadata travels as a string, not as nested JSON, since the signature covers the exact
  // text. Even "{", which isn't JSON by itself, must arrive unchanged.
  exact<Upd>(Upd::Offer{"u", "{", "ab"},
      "{'kind':'offer','upd_id':'u','metadata_json':'{','signature_hex':'ab'}");
  exact<Upd>(Upd::UpToDate{"u"}, "{'kind':'up_to_date','upd_id':'u'}");
  exact<Upd>(Upd::Fetch{"u"}, "{'kind':'fetch','upd_id':'u'}");
  exact<Upd>(Upd::FetchArtifact{"u", "p"}, "{'kind':'fetch_artifact','upd_id':'u','platform':'p'}");
  exact<Upd>(Upd::StatusQuery{"u"}, "{'kind':'status_query','upd_id':'u'}");
  exact<Upd>(Upd::Status{"u"}, "{'kind':'status','upd_id':'u'}");
  // The versions are numbers on the wire, staged before applied.
  exact<Upd>(Upd::Status{"u", "beta", 2, 1, "staged"},
      "{'kind':'status','upd_id':'u','channel':'beta','staged_version':2,'applied_version':1,"
      "'last_outcome':'staged'}");
  exact<Upd>(Upd::Chunk{"u", 0, "?"}, "{'kind':'chunk','upd_id':'u','offset':0,'data_b64':'?'}");
  exact<Upd>(Upd::Done{"u"}, "{'kind':'done','upd_id':'u','total':0}");
  exact<Upd>(Upd::Err{"u", "no"}, "{'kind':'err','upd_id':'u','message':'no'}");

  exact<Web>(Web::Web{"x", "q", true, "bytes=0-"},
      "{'kind':'web','path':'x','query':'q','head':true,'range':'bytes=0-'}");
  exact<Web>(Web::ServeFor{"/x", "bob", 5, "m"},
      "{'kind':'serve_for','path':'/x','audience':'bob','ttl_ms':5,'origin':'m'}");
  exact<Web>(Web::ServeForReply{"u", "x"},
      "{'kind':'serve_for_reply','url':'u','served_name':'x'}");
  // Headers are a list of pairs and not an object, which keeps their order and lets a name occur
  // twice, as Set-Cookie may.
  exact<Web>(Web::WebReply{200, {{"b", "1"}, {"a", "2"}}},
      "{'kind':'web_reply','status':200,'headers':[['b','1'],['a','2']]}");
  exact<Web>(Web::WebChunk{"?"}, "{'kind':'web_chunk','data_b64':'?'}");
  exact<Web>(Web::WebDone{}, "{'kind':'web_done'}");
  exact<Web>(Web::WebErr{"no", true}, "{'kind':'web_err','message':'no','refused':true}");
}

// These pin what the reader tolerates: members in another order, members it doesn't know, null or
// nothing for an optional one. Unknown members are dropped when the record is written again.
TEST(Wire, LinesThatOtherWritersMaySend) {
  // The tag comes last here, so the reader can't rely on seeing `kind` before the other members.
  // The null `code` counts as absent, and the missing `intent` becomes control.
  reads_as<Attach>("{'from_seq':0,'code':null,'newer':[{}],'session_id':7,'kind':'request'}",
                   "{'kind':'request','session_id':7,'from_seq':0,'intent':'control'}");
  reads_as<Attach>("{'kind':'exit'}", "{'kind':'exit','code':null}");
  reads_as<ForkReply>("{'detail':null,'outcome':'forked','v':2}", "{'outcome':'forked'}");
  reads_as<KnockRecord>("{'kind':'knock','id':'k','knocker':'a','target':'b','mutual':false}",
                        "{'kind':'knock','id':'k','knocker':'a','target':'b'}");
  // The words for presence are case-sensitive. One that isn't known becomes unknown instead of
  // failing the line, so the asker still gets a reply.
  reads_as<PresenceReply>("{'presence':'Busy'}", "{'presence':'unknown'}");
  // When a key of a map is repeated, the last value wins. A repeated member of a record is refused
  // instead.
  reads_as<Sync>("{'kind':'request','sync_id':'s','refs':[],'have_tips':{'a':'1','a':'2'}}",
                 "{'kind':'request','sync_id':'s','refs':[],'have_tips':{'a':'2'}}");
  reads_as<Web>("{'kind':'web','path':'x','query':null}", "{'kind':'web','path':'x','head':false}");
  reads_as<Web>("{'kind':'web_done','more':1}", "{'kind':'web_done'}");
  reads_as<Web>("{'kind':'web_err','message':''}",
                "{'kind':'web_err','message':'','refused':false}");
  reads_as<Web>("{'kind':'serve_for','path':'/x','audience':'b','ttl_ms':5,'origin':null}",
                "{'kind':'serve_for','path':'/x','audience':'b','ttl_ms':5}");

  // A feed's line is a row if it can be, and otherwise a label.
  const std::string both = "{'subnet':'s','node':'KEY','label':'l','epoch':2,'endpoint_id':'bob',"
                           "'instance':{'node':'KEY','epoch':1,'status':";
  // As a row, the line loses `label` and its outer `epoch` of 2; the epoch that stays is the
  // instance's own, 1.
  reads_as<Feed>(both + "'Dormant'}}", "{'subnet':'s','endpoint_id':'bob','instance':"
                                       "{'node':'KEY','status':'Dormant','epoch':1,'bound':true}}");
  // In lower case the status is no known word, so the row can't be read. The same line still has
  // all that a label needs and is read as one, with epoch 2.
  reads_as<Feed>(both + "'dormant'}}", "{'subnet':'s','node':'KEY','label':'l','epoch':2}");
}

// Readers are strict about types, ranges, required members and the case of fixed words, and a
// refused line yields no record at all, not a partial one.
TEST(Wire, RefusedLines) {
  // Some of these sit right at a limit: 65536 is one more than 16 bits hold, and 2147483648 one
  // more than a signed 32-bit code. 1.0 is no integer here, although its value is whole. An array
  // in place of an object is refused too, even with the values in order.
  refused<Attach>({
      "{'text':'x'}",
      "{'kind':'Notice','text':'x'}",
      "{'kind':'notice','kind':'notice','text':'x'}",
      "['notice','x']",
      "{'kind':'request','session_id':1}",
      "{'kind':'request','session_id':1,'from_seq':0,'intent':'Control'}",
      "{'kind':'request','session_id':1,'from_seq':0,'client':['0.1.0','os']}",
      "{'kind':'request','session_id':1,'from_seq':0,'intent':{'take':null}}",
      "{'kind':'output','seq':-1,'data_b64':''}",
      "{'kind':'input','data_b64':'','op_id':1.0}",
      "{'kind':'resize','rows':65536,'cols':80}",
      "{'kind':'exit','code':2147483648}",
      "{'kind':'client_policy'}",
      "{'kind':'input_paths','request':{'receipt_id':'r','session':'s','received_at_ms':9}}",
      "{'kind':'input_paths_reply','reply':{'receipt_id':'r','results':"
      "[{'path':'/a','outcome':'missing'}]}}",
      "{'kind':'seal_ceremony','ceremony_id':1,'content_b64':'','subnet':'s','offer_enroll':null}",
      "{'kind':'seal_ceremony_code','ceremony_id':'7'}",
      "{'kind':'seal_ceremony_result','ceremony_id':1,'outcome':'admitted'}"});
  refused<WanMessage>({
      "{'target':'b','from':'a','body':'hi'}",
      "{'target':'b','from':'a','body':null,'op_id':'op'}",
      "['b','a','hi','op']"});
  // The repeated `outcome` is refused although both values agree.
  refused<WanReply>({"{}", "{'outcome':'spooled','outcome':'spooled'}"});
  refused<ForkRecord>({"{'op_id':'op','source':'b','new_id':'r','subnet':'s'}"});
  refused<ForkReply>({"{'outcome':'failed','detail':7}"});
  refused<PresenceRecord>({"{'kind':'presence','id':'p','target':'b'}"});
  // An unknown word is tolerated, but the value must be a string: null or an object is refused.
  refused<PresenceReply>({"{}", "{'presence':null}", "{'presence':{'busy':null}}"});
  refused<KnockRecord>({
      "{'kind':'knock','id':'k','knocker':'a','target':'b','target':'c'}",
      "{'kind':'knock','id':'k','knocker':'a','target':'b','surfaces':null}"});
  refused<KnockReply>({"'queued'"});
  refused<AnswerRecord>({"{'kind':'knock-answer','id':'k','answerer':'b'}"});
  refused<AnswerReply>({"{'outcome':true}"});
  refused<RedeemRecord>({"{'kind':'redeem','id':'r','code':'c','redeemer':'a','as_user':null}"});
  refused<RedeemReply>({"{'target':'b'}", "{'outcome':'redeemed','granted':'MSG'}"});
  // `detail` has to be present in a reply, which is why an empty one is written.
  refused<Rest>({
      "{'kind':'request','endpoint':'b','event':'wake'}",
      "{'kind':'reply','outcome':'edge'}"});
  refused<Probe>({"{'kind':'request'}", "{'kind':'reply','serving':'true'}"});
  refused<Digest>({
      "{'kind':'request','endpoint':'b','op_id':'op'}",
      "{'kind':'request','endpoint':'b','digest_pull':true,'window_turns':2.5,'op_id':'op'}",
      "{'kind':'reply','outcome':'ok'}"});
  refused<Shell>({
      "{'kind':'request','owner':'b','shell_ref':'s','action':'cmd','op_id':'op'}",
      "{'kind':'request','owner':'b','shell_ref':'s','action':'cmd','args':[1],'op_id':'op'}"});
  // A line is refused only when it fits neither form, so each case has to fail as a row and as a
  // label. 18446744073709551616 is one more than 64 bits hold.
  refused<Feed>({
      "{'subnet':'s','node':'KEY','label':'l'}",
      "{'subnet':'s','node':'KEY','label':'l','epoch':18446744073709551616}",
      "{'subnet':'s','endpoint_id':'b','instance':{'node':'KEY','status':'Active'}}",
      "{'subnet':'s','endpoint_id':'b','instance':"
      "{'node':'KEY','status':'Active','epoch':1,'shell_adapters':null}}",
      // Names that could lead out of a directory, and a node that is no key.
      "{'subnet':'../roster','node':'KEY','label':'l','epoch':1}",
      "{'subnet':'s','endpoint_id':'../b','instance':{'node':'KEY','status':'Active','epoch':1}}",
      "{'subnet':'s','node':'desk','label':'l','epoch':1}"});
  // The tag alone decides how `record` is read: an enrollment's members under `seal` are refused,
  // not recognised by their names.
  refused<Seals>({
      "{'kind':'seal_enrollment'}",
      "{'kind':'seal','record':"
      "{'pubkey_hex':'ab','node':'n','subnet':'s','enrolled_at':9,'backend_kind':'rsa'}}"});
  refused<Sync>({
      "{'kind':'error','sync_id':'s','message':'no'}",
      "{'kind':'request','sync_id':'s','refs':[]}",
      "{'kind':'chunk','sync_id':'s','offset':0}",
      "{'kind':'done','sync_id':'s','total':null,'refs':[]}"});
  refused<Upd>({
      "{'kind':'up-to-date','upd_id':'u'}",
      "{'kind':'query','upd_id':'u','current_version':1}",
      "{'kind':'status','upd_id':'u','staged_version':'7'}"});
  // `head` may be left out but not null. A header is exactly a pair, so three strings are refused,
  // as is an object of headers.
  refused<Web>({
      "{'kind':0,'path':'x'}",
      "{'kind':'web','path':'x','head':null}",
      "{'kind':'web_reply','status':65536,'headers':[]}",
      "{'kind':'web_reply','status':200,'headers':{'a':'1'}}",
      "{'kind':'web_reply','status':200,'headers':[['a','1','2']]}"});
}

// clang-format on

TEST(Wire, ARedemptionWithoutItsTargetIsNeitherGrantedNorRefused) {
  // A grant needs both the word and the target. The extra parentheses keep the macro from
  // splitting its argument at the comma inside the braces.
  EXPECT_TRUE((RedeemReply{"redeemed", "bob"}.is_grant()));
  EXPECT_FALSE((RedeemReply{"refused", "bob"}.is_grant()));
  // With "redeemed" and no target both tests are false. A caller that takes "no grant" for a
  // refusal would misread this third case.
  EXPECT_FALSE(RedeemReply{"redeemed"}.is_grant() || RedeemReply{"redeemed"}.is_refusal());
}

}  // namespace
}  // namespace kiv::peer
