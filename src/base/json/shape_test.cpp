/*
 * Reads JSON text into sample types and compares what is written back, or the error, with an
 * expected text. The sample types state their form through `shape_of` overloads, which the json
 * functions find in the types' own namespace. Tables of cases then go through `expect_rereads` and
 * `reread`, which repeats the trip by way of a json::Value. The expected texts pin exact messages,
 * field order and omissions, so a change of wording in a codec fails here just as a change of
 * behaviour does.
 */
#include "base/json/shape.h"

#include <map>
#include <set>

#include <gmock/gmock.h>

#include "base/json/word.h"
#include "base/os/path.h"
#include "base/os/testing/results.h"

namespace kiv {
namespace {

using os::testing::must;
using testing::HasSubstr;

enum class Mode { open, closed };

const json::Names<Mode>& shape_of(json::For<Mode>) {
  static const json::Names<Mode> names{{Mode::open, "open"}, {Mode::closed, "closed"}};
  return names;
}

enum class Verdict { good, unknown };

const json::Names<Verdict>& shape_of(json::For<Verdict>) {
  // Two names may stand for one value: both are read, and the first listed is written, so "ok"
  // comes back as "good". `otherwise` turns a name that is not listed into `unknown` instead of an
  // error.
  static const auto names =
      json::Names<Verdict>{
          {Verdict::good, "good"}, {Verdict::good, "ok"}, {Verdict::unknown, "unknown"}}
          .otherwise(Verdict::unknown);
  return names;
}

struct Label {
  std::string text;
  // Label is a key of std::map below, which needs the ordering; the defaulted operator also brings
  // equality.
  auto operator<=>(const Label&) const = default;
};

const json::Via<Label, std::string>& shape_of(json::For<Label>) {
  static const json::Via<Label, std::string> shape{[](const Label& label) { return label.text; },
                                                   [](std::string text) -> Result<Label> {
                                                     // A conversion from the underlying string may fail,
                                                     // and its message becomes the error of the whole
                                                     // read, for map keys too.
                                                     if (text.empty()) return fail("empty label");
                                                     return Label{std::move(text)};
                                                   }};
  return shape;
}

// The initialisers here are part of the JSON form: a missing "ack" reads as true, and a `mode` of
// closed is left out when written.
struct Contact {
  Label id;
  std::uint16_t port = 0;
  std::optional<std::string> note;
  std::optional<std::int32_t> pid;
  bool ack = true;
  Mode mode = Mode::closed;
  std::vector<Contact> friends;
};

const json::Shape<Contact>& shape_of(json::For<Contact>) {
  // The order of this list is both the order of writing and the meaning of positions when a record
  // is read from an array: ["a",1] sets `id` and `port`.
  static const json::Shape<Contact> shape{
      json::required("id", &Contact::id).alias("name"),
      json::required("port", &Contact::port),
      json::optional("note", &Contact::note),
      json::nullable("pid", &Contact::pid),
      json::defaulted("ack", &Contact::ack),
      json::omittable("mode", &Contact::mode),
      json::omittable("friends", &Contact::friends),
  };
  return shape;
}

struct Viewer {};
struct Busy {
  std::string by;
};
struct Unknown {};
using Role = std::variant<Viewer, Busy>;

const json::Tagged<Role>& shape_of(json::For<Role>) {
  static const json::Tagged<Role> shape{
      "role",
      {
          json::when<Viewer>("viewer").alias("guest"),
          json::when<Busy>("busy", {json::required("by", &Busy::by)}),
      }};
  return shape;
}

using Entry = std::variant<Viewer, Label, Unknown>;

const json::Keyed<Entry>& shape_of(json::For<Entry>) {
  // `or_any_other` makes Unknown take a key that is not listed. What stood under that key is
  // dropped, so it is written back as plain "Unknown".
  static const json::Keyed<Entry> shape{json::when<Viewer>("Viewer"), json::when<Label>("Label"),
                                        json::when<Unknown>("Unknown").or_any_other()};
  return shape;
}

// A type of its own, so that it can have its own `shape_of`. The alternatives are tried in this
// order, and Contact must precede the map, the fallback for objects that are no Contact.
struct Pid : std::variant<std::uint32_t, Contact, std::map<std::string, std::string>> {};

const json::Untagged<Pid>& shape_of(json::For<Pid>) {
  static const json::Untagged<Pid> shape{"Pid"};
  return shape;
}

struct Stamped {
  std::uint64_t session = 0;
};

// `session` is inherited, so &Reply::session is in fact a pointer to a member of Stamped, and the
// shape has to accept that. The inherited `by` is not listed in the shape; the "by" in the JSON
// belongs to the Busy inside `role`.
struct Reply : Busy, Stamped {
  Role role;
  json::Value payload;
  json::Object rest;
};

const json::Shape<Reply>& shape_of(json::For<Reply>) {
  static const json::Shape<Reply> shape{
      json::required("session", &Reply::session),
      json::flattened(&Reply::role),
      json::omittable("payload", &Reply::payload),
      json::flattened(&Reply::rest),
  };
  return shape;
}

struct Blob {
  std::string data;
  std::optional<ByteArray<2>> key;
};

const json::Shape<Blob>& shape_of(json::For<Blob>) {
  // The base64 and hex forms apply to these fields alone. `deny_unknown` makes a stray member an
  // error, and `object_only` refuses the array form that Contact accepts.
  static const auto shape = json::Shape<Blob>{json::omittable("data", &Blob::data, json::base64),
                                              json::optional("key", &Blob::key, json::hex)}
                                .deny_unknown()
                                .object_only();
  return shape;
}

// The text read as a T and written back, or the error without its position.
template <class T>
std::string reread(std::string_view text) {
  const Result<T> object = json::read<T>(text);
  // The position is cut off so that the tables need not state it. If there is none, `rfind` gives
  // npos and the text stays whole.
  if (!object) return object.error().text.substr(0, object.error().text.rfind(" at line "));
  std::string written = json::write(*object);
  // Writing through a tree, and reading back from one, must agree with the direct path through
  // text.
  EXPECT_EQ(json::write(json::to_value(*object)), written);
  EXPECT_EQ(json::write(must(json::from_value<T>(json::to_value(*object)))), written);
  return written;
}

struct Case {
  std::string_view text;
  std::string_view outcome;  // When empty, the text itself.
};

template <class T>
void expect_rereads(std::initializer_list<Case> cases) {
  for (const auto& [text, outcome] : cases) {
    EXPECT_EQ(reread<T>(text), outcome.empty() ? text : outcome) << text;
  }
}

TEST(Shape, FieldsFollowTheirPresenceRules) {
  // What is written when nothing but the required fields is given: `note`, `mode` and `friends`
  // are left out, while `pid` stands as null and `ack` as its default.
  constexpr std::string_view least = R"({"id":"a","port":1,"pid":null,"ack":true})";
  // An alias counts as the field itself, so "id" with "name" is a duplicate, reported under the
  // main name and before the missing `port`. An unknown member is ignored even when repeated. An
  // array may stop after the required fields, hence ["a",1] is enough and ["a"] is not, but it may
  // not exceed the seven fields.
  expect_rereads<Contact>({
      {R"({"port":1,"x":[],"x":2,"name":"a"})", least},
      {R"({"id":"a","port":1,"note":null,"mode":"closed","friends":[]})", least},
      {R"({"id":"a","port":1,"mode":{"closed":null}})", least},
      {R"(["a",1])", least},
      {R"({"id":"a","port":1,"note":"","pid":-1,"ack":false,"mode":"open"})"},
      {R"({"id":"a","port":1,"friends":[["b",2,"n"],["c",3]]})",
       R"({"id":"a","port":1,"pid":null,"ack":true,"friends":[)"
       R"({"id":"b","port":2,"note":"n","pid":null,"ack":true},)"
       R"({"id":"c","port":3,"pid":null,"ack":true}]})"},
      {"{}", "missing field `id`"},
      {R"({"id":"a","name":"b"})", "duplicate field `id`"},
      {R"({"id":""})", "empty label"},
      {R"({"ack":null})", "invalid type: null, expected a boolean"},
      {R"({"mode":"Open"})", "unknown variant `Open`, expected `open` or `closed`"},
      {R"(["a"])", "invalid length 1, expected struct Contact with 7 elements"},
      {R"(["a",1,null,null,true,"open",[],0])",
       "invalid length 8, expected fewer elements in array"},
      {"true", "invalid type: boolean `true`, expected struct Contact"},
  });
}

TEST(Shape, LastRepeatWinsOnRequest) {
  // The first `id` is a number, which a Label would refuse. The read succeeds, so an overridden
  // repeat is not even converted.
  const auto contact =
      json::read<Contact>(R"({"id":7,"port":1,"id":"b"})", json::Repeats::last_wins);
  EXPECT_EQ(must(contact).id.text, "b");
}

TEST(Shape, IntegersAreExactAndRangeChecked) {
  // The largest u64 must survive exactly, which a detour through double would not allow. A number
  // out of range is an invalid value, whereas 1.0 and "7" are of the wrong type, even though each
  // could be converted.
  expect_rereads<std::uint64_t>({
      {"18446744073709551615"},
      {"-1", "invalid value: integer `-1`, expected u64"},
      {"1.0", "invalid type: floating point `1.0`, expected u64"},
      {R"("7")", R"(invalid type: string "7", expected u64)"},
  });
  EXPECT_FALSE(json::read<std::uint64_t>("18446744073709551616"));
  expect_rereads<std::uint16_t>(
      {{"65535"}, {"65536", "invalid value: integer `65536`, expected u16"}});
  expect_rereads<std::int8_t>({{"-128"}, {"128", "invalid value: integer `128`, expected i8"}});
}

TEST(Shape, ContainersKeepTheirOrderAndLength) {
  // Order follows the containers, not the text: keys compare by bytes, so "Z" comes before "a" and
  // "é" last. The set turns [2,1,2] into [1,2], and the later "a" replaces the earlier.
  expect_rereads<std::map<Label, std::set<int>>>({
      {R"({"é":[],"a":[9],"Z":[2,1,2],"a":[3]})", R"({"Z":[1,2],"a":[3],"é":[]})"},
      {R"({"":[]})", "empty label"},
  });
  // Integer keys are written as strings, since JSON allows no others, and std::vector<bool> has no
  // real bool& for a codec to fill.
  expect_rereads<std::map<std::uint32_t, std::vector<bool>>>({{R"({"7":[true,false]})"}});
  expect_rereads<std::pair<Path, std::array<std::optional<double>, 2>>>({
      {R"(["/a",[0.5,null]])"},
      {R"(["/a",[1]])", "invalid length 1, expected an array of length 2"},
  });
}

TEST(Shape, FlattenedPartsShareOneObject) {
  // In the second case the members arrive shuffled and are written in the order of the shape, with
  // the unclaimed ones last. The repeated "z" keeps its first place and takes its last value, 3,
  // and the repeat inside `payload` is merged likewise.
  expect_rereads<Reply>({
      {R"({"session":7,"role":"viewer"})"},
      {R"({"z":1,"by":"me","payload":{"a":1,"a":2},"role":"busy","session":7,"y":2,"z":3})",
       R"({"session":7,"role":"busy","by":"me","payload":{"a":2},"z":3,"y":2})"},
      {R"({"session":7,"role":"guest"})", R"({"session":7,"role":"viewer"})"},
      {R"({"role":"viewer"})", "missing field `session`"},
      {R"({"session":7})", "missing field `role`"},
      {R"({"session":7,"role":"busy"})", "missing field `by`"},
      {R"({"session":7,"role":"viewer","role":"viewer"})", "duplicate field `role`"},
      {R"({"session":7,"role":"x"})", "unknown variant `x`, expected `viewer` or `busy`"},
      {"[7]", "invalid type: sequence, expected struct Reply"},
  });
  EXPECT_EQ(must(json::read<Reply>(R"({"session":7,"role":"viewer"})")).session, 7U);
  EXPECT_EQ(json::tag_of(Role(Busy{})), "busy");
}

TEST(Shape, RepeatsWithinAnyJsonAreRefusedOnRequest) {
  // This setting reaches into `payload` and into members that no field names, where the default
  // merges repeats. In the first case column 51 is the 2 that follows the second "a".
  const auto anywhere = json::Repeats::refuse_anywhere;
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"session":7,"role":"viewer","payload":{"a":1,"a":2}})", "`a` at line 1 column 51"},
      {R"({"session":7,"role":"viewer","payload":[{"b":{"c":1,"c":1}}]})", "`c`"},
      {R"({"session":7,"role":"viewer","z":{"d":[],"d":[]}})", "`d`"},
      {R"({"session":7,"role":"viewer","session":7})", "`session`"},
  };
  for (const auto& [text, repeat] : cases) {
    const auto read = json::read<Reply>(text, anywhere);
    ASSERT_FALSE(read) << text;
    EXPECT_THAT(read.error().text, HasSubstr("duplicate field " + std::string(repeat)));
  }
  // The same name at two depths is no repeat, as each object is judged by itself.
  const auto sound =
      json::read<Reply>(R"({"session":7,"role":"viewer","payload":{"a":{"a":1}}})", anywhere);
  EXPECT_EQ(must(sound).payload, json::parse(R"({"a":{"a":1}})").value());
}

