// Terminals: the output decoder, the start script, and real shells in the sandbox (output as
// events, the marker line hidden, the limit of eight, exit, close and resize).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "code/mod/sandbox.hpp"
#include "code/program_sandbox/program_sandbox.hpp"
#include "code/term/term.hpp"
#include "i18n/i18n.hpp"
#include "runtime/runtime.hpp"
#include "sandbox_channel/test_sandbox.hpp"
#include "testkit/skip.hpp"

namespace velk::code::term {
namespace {
using namespace std::chrono_literals;

// One `pending` string runs through the whole test, so each call starts with the bytes the call
// before it left behind.
TEST(Decode, SplitCharactersWaitForTheirRest) {
  std::string pending;
  // The byte C3 opens a two-byte character, so it is held back until A4 completes it in the next
  // call.
  EXPECT_EQ(decode_chunk(pending, "ab\xC3"), "ab");
  EXPECT_EQ(pending, "\xC3");
  EXPECT_EQ(decode_chunk(pending, "\xA4x"), "\xC3\xA4x");
  EXPECT_EQ(pending, "");
  // These are two of the three bytes of "€": nothing can be shown yet, and both wait for AC.
  EXPECT_EQ(decode_chunk(pending, "\xE2\x82"), "");
  EXPECT_EQ(decode_chunk(pending, "\xAC"), "€");
  // FF can never start a UTF-8 character, so it is replaced at once instead of waiting for more
  // bytes.
  EXPECT_EQ(decode_chunk(pending, "a\xFFz"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(pending, "");
  EXPECT_EQ(decode_chunk(pending, "\xC3x"), "\xEF\xBF\xBDx") << "an invalid sequence is replaced, nothing kept";
}

// The size 10 by 2 lies below both minimums and comes out as 20 by 5. The quote in "it's" has to
// close the quoted string, add an escaped quote and open it again, or the shell would read the
// path wrongly.
TEST(Script, SizesRaisedAndFolderQuoted) {
  std::string s = start_script("export A=1;\nexport B=2;\n", "/home/velk/code/it's", 10, 2);
  EXPECT_EQ(s, "export A=1; export B=2; export TERM=xterm-256color COLORTERM=truecolor\n"
               "cd '/home/velk/code/it'\\''s' 2>/dev/null || cd ~\nstty cols 20 rows 5 2>/dev/null\n"
               "echo \"__VELK_TTY__ $(tty) $$\"\nexec bash -i");
}

// Collects the events of the terminals. Reader threads may outlive a test, so they hold it shared.
struct Events : std::enable_shared_from_this<Events> {
  // Guards `output` and `exits`. The condition given to `wait` runs with this mutex held, so it
  // reads the maps directly; calling `text` there would lock the same mutex twice.
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, std::string> output;
  // A count and not a flag, so that a second exit event for one terminal can be told from the
  // first.
  std::map<std::string, int> exits;
  Emit emit() {
    // The callback owns a share of this object through `keep`, so a late event still finds its
    // mutex and maps. `shared_from_this` needs an object already held by a shared_ptr, otherwise
    // it throws.
    return [this, keep = shared_from_this()](std::string_view kind, Json payload) {
      std::lock_guard lock(mutex);
      std::string id = payload["id"];
      if (kind == "term") output[id] += payload["data"].get<std::string>();
      if (kind == "term_exit") ++exits[id];
      changed.notify_all();
    };
  }
  // Gives the last value of `done`, so false means the limit passed without the condition coming
  // true.
  bool wait(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, done);
  }
  std::string text(const std::string& id) {
    std::lock_guard lock(mutex);
    return output[id];
  }
};

class SandboxTerminals : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!runtime::sandbox_installed()) VELK_SKIP_OR_FAIL() << "no bubblewrap";
    // The tests compare localized messages word for word, so the language is fixed first.
    i18n::set_current_language(i18n::Lang::en);
    box_.emplace(false);
    sandbox_ = program_sandbox(sandbox::new_sandbox_handle());
    ASSERT_EQ(sandbox_->run("mkdir -p /home/velk/code/proj && touch /home/velk/code/proj/hello.txt", 30).code, 0);
  }
  // Also runs after a skipped SetUp; the list is empty then and the wait succeeds at once. The ids
  // are collected before closing because the wait needs them after the terminals are gone.
  void TearDown() override {
    std::vector<std::string> ids;
    for (const Json& t : list_terminals(terminals_)) ids.push_back(t["id"].get<std::string>());
    for (const std::string& id : ids) close_terminal(terminals_, id);
    // Their readers end before the sandbox goes.
    EXPECT_TRUE(events_->wait([&] {
      return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return events_->exits[id] == 1; });
    }));
  }
  // Members are destroyed in reverse order, so the terminals and the sandbox pointer go before the
  // box.
  std::optional<sandbox_channel::testing::TestSandbox> box_;
  std::shared_ptr<Sandbox> sandbox_;
  Terminals terminals_;
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
};

