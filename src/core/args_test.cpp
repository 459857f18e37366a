/*
 * Runs Args::decode and the typed reads against commands of the real table and compares whole
 * failure texts, because the window expects that exact wording. A case names a command and a JSON
 * text; spec() looks up the first, payload() parses the second, and the pair is decoded. Rejected,
 * bytes and accepted payloads come first, then values are read back through get, raw, has, text
 * and read_args. A change to a command's declared arguments in the table can therefore break cases
 * here.
 */
#include "core/args.hpp"

#include <gtest/gtest.h>

namespace velk::core {
namespace {

// An unknown name is reported with the name itself, which points to a command renamed or removed
// in the table.
const CommandSpec& spec(std::string_view name) {
  auto index = find_command(name);
  EXPECT_TRUE(index.has_value()) << name;
  return command_table()[*index];
}

// Leaves texts empty, so a json_text argument decoded from it takes the path of a caller in the
// program. Value::parse throws on malformed JSON, so the text must be valid.
Payload payload(std::string_view json_text) { return Payload{Value::parse(json_text), false}; }

TEST(Args, DecodingFailuresUseTheWindowsTexts) {
  struct Case {
    std::string_view command;
    std::string_view payload;
    std::string expected;
  };
  // The numbers sit just past the limits: 4294967296 is 2^32, one above the largest u32, and
  // 2147483648 is 2^31, one above the largest i32. The -1 arrives as a signed integer and is
  // refused by the sign test for u64. 1280.0 parses as a float, so it fails by type, not by range.
  const Case cases[] = {
      {"save_chat", "{}",
       "invalid args `chat` for command `save_chat`: command save_chat missing required key chat"},
      {"fit_desktop", R"({"width":1280.0,"height":800})",
       "invalid args `width` for command `fit_desktop`: invalid type: floating point `1280.0`, expected i32"},
      {"stop_helper", R"({"index":-1})",
       "invalid args `index` for command `stop_helper`: invalid value: integer `-1`, expected u64"},
      {"cloud_tokens", R"({"days":4294967296})",
       "invalid args `days` for command `cloud_tokens`: invalid value: integer `4294967296`, expected u32"},
      {"fit_desktop", R"({"width":2147483648,"height":1})",
       "invalid args `width` for command `fit_desktop`: invalid value: integer `2147483648`, expected i32"},
      {"delete_chat", R"({"id":5})",
       "invalid args `id` for command `delete_chat`: invalid type: integer `5`, expected a string"},
      {"delete_chat", R"({"id":null})",
       "invalid args `id` for command `delete_chat`: invalid type: null, expected a string"},
      {"desktop_viewing", R"({"on":"yes"})",
       "invalid args `on` for command `desktop_viewing`: invalid type: string \"yes\", expected a boolean"},
      {"set_sandbox_tools", R"({"tools":["a",1]})",
       "invalid args `tools` for command `set_sandbox_tools`: invalid type: integer `1`, expected a string"},
      {"set_sandbox_tools", R"({"tools":{}})",
       "invalid args `tools` for command `set_sandbox_tools`: invalid type: map, expected a sequence"},
      {"heartbeat_finished", R"({"id":"a","status":"ok","costUsd":"1"})",
       "invalid args `costUsd` for command `heartbeat_finished`: invalid type: string \"1\", expected f64"},
      {"heartbeat_finished", R"({"id":"a","status":"ok","costUsd":"a\u0000\u007f\t"})",
       "invalid args `costUsd` for command `heartbeat_finished`: invalid type: string \"a\\0\\u{7f}\\t\", expected f64"},
      {"save_heartbeat", R"({"heartbeat":"x"})",
       "invalid args `heartbeat` for command `save_heartbeat`: invalid type: string \"x\", expected struct Heartbeat"},
      {"activity_summary", R"({"entries":[true]})",
       "invalid args `entries` for command `activity_summary`: invalid type: boolean `true`, expected struct Entry"},
      // Declared order: the first failing key is reported.
      {"update_project", R"({"name":1})",
       "invalid args `id` for command `update_project`: command update_project missing required key id"},
      // A payload that is no object: every required key is missing.
      {"steer_task", R"(["x"])",
       "invalid args `text` for command `steer_task`: command steer_task missing required key text"},
  };
  for (const auto& c : cases) {
    auto args = Args::decode(spec(c.command), payload(c.payload));
    // Has to be an ASSERT: error() may only be read when there is no value.
    ASSERT_FALSE(args.has_value()) << c.command << " " << c.payload;
    EXPECT_EQ(args.error(), c.expected);
  }
}

TEST(Args, BytesPayloadFailsEveryArgument) {
  // The null value plays no part here, because the bytes flag is tested before any key is looked
  // up.
  auto args = Args::decode(spec("delete_chat"), Payload{Value(), true});
  ASSERT_FALSE(args);
  EXPECT_EQ(args.error(),
            "invalid args `id` for command `delete_chat`: command delete_chat expected a value for key id but "
            "the IPC call used a bytes payload");
  // Without arguments a bytes payload is harmless.
  EXPECT_TRUE(Args::decode(spec("list_chats"), Payload{Value(), true}));
}

TEST(Args, AcceptedPayloads) {
  struct Case {
    std::string_view command;
    std::string_view payload;
  };
  // Each case holds something that could be mistaken for an error. Undeclared keys such as foo are
  // ignored, null is fine for optional arguments and for the JSON text of save_chat, and an
  // integer serves as costUsd. The empty array passes as a record in positional form. 4294967295
  // and 18446744073709551615 are the largest u32 and u64. list_chats declares no arguments, so its
  // payload need not even be an object.
  const Case cases[] = {
      {"start_agent_task", R"({"prompt":"hi"})"},
      {"start_agent_task", R"({"prompt":"hi","history":null,"projectId":null,"allowAll":true})"},
      {"fit_desktop", R"({"width":1280,"height":-5})"},
      {"activity_since", R"({"since":-5})"},
      {"steer_task", R"({"text":"x","foo":1})"},
      {"save_chat", R"({"chat":null})"},
      {"heartbeat_finished", R"({"id":"a","status":"failed","costUsd":2})"},
      {"save_settings", R"({"newSettings":[]})"},
      {"cloud_tokens", R"({"days":4294967295})"},
      {"stop_helper", R"({"index":18446744073709551615})"},
      {"list_chats", R"([1,2])"},
  };
  for (const auto& c : cases) {
    auto args = Args::decode(spec(c.command), payload(c.payload));
    EXPECT_TRUE(args.has_value()) << c.command << " " << c.payload << ": " << (args ? "" : args.error());
  }
}

TEST(Args, TypedAccess) {
  auto args = Args::decode(spec("start_agent_task"), payload(R"({"prompt":"go","chat":"c1","foo":1})"));
  ASSERT_TRUE(args);
  EXPECT_EQ(args->get<std::string>("prompt").value(), "go");
  EXPECT_EQ(args->get<std::optional<std::string>>("chat").value(), "c1");
  // An absent optional argument is stored as null, and get turns that into none instead of a
  // failure.
  EXPECT_EQ(args->get<std::optional<std::string>>("projectId").value(), std::nullopt);
  EXPECT_EQ(args->get<std::optional<bool>>("allowAll").value(), std::nullopt);
  EXPECT_FALSE(args->has("history"));
  EXPECT_TRUE(args->has("prompt"));
  // Keys the command does not declare are not readable, even when the window sent them.
  EXPECT_EQ(args->raw("foo"), nullptr);
  // The value passed decoding as a string; the failure arises only on reading it as the wrong
  // type, and still names the key and the command.
  auto wrong = args->get<std::int32_t>("prompt");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(),
            "invalid args `prompt` for command `start_agent_task`: invalid type: string \"go\", expected i32");

