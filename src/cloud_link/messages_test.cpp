#include "cloud_link/messages.hpp"

#include <gtest/gtest.h>

namespace velk::cloud_link {
namespace {

TEST(CloudMessages, ReadsEveryKindInObjectAndArrayForm) {
  struct Case {
    const char* text;
    const char* type;
    std::function<void(const ToPc&)> check;
  };
  const Case cases[] = {
      {R"({"type":"task","id":"t1","prompt":"Sort my photos","source":"phone","chat":null})", "task",
       [](const ToPc& m) {
         EXPECT_EQ(m.id, "t1");
         EXPECT_EQ(m.prompt, "Sort my photos");
         EXPECT_FALSE(m.chat);
         EXPECT_FALSE(m.title);
       }},
      {R"(["task","t2","p","telegram","c-9","A title"])", "task",
       [](const ToPc& m) {
         EXPECT_EQ(m.source, "telegram");
         EXPECT_EQ(m.chat, "c-9");
         EXPECT_EQ(m.title, "A title");
         EXPECT_FALSE(m.resume);
       }},
      {R"({"type":"side_question","req":"r1","text":"How far?"})", "side_question",
       [](const ToPc& m) {
         EXPECT_EQ(m.req, "r1");
         EXPECT_EQ(m.text, "How far?");
       }},
      {R"({"type":"code","req":"r2","method":"list_sessions"})", "code",
       [](const ToPc& m) {
         EXPECT_EQ(m.method, "list_sessions");
         EXPECT_TRUE(m.params.is_null());
       }},
      {R"({"type":"code","req":"r3","method":"read","params":{"path":"a.txt"}})", "code",
       [](const ToPc& m) { EXPECT_EQ(m.params["path"], "a.txt"); }},
      {R"({"type":"lease","epoch":18446744073709551615,"holder":"cloud"})", "lease",
       [](const ToPc& m) {
         EXPECT_EQ(m.epoch, 18446744073709551615ull);
         EXPECT_EQ(m.holder, "cloud");
       }},
      {R"(["pulse_ack",4])", "pulse_ack", [](const ToPc& m) { EXPECT_EQ(m.epoch, 4u); }},
      {R"({"type":"ping","extra":1})", "ping", [](const ToPc&) {}},
      {R"({"type":"vnc_open","session":"v-1"})", "vnc_open", [](const ToPc& m) { EXPECT_EQ(m.session, "v-1"); }},
  };
  for (const auto& k : cases) {
    auto m = read_to_pc(k.text);
    ASSERT_TRUE(m) << k.text << ": " << m.error();
    EXPECT_EQ(m->type, k.type) << k.text;
    k.check(*m);
  }
}

TEST(CloudMessages, RefusesWhatIsNotAKnownWellFormedMessage) {
  struct Case {
    const char* text;
    const char* error_part;
  };
  const Case cases[] = {
      {"not json", ""},
      {"42", "expected a map"},
      {R"({"id":"t"})", "missing field `type`"},
      {R"({"type":"format_disk"})", "unknown variant `format_disk`"},
      {R"({"type":"task","id":"t","source":"phone"})", "missing field `prompt`"},
      {R"({"type":"task","id":5,"prompt":"p","source":"s"})", "expected a string for `id`"},
      {R"({"type":"lease","epoch":-1,"holder":"pc"})", "expected u64 for `epoch`"},
      {R"(["answer","a","b"])", "too many elements"},
      {R"([])", "invalid array form"},
  };
  for (const auto& k : cases) {
    auto m = read_to_pc(k.text);
    ASSERT_FALSE(m) << k.text;
    EXPECT_NE(m.error().find(k.error_part), std::string::npos) << k.text << ": " << m.error();
  }
}

TEST(CloudMessages, OutgoingMessagesStartWithTheTypeAndWriteEveryField) {
  struct Case {
    std::string frame;
    const char* want;
  };
  const Case cases[] = {
      {hello_message("1.2.3", "dev-1"), R"({"type":"hello","version":"1.2.3","device":"dev-1"})"},
      {task_rejected_message("t1", "pc_declined"), R"({"type":"task_rejected","id":"t1","error":"pc_declined"})"},
      {screenshot_message(std::nullopt, ""), R"({"type":"screenshot","req":null,"png_b64":""})"},
      {sync_progress_message(std::nullopt), R"({"type":"sync_progress","percent":null})"},
      {sync_progress_message(42), R"({"type":"sync_progress","percent":42})"},
      {code_reply_message("r", false, nullptr, "pc_declined"),
       R"({"type":"code_reply","req":"r","ok":false,"result":null,"error":"pc_declined"})"},
      {pulse_message(9), R"({"type":"pulse","epoch":9})"},
      {pong_message(), R"({"type":"pong"})"},
  };
  for (const auto& k : cases) EXPECT_EQ(k.frame, k.want);
}

TEST(CloudMessages, MirroredEventsSurviveInvalidText) {
  // A tool's output may carry bytes that are not UTF-8; the message still goes out as valid JSON.
  nlohmann::json event = {{"kind", "step"}, {"text", std::string("ok \xff end")}};
  auto frame = agent_message(event);
  auto parsed = nlohmann::json::parse(frame, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << frame;
  EXPECT_EQ(parsed["type"], "agent");
  EXPECT_EQ(parsed["event"]["kind"], "step");
}

}  // namespace
}  // namespace velk::cloud_link
