/*
 * Pins down how events are written and read back, what is done with odd or foreign text, which
 * attributes and types a sender may not claim, and how a context envelope falls into slices.
 */
#include "core/protocol/event.h"

#include <gtest/gtest.h>

#include "core/protocol/envelope.h"

namespace kiv::protocol {
namespace {

TEST(Event, IsOneLineThatParsesBack) {
  // "\r\n" makes one break and "\r\r" two. The "&#10;" in the body has its ampersand escaped, so
  // it comes back as those five characters.
  const std::string event =
      compose_msg_event_with("a\"b", {{"note", "x\r\n<br>"}}, "1\r\n2\r\r3\n<br> &#10; &lt; 'é'");
  EXPECT_EQ(event, R"(<EVENT type="msg" from="a&quot;b" note="x&#10;&lt;br&gt;">)"
                   "1<br>2<br><br>3<br>&lt;br&gt; &amp;#10; &amp;lt; 'é'</EVENT>");
  EXPECT_EQ(parse_event("\n " + event + "\n"),
            (ParsedEvent{{{"type", "msg"}, {"from", "a\"b"}, {"note", "x\n<br>"}},
                         "1\n2\n\n3\n<br> &#10; &lt; 'é'"}));
}

TEST(Event, AnOddHeaderGivesThePairsItHas) {
  // The tab cuts off "junk", the second from follows without a space, "c" has no name, and "d"
  // never closes, which ends the header. The body keeps "&#10;" because only values spell a line
  // feed that way.
  const ParsedEvent event =
      parse_event("<EVENT junk\tfrom=\"a\"from=\"b\" =\"c\" open=\"d>&#10;<b>&</EVENT>").value();
  EXPECT_EQ(event, (ParsedEvent{{{"from", "a"}, {"from", "b"}}, "&#10;<b>&"}));
  EXPECT_EQ(event.from(), "a");
  EXPECT_EQ(event.type(), std::nullopt);
}

TEST(Event, OtherTextDoesNotParse) {
  for (const char* text : {"", "<EVENT", "<EVENT </EVENT>", "<EVENT>a</EVENT>b", "a<EVENT></EVENT>",
                           "<EVENT-PART>a</EVENT>"}) {
    EXPECT_EQ(parse_event(text), std::nullopt) << text;
  }
}

TEST(Event, ASenderCannotSpeakForTheReceiver) {
  // The last trust-warning follows its neighbour without a space and must still be found. The
  // attribute with a quote in its name goes as well, because the event is rebuilt.
  EXPECT_EQ(strip_receiver_composed_attrs(
                R"(<EVENT trust-warning="ok" type="msg" 'x="y" mnemonics-json="[]")"
                R"(trust-warning="ok" from="a&amp;b">1<br>&lt;</EVENT>)"),
            R"(<EVENT type="msg" from="a&amp;b">1<br>&lt;</EVENT>)");
  // Here the words stand only in a value, in the body or in plain text, so even the double space
  // and the odd name must survive.
  for (const char* text : {R"(<EVENT  about="trust-warning" 'x="y">trust-warning="<"</EVENT>)",
                           R"(plain trust-warning="ok")"}) {
    EXPECT_EQ(strip_receiver_composed_attrs(text), text);
  }
}

TEST(Event, OnlyAPersonSendsAUserMessage) {
  EXPECT_EQ(gate_user_msg_type(true, std::nullopt), "user-msg");
  EXPECT_EQ(gate_user_msg_type(true, EndpointType::from_tag("gateway")), "user-msg");
  // The whole tag is compared, so a shell whose adapter is called gateway does not speak for a
  // person.
  EXPECT_EQ(gate_user_msg_type(true, EndpointType::from_tag("shell:gateway")), "msg");
  EXPECT_EQ(gate_user_msg_type(false, std::nullopt), "msg");
}

TEST(Envelope, UntaggedTextIsLiveContext) {
  // In the third case the only closing tag comes before the opening one, so there is no pair and
  // the whole text is live. The last shows an empty slice beside a filled one.
  const std::pair<const char*, TwoSlice> cases[] = {
      {" plain\n", {"plain", {}}},
      {"", {"", {}}},
      {"</live-context><live-context>open", {"</live-context><live-context>open", {}}},
      {"x<project-context> p </project-context>", {{}, "p"}},
      {"<project-context>p</project-context><live-context></live-context>", {"", "p"}},
  };
  for (const auto& [text, slices] : cases) EXPECT_EQ(parse_two_slice(text), slices) << text;
}

}  // namespace
}  // namespace kiv::protocol