  // The parser stores 8 as an unsigned integer, so this read goes through the first branch of the
  // integer conversion.
  auto limits = Args::decode(spec("set_sandbox_limits"), payload(R"({"memoryGb":8,"processors":4})"));
  ASSERT_TRUE(limits);
  EXPECT_EQ(limits->get<std::uint32_t>("memoryGb").value(), 8u);
  auto patch = Args::decode(spec("set_settings"), payload(R"({"patch":{"b":1,"a":2}})"));
  ASSERT_TRUE(patch);
  // A JSON argument is handed on unchanged, member order included.
  EXPECT_EQ(patch->get<Value>("patch").value().dump(), R"({"b":1,"a":2})");
  // An argument taken as JSON text: the text the bridge cut out of the body as it came, or the
  // compact text of a value a caller in the program passed, member order included.
  auto chat = Args::decode(spec("save_chat"), payload(R"({"chat":{"b":1,"a":2}})"));
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->text("chat").value(), R"({"b":1,"a":2})");
  // Built the way the bridge delivers a json_text argument: null in the value, the text itself
  // beside it.
  Payload cut = payload(R"({"chat":null})");
  cut.texts.emplace_back("chat", R"( {"b" : 1} )");
  // The move selects the overload that takes the text out of the payload, so cut is not used
  // again.
  auto kept = Args::decode(spec("save_chat"), std::move(cut));
  ASSERT_TRUE(kept);
  // The odd spacing shows that the text was neither parsed nor written anew.
  EXPECT_EQ(kept->text("chat").value(), R"( {"b" : 1} )");
  auto missing = Args::decode(spec("save_chat"), payload("{}"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "invalid args `chat` for command `save_chat`: command save_chat missing required key chat");
}

// Covers a required field, an optional one that is present and an optional one that is absent.
struct TaskArgs {
  std::string prompt;
  std::optional<std::string> chat;
  std::optional<bool> allow_all;
};
// read_args finds this overload by the struct's namespace, so it must stay in the same one as
// TaskArgs. The strings are the payload's keys, which may differ from the member names, as
// allowAll does.
template <class V>
void fields(V& v, TaskArgs& a) {
  v("prompt", a.prompt);
  v("chat", a.chat);
  v("allowAll", a.allow_all);
}

// Asks for prompt as a number although the command declares text. chat comes first and reads well,
// so the failure has to come from the second field.
struct WrongArgs {
  std::string chat;
  std::int32_t prompt = 0;
};
template <class V>
void fields(V& v, WrongArgs& a) {
  v("chat", a.chat);
  v("prompt", a.prompt);
}

TEST(Args, StructsReadThroughOneFieldList) {
  auto args = Args::decode(spec("start_agent_task"), payload(R"({"prompt":"go","chat":"c1"})"));
  ASSERT_TRUE(args);
  auto read = read_args<TaskArgs>(*args);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->prompt, "go");
  EXPECT_EQ(read->chat, "c1");
  EXPECT_EQ(read->allow_all, std::nullopt);
  // The first failing field ends the read, with get<T>'s text.
  auto wrong = read_args<WrongArgs>(*args);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(),
            "invalid args `prompt` for command `start_agent_task`: invalid type: string \"go\", expected i32");
}

}  // namespace
}  // namespace velk::core
