/*
 * Pins the text form of messages in both directions. One table is written, compared byte for byte,
 * read back and compared with the message it started from; two others give the reader hand-written
 * text and check the message or the full error string that comes out. Wording and columns of
 * errors are therefore fixed here along with the format. The last test holds the nesting limit
 * from both sides.
 */
#include "mesh/wire/msg.hpp"

#include <gtest/gtest.h>

namespace velk::mesh {
namespace {

using json::Json;

// The key and signature are single letters, yet the sample survives the round trip: reading a
// hello checks the form of the reservation, not its signature.
Msg sample_hello() {
  msg::Hello h;
  h.reservation.body = Reservation{"r1", "b", "h", "m", 3, 15, 1000, 900};
  h.reservation.key = "k";
  h.reservation.sig = "s";
  return h;
}

TEST(Msg, WritesCompactWithTagFirst) {
  struct Case {
    Msg message;
    const char* text;
  };
  // An empty reasoning is left out while an empty text is still written, and params that hold
  // nothing become null. In strings a slash and UTF-8 bytes stay as they are and a newline is
  // escaped. Keys inside messages and params come out sorted, so role, content, b, a turns into a,
  // b, content, role; arrays keep their order and 1.0 keeps its fraction.
  const Case cases[] = {
      {msg::Ping{}, R"({"t":"ping"})"},
      {msg::Pong{}, R"({"t":"pong"})"},
      {msg::Bye{}, R"({"t":"bye"})"},
      {msg::Delta{"c1", "Hi", ""}, R"({"t":"delta","chat":"c1","text":"Hi"})"},
      {msg::Delta{"c1", "", "thinking"}, R"({"t":"delta","chat":"c1","text":"","reasoning":"thinking"})"},
      {msg::Error{"c1", "context_full", "chat too long"},
       R"({"t":"error","chat":"c1","code":"context_full","message":"chat too long"})"},
      {msg::Ack{"c1", "ab"}, R"({"t":"ack","chat":"c1","buyer_sig":"ab"})"},
      {msg::Unknown{"c1"}, R"({"t":"unknown","chat":"c1"})"},
      {msg::End{"c/1\xC3\xA9\n"}, "{\"t\":\"end\",\"chat\":\"c/1\xC3\xA9\\n\"}"},
      {sample_hello(),
       R"({"t":"hello","reservation":{"body":{"id":"r1","buyer":"b","host":"h","model":"m","price_in":3,"price_out":15,"tokens":1000,"expires":900},"key":"k","sig":"s"}})"},
      {msg::Done{"c1", "stop", Receipt{"r1", "c1", 1, 2, 3, 4, 5}, "hs"},
       R"({"t":"done","chat":"c1","finish":"stop","receipt":{"reservation":"r1","chat":"c1","seq":1,"prompt":2,"answer":3,"cost":4,"ts":5},"host_sig":"hs"})"},
      {msg::Start{"c1", "m", {Json::parse(R"({"role":"user","content":"x","b":1.0,"a":[1,-2,1e300]})")},
                  Json::parse(R"({"temperature":0.5,"seed":7,"nan":null})")},
       R"({"t":"start","chat":"c1","model":"m","messages":[{"a":[1,-2,1e300],"b":1.0,"content":"x","role":"user"}],"params":{"nan":null,"seed":7,"temperature":0.5}})"},
      {msg::Next{"c1", {}, Json()}, R"({"t":"next","chat":"c1","messages":[],"params":null})"},
  };
  for (const Case& c : cases) {
    const std::string text = write_msg(c.message);
    EXPECT_EQ(text, c.text);
    auto back = read_msg_json(text);
    // This has to stop the test on failure, because the next line dereferences the result and it
    // holds no message after an error.
    ASSERT_TRUE(back) << text << ": " << back.error();
    EXPECT_EQ(*back, c.message) << text;
  }
}

TEST(Msg, ReadsLenientForms) {
  struct Case {
    const char* text;
    Msg expected;
  };
  // The tag may stand anywhere in an object, and members the variant does not declare are skipped
  // even when they repeat or hold repeated keys; chat on a ping is one of these. An array gives
  // the tag first and then the fields in declared order, and a nested receipt may be an array
  // inside a message that is an object.
  const Case cases[] = {
      {R"({"chat":"c1","t":"end"})", msg::End{"c1"}},
      {R"({"t":"end","chat":"c1","extra":1})", msg::End{"c1"}},
      {R"({"t":"ping","chat":"c1"})", msg::Ping{}},
      {R"({"t":"ping","x":1,"x":2})", msg::Ping{}},
      {R"({"t":"end","chat":"c1","x":{"a":1,"a":2}})", msg::End{"c1"}},
      {R"({"t":"delta","chat":"c1","text":"a"})", msg::Delta{"c1", "a", ""}},
      {R"({"t":"delta","chat":"c1","text":"a","reasoning":""})", msg::Delta{"c1", "a", ""}},
      {R"({"t":"next","chat":"c1","messages":[],"params":null})", msg::Next{"c1", {}, Json()}},
      {R"(["error","c1","code","text"])", msg::Error{"c1", "code", "text"}},
      {R"(["pong"])", msg::Pong{}},
      {R"({"t":"done","chat":"c","finish":"f","receipt":["r","c",1,2,3,4,5],"host_sig":"s"})",
       msg::Done{"c", "f", Receipt{"r", "c", 1, 2, 3, 4, 5}, "s"}},
  };
  for (const Case& c : cases) {
    auto m = read_msg_json(c.text);
    ASSERT_TRUE(m) << c.text << ": " << m.error();
    EXPECT_EQ(*m, c.expected) << c.text;
  }
}

TEST(Msg, RefusesWithTheReadersWords) {
  // The names follow the order of the alternatives in Msg, so adding or moving a variant changes
  // this text too.
  const std::string tags =
      "expected one of `hello`, `start`, `next`, `delta`, `done`, `ack`, `unknown`, `end`, `bye`, `error`, "
      "`ping`, `pong`";
  struct Case {
    std::string text;
    std::string error;
  };
  // Columns count from 1: in the first row the quote that closes Ping is character 11, and empty
  // text reports column 0. A repeated tag carries a position, a repeated chat does not. Repeated
  // keys are refused inside messages and params, whose values are kept, unlike those in skipped
  // members.
  const Case cases[] = {
      {R"({"t":"Ping"})", "unknown variant `Ping`, " + tags + " at line 1 column 11"},
      {R"({"chat":"c1"})", "missing field `t` at line 1 column 13"},
      {R"({"t":"delta","chat":"c1","text":"a","t":"delta"})", "duplicate field `t` at line 1 column 40"},
      {R"({"t":"delta","chat":"c1","text":"a","chat":"c2"})", "duplicate field `chat`"},
      {R"({"t":7})", "invalid type: integer `7`, expected variant identifier at line 1 column 6"},
      {R"("ping")", "invalid type: string \"ping\", expected internally tagged enum Msg at line 1 column 6"},
      {R"({"t":"next","chat":"c1","messages":[]})", "missing field `params`"},
      {R"({"t":"next","chat":"c1","messages":[{"a":1,"a":2}],"params":null})", "duplicate field `a`"},
      {R"(["next","c1",[],{"b":1,"b":2}])", "duplicate field `b`"},
      {R"({"t":"next","chat":"c1","messages":[],"chat":"c2"})", "duplicate field `chat`"},
      {R"({"t":"start","chat":null,"model":"m","messages":[],"params":1})", "invalid type: null, expected a string"},
      {R"({"t":"next","chat":"c1","messages":{},"params":1})", "invalid type: map, expected a sequence"},
      {R"({"t":"done","chat":"c","finish":"f","receipt":["r","c",-1,2,3,4,5],"host_sig":"s"})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"t":"ping"} {"t":"pong"})", "trailing characters at line 1 column 14"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    auto m = read_msg_json(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error(), c.error) << c.text;
  }
}

TEST(Msg, RefusesNestingBeyond127Levels) {
  // For example, nested(3) gives params of [[]]: two arrays inside the object, three levels in
  // all.
  auto nested = [](int levels) {
    // The message object is the first level; params adds the rest.
    std::string params(levels - 1, '[');
    params += std::string(levels - 1, ']');
    return R"({"t":"next","chat":"c","messages":[],"params":)" + params + "}";
  };
  // 127 and 128 lie directly on either side of the limit, so moving it by one in either direction
  // fails here.
  EXPECT_TRUE(read_msg_json(nested(127)));
  auto deep = read_msg_json(nested(128));
  ASSERT_FALSE(deep);
  // Only the phrase is looked for, which leaves the rest of the message free.
  EXPECT_NE(deep.error().find("recursion limit exceeded"), std::string::npos) << deep.error();
}

}  // namespace
}  // namespace velk::mesh
