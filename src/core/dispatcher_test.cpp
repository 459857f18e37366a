/*
 * Drives the dispatcher through invoke and call with small handlers put on real command names,
 * then checks the built-in commands against a temporary home folder. The tests use invoke where
 * the thread, the number of answers or the lifetime of a shared text matters, and call where just
 * the answer counts. Async answers arrive on another thread, so results pass back through
 * promises, atomics or a short polling wait.
 */
#include "core/dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <fstream>
#include <cstdlib>
#include <filesystem>

#include "i18n/i18n.hpp"
#include "ollama/setup.hpp"
#include "util/paths.hpp"
#include "util/test_tempdir.hpp"

namespace velk::core {
namespace {

Payload obj(std::string_view text) { return Payload{Value::parse(text), false}; }

// The dispatcher lets go after the resolver returned, on the pool's thread: waited for, briefly.
bool testing_wait_for(const std::function<bool()>& ready) {
  // The 30 seconds are only an upper limit, as the loop ends once the condition holds. A steady
  // clock keeps changes of the system time out of it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ready() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Asks once more, so a condition that became true just at the deadline still counts.
  return ready();
}

TEST(Dispatcher, UnknownNamesAreNotHandled) {
  AppState state;
  Dispatcher d(state);
  // Names must match exactly: the list has an empty name, a missing letter, a capital and a
  // trailing space.
  for (std::string_view name : {"", "list_chat", "List_chats", "list_chats ", "delete_everything_now"}) {
    bool called = false;
    EXPECT_FALSE(d.invoke(name, Payload{}, [&](Answer) { called = true; })) << name;
    EXPECT_FALSE(called);
    // invoke leaves the answer to its caller, while call supplies the failure text itself.
    auto answer = d.call(name, Payload{});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Command " + std::string(name) + " not found");
  }
  EXPECT_FALSE(d.register_handler("not_a_command", [](const Args&, CommandContext&) -> Answer { return Value(); }));
}

// No handler is registered here, so the table alone decides which of two failures comes back.
// Decoding runs first: a command with a required argument fails on "{}", and one with none or only
// optional ones gets as far as the empty slot.
TEST(Dispatcher, EveryCommandWithoutBodyAnswersNotAvailable) {
  AppState state;
  Dispatcher d(state);
  for (const auto& c : command_table()) {
    // A payload that satisfies no argument list: commands with arguments fail decoding first.
    auto answer = d.call(c.name, obj("{}"));
    ASSERT_FALSE(answer) << c.name;
    bool has_required = false;
    // A single required argument is enough to make decoding fail.
    for (const auto& a : c.args) has_required |= !is_optional(a.type);
    if (has_required) {
      EXPECT_NE(answer.error().find("missing required key"), std::string::npos) << answer.error();
    } else {
      EXPECT_EQ(answer.error(), "Command " + std::string(c.name) + " is not available yet");
    }
  }
}

TEST(Dispatcher, SyncRunsOnTheCallerAsyncOnThePool) {
  AppState state;
  Dispatcher d(state);
  const auto caller = std::this_thread::get_id();
  // Set by the handlers. Reading async_thread after call has returned is ordered by the future
  // that call waits on.
  std::thread::id sync_thread, async_thread;
  d.register_handler("stop_helper", [&](const Args& args, CommandContext& ctx) -> Answer {
    sync_thread = std::this_thread::get_id();
    EXPECT_EQ(ctx.command, "stop_helper");
    return Value(args.get<std::uint64_t>("index").value() == 7);
  });
  d.register_handler("steer_task", [&](const Args& args, CommandContext&) -> Answer {
    async_thread = std::this_thread::get_id();
    return Value("steered: " + args.get<std::string>("text").value());
  });

  std::optional<Answer> sync_answer;
  // The resolver writes to a local by reference, which works because a sync command answers before
  // invoke returns.
  ASSERT_TRUE(d.invoke("stop_helper", obj(R"({"index":7})"), [&](Answer a) { sync_answer = std::move(a); }));
  ASSERT_TRUE(sync_answer.has_value());  // answered before invoke returned
  // The first star opens the optional, the second the answer inside it.
  EXPECT_EQ(**sync_answer, Value(true));
  EXPECT_EQ(sync_thread, caller);

  // The extra key "foo" is not an argument of the command and does not make decoding fail.
  auto answer = d.call("steer_task", obj(R"({"text":"x","foo":1})"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, Value("steered: x"));
  EXPECT_NE(async_thread, caller);
}

TEST(Dispatcher, RefusedArgumentsNeverReachTheBody) {
  AppState state;
  Dispatcher d(state);
  // Atomic, so the count holds whichever thread the body runs on.
  std::atomic<int> runs{0};
  d.register_handler("fit_desktop", [&](const Args&, CommandContext&) -> Answer {
    ++runs;
    return Value();
  });
  // 1280.0 is a whole number but is written as floating point, and that is enough for an i32
  // argument to refuse it. The body's count must stay at 0.
  auto refused = d.call("fit_desktop", obj(R"({"width":1280.0,"height":800})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "invalid args `width` for command `fit_desktop`: invalid type: floating point `1280.0`, expected i32");
  EXPECT_EQ(runs.load(), 0);
  // The same values written as integers pass, which shows that the refusal came from the number's
  // form and not from the handler.
  EXPECT_TRUE(d.call("fit_desktop", obj(R"({"width":1280,"height":800})")));
  EXPECT_EQ(runs.load(), 1);
}

TEST(Dispatcher, BodyFailuresAndThrowsAnswerOnce) {
  AppState state;
  Dispatcher d(state);
  // A failure that the body returns reaches the caller unchanged, without the command's name
  // around it.
  d.register_handler("delete_chat", [](const Args&, CommandContext&) -> Answer {
    return std::unexpected(std::string("chat_not_found"));
  });
  // run catches this and builds a failure text that contains "boom"; otherwise it would leave
  // through the pool's task.
  d.register_handler("list_chats", [](const Args&, CommandContext&) -> Answer { throw std::runtime_error("boom"); });
  EXPECT_EQ(d.call("delete_chat", obj(R"({"id":"x"})")).error(), "chat_not_found");
  std::atomic<int> answers{0};
  std::promise<void> done;
  ASSERT_TRUE(d.invoke("list_chats", Payload{}, [&](Answer a) {
    EXPECT_FALSE(a);
    EXPECT_NE(a.error().find("boom"), std::string::npos);
    // Counted before the promise is set, so the waiting test sees the new count.
    ++answers;
    done.set_value();
  }));
  done.get_future().wait();
  EXPECT_EQ(answers.load(), 1);
}

// A text the body keeps for later answers reaches the resolver without a copy, and is let go once
// the resolver returned; a caller that waits for the answer gets a copy of its own.
TEST(Dispatcher, SharedTextsReachTheResolverAndAreLetGoAfter) {
  AppState state;
  Dispatcher d(state);
  // The use count of this pointer is what the test measures: one for this variable, plus one for
  // each further holder.
  auto kept = std::make_shared<const std::string>(R"([{"id":"a"}])");
  d.register_handler("list_chats", [&](const Args&, CommandContext&) -> Answer { return shared_text_result(kept); });
  std::promise<SharedText> taken;
  // Uses invoke, because call would replace the shared text with a copy before the test could look
  // at it.
  ASSERT_TRUE(d.invoke("list_chats", Payload{}, [&](Answer a) {
    ASSERT_TRUE(a);
    EXPECT_EQ(json_text_of(*a), std::optional<std::string_view>(*kept));
    // Must be taken inside the resolver; after it returns the ticket is released and
    // shared_text_of gives null.
    taken.set_value(shared_text_of(*a));
  }));
  // get moves the pointer out of the promise's state, so the holders left are kept and got, and
  // for a moment the dispatcher's entry. The count goes from 3 to 2 when that entry is released.
  const SharedText got = taken.get_future().get();
  EXPECT_EQ(got.get(), kept.get()) << "the body's own buffer";
  // Only the body and the one resolver that took it hold it now.
  EXPECT_TRUE(testing_wait_for([&] { return kept.use_count() == 2; }));

  const Answer called = d.call("list_chats", Payload{});
  ASSERT_TRUE(called);
  EXPECT_EQ(json_text_of(*called), std::optional<std::string_view>(*kept));
  // The answer from call carries the JSON bytes themselves and no ticket, so it adds nothing to
  // the use count below.
  EXPECT_EQ(shared_text_of(*called), nullptr) << "a copy of its own";
  EXPECT_TRUE(testing_wait_for([&] { return kept.use_count() == 2; }));
}

TEST(Dispatcher, BuiltinBodies) {
  util::testing::TempDir home;
  // Set before the state is made and the commands run, so the folders they derive from HOME lie in
  // the temporary one.
  util::testing::ScopedEnv env("HOME", home.path().string());
  AppState state;
  Dispatcher d(state);
  register_builtin_commands(d);

  auto info = d.call("get_app_info", Payload{});
  ASSERT_TRUE(info) << info.error();
  std::vector<std::string> keys;
  for (auto it = info->begin(); it != info->end(); ++it) keys.push_back(it.key());
  // Compares the order as well as the names: the keys must come out as they were put in, not
  // sorted.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "version", "build", "data_dir", "workspace_dir", "log_file",
                                            "uninstaller_available"}));
  EXPECT_EQ((*info)["name"], "VELK");
  EXPECT_EQ((*info)["version"], "1.2.10");

  i18n::set_current_language(i18n::Lang::it);
  auto lang = d.call("get_language_info", Payload{});
  ASSERT_TRUE(lang);
  EXPECT_EQ(lang->begin().key(), "system");
  EXPECT_EQ((*lang)["resolved"], "it");

  // Read before and after the command, to show that the command is what sets the flag.
  EXPECT_FALSE(state.agent.state().skip_wait.load());
  EXPECT_EQ(d.call("skip_announced_step", Payload{}).value(), Value());
  EXPECT_TRUE(state.agent.state().skip_wait.load());
  EXPECT_EQ(d.call("cancel_local_setup", Payload{}).value(), Value());
  EXPECT_TRUE(ollama::cancel_requested(state.local_models.models));

  // Right after start the update state is idle with the running version and no offer.
  EXPECT_EQ(d.call("get_update_status", Payload{}).value().dump(),
            R"({"state":"idle","current":"1.2.10","info":null,"downloaded":0,"total":0,"error":"","checked_at":""})");
  // Changes the state directly, without any update check, and then expects the command to report
  // the new offer.
  state.updates.change([](UpdateStatus& s) {
    s.state = "available";
    s.info = UpdateInfo{"1.3.0", "1.2.10", "notes", ""};
  });
  EXPECT_EQ(d.call("get_update_status", Payload{}).value()["info"].dump(),
            R"({"version":"1.3.0","current":"1.2.10","notes":"notes","date":""})");

  // This command has a body that refuses, so the answer is its own code and not the "not available
  // yet" text.
  EXPECT_EQ(d.call("start_dictation", Payload{}).error(), "dictation_unsupported");

  // Folders are handed to the desktop's opener; its failure text is the command's.
  state.opener.program = "true";
  EXPECT_EQ(d.call("open_logs_folder", Payload{}).value(), Value());
  EXPECT_EQ(d.call("open_host_workspace", Payload{}).value(), Value());
  // A program that does not exist makes the start itself fail, and that failure text comes back as
  // the command's answer.
  state.opener.program = "velk-no-such-opener";
  EXPECT_EQ(d.call("open_logs_folder", Payload{}).error(), "not_found");
  auto path = d.call("get_default_workspace_path", Payload{});
  ASSERT_TRUE(path);
  EXPECT_EQ(path->get<std::string>(), (home.path() / "VELK_Workspace").string());
  EXPECT_EQ((*info)["data_dir"], (home.path() / ".velk").string());
}

}  // namespace
}  // namespace velk::core

namespace velk::core {
namespace {

// The first call returns the links in the file's order and the second an empty list, so reading
// also empties the inbox.
TEST(Dispatcher, TakeLinksEmptiesTheInbox) {
  util::testing::TempDir home;
  util::testing::ScopedEnv env("HOME", home.path().string());
  AppState state;
  Dispatcher d(state);
  register_builtin_commands(d);
  {
    // The inner block closes the stream, which writes the links out before the command reads them.
    // Binary mode keeps the line ends as given, one \r\n and one \n, and neither may show up in a
    // link.
    std::ofstream inbox(util::data_dir() / "link-inbox.txt", std::ios::binary | std::ios::trunc);
    inbox << "velk://a\r\nvelk://b\n";
  }
  EXPECT_EQ(d.call("take_links", Payload{}).value(), Value::parse(R"(["velk://a","velk://b"])"));
  EXPECT_EQ(d.call("take_links", Payload{}).value(), Value::array());
}

}  // namespace
}  // namespace velk::core