TEST_F(SandboxTerminals, LsOutputArrivesAsEvents) {
  auto id = open_terminal(terminals_, sandbox_, "/home/velk/code/proj", 100, 30, events_->emit());
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(id->size(), 9u);
  EXPECT_EQ(id->front(), 't');
  EXPECT_EQ(list_terminals(terminals_), Json::array({Json{{"id", *id}, {"root", "/home/velk/code/proj"}}}));
  // The terminal also echoes what is typed. The echo holds the unevaluated sum, so only the
  // command's real output can contain END-42.
  ASSERT_TRUE(write_input(terminals_, *id, "ls; echo END-$((40+2))\n"));
  ASSERT_TRUE(events_->wait([&] { return events_->output[*id].find("END-42") != std::string::npos; }))
      << events_->text(*id);
  std::string seen = events_->text(*id);
  EXPECT_NE(seen.find("hello.txt"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("__VELK_TTY__"), std::string::npos) << "the marker line is never shown";
  // Resizing reaches the pseudo-terminal.
  ASSERT_TRUE(resize_terminal(terminals_, *id, 132, 3));
  // The three rows asked for were raised to five, and `stty size` prints rows before columns,
  // hence "5 132".
  ASSERT_TRUE(write_input(terminals_, *id, "stty size\n"));
  EXPECT_TRUE(events_->wait([&] { return events_->output[*id].find("5 132") != std::string::npos; })) << events_->text(*id);

  ASSERT_TRUE(write_input(terminals_, *id, "exit\n"));
  ASSERT_TRUE(events_->wait([&] { return events_->exits[*id] == 1; }));
  EXPECT_EQ(list_terminals(terminals_), Json::array());
  EXPECT_EQ(write_input(terminals_, *id, "ls\n").error(), "The terminal has ended.");
  EXPECT_EQ(resize_terminal(terminals_, *id, 80, 24).error(), "The terminal has ended.");
  close_terminal(terminals_, *id);  // nothing left to close: silent
}

TEST_F(SandboxTerminals, EightAtOnceThenTheNinthIsRefused) {
  // Nine openings at the same moment: exactly one is refused.
  std::vector<std::optional<std::expected<std::string, std::string>>> results(9);
  {
    // The threads join at the end of this block, so the results are complete before they are
    // counted. Each thread writes only its own slot, so the vector needs no lock.
    std::vector<std::jthread> openers;
    for (int i = 0; i < 9; ++i)
      openers.emplace_back([&, i] { results[i] = open_terminal(terminals_, sandbox_, "/home/velk/code/missing", 80, 24, events_->emit()); });
  }
  int opened = 0, refused = 0;
  std::string some_id;
  for (auto& r : results) {
    if (*r) {
      ++opened;
      some_id = **r;
    } else {
      ++refused;
      EXPECT_EQ(r->error(), "At most 8 terminals at a time.");
    }
  }
  EXPECT_EQ(opened, 8);
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(list_terminals(terminals_).size(), 8u);
  // A folder that does not exist: the shell starts in the home folder.
  ASSERT_TRUE(write_input(terminals_, some_id, "echo \"AT:$(pwd)\"\n"));
  // The carriage return marks the end of the printed path; without it a longer path below the home
  // folder would match too.
  EXPECT_TRUE(events_->wait([&] { return events_->output[some_id].find("AT:/home/velk\r") != std::string::npos; }))
      << events_->text(some_id);
  close_terminal(terminals_, some_id);
  ASSERT_TRUE(events_->wait([&] { return events_->exits[some_id] == 1; }));
  // The exit event has been seen by now, so the place of the closed terminal must be free again.
  auto next = open_terminal(terminals_, sandbox_, "/home/velk/code/proj", 80, 24, events_->emit());
  EXPECT_TRUE(next) << next.error();
}

}  // namespace
}  // namespace velk::code::term