TEST(Shape, KeyedAndUntaggedVariants) {
  expect_rereads<Entry>({
      {R"("Viewer")"},
      {R"({"Label":"a"})"},
      {R"({"Newer":{"a":1}})", R"("Unknown")"},
      {R"("Label")", "invalid type: unit variant, expected struct variant"},
      {R"({"Label":"a","Viewer":null})", "invalid value: map, expected map with a single key"},
  });
  // Contact fails in the second and third cases only after it has met a good `id` or `name`.
  // Reading a string moves it out of the tree, so these cases check that a failed attempt leaves
  // the text intact for the map tried next.
  expect_rereads<Pid>({
      {"42"},
      {R"({"id":"survives the failed attempt"})"},
      {R"({"name":"survives","port":"a failed read"})"},
      {R"({"name":"a","port":1})", R"({"id":"a","port":1,"pid":null,"ack":true})"},
      {"-1", "data did not match any variant of untagged enum Pid"},
  });
}

TEST(Shape, BytesAndClosedRecords) {
  expect_rereads<Blob>({
      {"{}"},
      {R"({"data":"/wA=","key":"00ff"})"},
      {R"({"key":"00"})", "invalid length 1, expected 2 bytes"},
      {R"({"x":1})", "unknown field `x`, expected `data` or `key`"},
      {"[]", "invalid type: sequence, expected struct Blob"},
  });
  EXPECT_EQ(json::write(Blob{.data = "hi"}), R"({"data":"aGk="})");
  // The same data without its padding is refused.
  EXPECT_FALSE(json::read<Blob>(R"({"data":"aGk"})"));
}

TEST(Shape, NamesServeOutsideJson) {
  EXPECT_EQ(json::from_name<Mode>("closed"), Mode::closed);
  // Mode has no `otherwise`, so an unlisted name gives none, while Verdict below maps it to
  // `unknown`.
  EXPECT_EQ(json::from_name<Mode>("ajar"), std::nullopt);
  EXPECT_EQ(json::name_of(*json::from_name<Verdict>("ok")), "good");
  EXPECT_EQ(json::from_name<Verdict>("newer"), Verdict::unknown);
}

TEST(Shape, AWordKeepsANameThatItsEnumerationLacks) {
  using Words = std::vector<std::optional<json::Word<Mode>>>;
  const std::string text = R"(["open","ajar","",null])";
  const Words words = must(json::read<Words>(text));
  // A Word equals an enumerator when its name is listed. An unlisted name, even the empty one, is
  // kept as text and written back unchanged; null belongs to the surrounding optional.
  EXPECT_EQ(words[0], Mode::open);
  EXPECT_EQ(words[1]->known(), std::nullopt);
  EXPECT_EQ(words[1]->text(), "ajar");
  EXPECT_NE(words[1], Mode::open);
  EXPECT_NE(words[1], json::Word<Mode>::of("Ajar"));
  EXPECT_EQ(words[2]->text(), "");
  EXPECT_EQ(words[3], std::nullopt);
  EXPECT_EQ(json::write(words), text);
  EXPECT_EQ(json::Word<Mode>::of("closed"), json::Word<Mode>(Mode::closed));
  EXPECT_FALSE(json::read<json::Word<Mode>>("1"));
}

TEST(Shape, AFaultNamesItsPlaceInTheText) {
  // The brackets, brace and escaped quote inside strings would mislead a search for the position
  // that merely counted brackets. On the second line, column 16 is the last digit of -12.
  const auto replies = json::read<std::vector<Reply>>(
      "[{\"payload\": [{\"]\": \"\\\"}\"}], \"session\": 1, \"role\": \"viewer\"},\n"
      " {\"session\": -12 }]");
  EXPECT_EQ(replies.error().text, "invalid value: integer `-12`, expected u64 at line 2 column 16");
  // A missing field is known only once the object ends, so the position is that of the closing
  // brace.
  EXPECT_EQ(json::read<Contact>("{ } ").error().text, "missing field `id` at line 1 column 3");
}

}  // namespace
}  // namespace kiv
