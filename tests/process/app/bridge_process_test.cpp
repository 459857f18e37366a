// The built program driven over its bridge as the window drives it: every command name answers,
// argument errors read as the window expects them, projects and chats survive a restart, the event
// stream carries what a command emits, and only our own window's requests get through.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process/program_harness.hpp"
#include "core/command_table.hpp"
#include "core/dispatcher.hpp"

namespace velk::app {
namespace {
using namespace velk::app::testing::preamble;

// A snake_case code such as "unsupported_target": the form of a command's own failure codes.
bool is_code(const std::string& text) {
  // Empty text is turned away first, because front() on an empty string is undefined. The first
  // character must be a lowercase letter, so "_x" and "9x" are no codes.
  if (text.empty() || text.front() < 'a' || text.front() > 'z') return false;
  for (char c : text) {
    // One capital, blank or punctuation mark is enough to refuse the text, which keeps sentences
    // apart from codes: "invalid chat id" fails at its first blank.
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// What one request came to. A Reply left at its defaults stands for a request without an answer
// (status 0, a null value), so tests look at `answered` before they trust the rest.
struct Reply {
  bool answered = false;  // false: no HTTP answer at all (refused or dropped connection)
  int status = 0;
  std::string content_type;
  std::string body;
  json value;  // the parsed body; discarded when it is not JSON
};

// Gives each test a fresh home and runs the built program in it. A test calls start(), talks to
// the program through ok() and failed(), which both go through invoke() and request(), and ends
// with quit(). The page and the process id are held by the test and not by the fixture, so one
// test can run the program twice over the same home.
class BridgeProcess : public testing::ProgramFixture {
 protected:
  void SetUp() override {
    // An ASSERT inside make_home only leaves make_home itself; the wrapper also ends SetUp, so
    // nothing below writes into a home that was not made.
    ASSERT_NO_FATAL_FAILURE(make_home("velk-bridge", /*own_bin=*/true));
    // The desktop opener is a stub that only records what it was asked to open.
    {
      // The stream lives in its own block so that the script is flushed and closed before anything
      // runs it: Linux refuses to execute a file that is still open for writing.
      std::ofstream stub(home_ / "bin" / "xdg-open");
      // printf repeats its format for every argument, so each one gets its own line, and >> keeps
      // the lines of earlier calls. Exit code 0 tells the caller that opening worked.
      stub << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << opened_path().string() << "'\nexit 0\n";
    }
    // A file made by ofstream has no execute permission; without this step the stub could not be
    // run as a program.
    fs::permissions(home_ / "bin" / "xdg-open", fs::perms::owner_all, fs::perm_options::replace);
    env_.push_back("VELK_TEST_NO_SANDBOX=1");
    // A loopback address, so whatever is sent to this URL stays on the machine. Both entries must
    // be in env_ before start() hands it to spawn.
    env_.push_back("VELK_CLOUD_URL=http://127.0.0.1:9");
  }

  fs::path opened_path() const { return home_ / "opened.txt"; }
  // Used as the message of failing checks. GoogleTest evaluates what is streamed into a check only
  // when it fails, so passing checks do not read these files.
  std::string output() const { return read_file(stdout_path()) + read_file(log_path()); }

  // Starts `velk --headless` and answers its page address (printed on standard output).
  std::optional<Page> start(pid_t& pid) {
    // Taken before the spawn, because a second run in the same test shares this output file with
    // the first. page_address gets the length so that it can tell this run's address from one
    // printed earlier.
    std::size_t printed = read_file(stdout_path()).size();
    pid = spawn({VELK_BINARY, "--headless"}, env_, stdout_path());
    if (pid < 0) return std::nullopt;
    return page_address(printed);
  }

  // Ends the run over the bridge and answers its exit code (-1: did not end in time).
  static int quit(const Page& page, pid_t pid) {
    // EXPECT and not ASSERT: the function returns a value, which ASSERT does not allow, and the
    // exit is still waited for when the request was refused.
    Reply r = request(page, "POST", "/quit", "", {{"X-Velk-Token", page.token}});
    EXPECT_EQ(r.status, 200) << r.body;
    return wait_exit(pid, 20s, 5ms);
  }

  // The one way to the program for all helpers. Each call makes its own client, so threads can
  // call it side by side without sharing a connection. Anything but "GET" is sent as a POST, and a
  // GET ignores `body`.
  static Reply request(const Page& page, const std::string& method, const std::string& path,
                       const std::string& body, const httplib::Headers& headers) {
    httplib::Client client("127.0.0.1", page.port);
    client.set_connection_timeout(5s);
    client.set_read_timeout(30s);
    httplib::Result res = method == "GET" ? client.Get(path, headers)
                                          : client.Post(path, headers, body, "application/json");
    Reply r;
    // No answer leaves last_headers_ as the previous answer set it, so a test must check
    // `answered` before it reads headers.
    if (!res) return r;
    r.answered = true;
    r.status = res->status;
    r.content_type = res->get_header_value("Content-Type");
    r.body = res->body;
    // The last argument turns exceptions off: a body that is not JSON, such as the HTML entry
    // page, gives a discarded value instead of a throw.
    r.value = json::parse(r.body, nullptr, false);
    {
      // Requests may come from many threads at once (the concurrent saves).
      std::lock_guard lock(last_headers_mutex_);
      // The latest answer wins. The lock keeps concurrent writes whole, but the headers can be
      // matched to a request only when requests are made one after another.
      last_headers_ = res->headers;
    }
    return r;
  }

  // Sends the command name as the last part of the path and the arguments as the JSON body;
  // without arguments the body is "{}". The token travels in the header, so no cookie is needed.
  static Reply invoke(const Page& page, const std::string& command,
                      const json& args = json::object()) {
    return request(page, "POST", "/invoke/" + command, args.dump(), {{"X-Velk-Token", page.token}});
  }

  // A command that must succeed; answers its result.
  static json ok(const Page& page, const std::string& command, const json& args = json::object()) {
    // The checks do not stop the test, so the value is returned even after a failure. A command
    // without a result gives null, which equals json().
    Reply r = invoke(page, command, args);
    EXPECT_TRUE(r.answered) << command;
    EXPECT_EQ(r.status, 200) << command << " " << args.dump() << ": " << r.body;
    return r.value;
  }

  // A command that must fail; answers its error text.
  static std::string failed(const Page& page, const std::string& command, const json& args) {
    Reply r = invoke(page, command, args);
    EXPECT_TRUE(r.answered) << command;
    EXPECT_EQ(r.status, 422) << command << " " << args.dump() << ": " << r.body;
    // Exactly one key is allowed, so an error that carried a second field beside "error" would
    // fail here.
    EXPECT_TRUE(r.value.is_object() && r.value.size() == 1 && r.value.contains("error") &&
                r.value["error"].is_string())
        << r.body;
    // The form is tested again because the EXPECT above does not stop, and get<std::string>()
    // throws on any other type. A malformed error comes back as an empty string, which also fails
    // callers that demand a text.
    return r.value.is_object() && r.value.contains("error") && r.value["error"].is_string()
               ? r.value["error"].get<std::string>()
               : std::string();
  }

  // Static because request() is static, and therefore shared by all tests of this class; it holds
  // the headers of the last answer from any of them.
  static inline httplib::Headers last_headers_;
  static inline std::mutex last_headers_mutex_;
};

// Names both the key and the command twice. For "delete_chat" and "id" it gives: invalid args `id`
// for command `delete_chat`: command delete_chat missing required key id.
std::string missing_text(std::string_view command, std::string_view key) {
  return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key,
                     command, command, key);
}

// Commands without required arguments that are left out of the sweep: once built, they start long
// work, outside programs other than the desktop opener (sandbox engines, model servers, installers,
// hardware probes) or reach remote services; or they end the program (confirm_quit).
const std::set<std::string_view> kNotSwept = {
    "confirm_quit",
    "start_ollama",
    "start_desktop",
    "stop_desktop",
    "heal_desktop",
    "provision_sandbox",
    "sandbox_move_to_vm",
    "update_sandbox_programs",
    "install_update",
    "check_for_update",
    "check_models_now",
    "install_wsl",
    "setup_local_model",
    "start_openrouter_oauth",
    "cloud_login",
    "cloud_logout",
    "cloud_sync_now",
    "launch_uninstaller",
    "emergency_stop",
    "run_memory_upkeep",
    "skills_review_estimate",
    "get_virtualization",
    "get_wsl_status",
    "sandbox_engine_info",
    "get_sandbox_usage",
    "get_sandbox_status",
    "get_tools_status",
    "get_desktop_status",
    "desktop_local_programs",
    "desktop_snapshot_png",
    "get_hardware_info",
    "get_local_recommendations",
    "mic_privacy",
    "realtime_available",
    "chat_models",
    "list_free_models",
    "test_openrouter_connection",
    "get_tier_availability",
    "velk_ai_status",
    "mesh_status",
    "mesh_forecast",
    "mesh_host_stats",
    "mesh_installed",
    "undo_last_task",
    "undo_desktop_edits",
    "undo_memory_upkeep",
};

// Calls the commands of the table with an empty argument object. One with a required argument must
// fail in decoding with the exact text; one without must either succeed or fail with a known kind
// of text. The opener commands that succeeded are then checked against the stub's record.
TEST_F(BridgeProcess, EveryCommandNameAnswersAndTheProgramKeepsServing) {
  // Catches an entry whose command was renamed or removed, which would otherwise only show as a
  // wrong count after the sweep. It runs before the program is started.
  for (auto name : kNotSwept) ASSERT_TRUE(core::find_command(name)) << name << " is no command";

  pid_t pid = -1;
  auto page = start(pid);
  ASSERT_TRUE(page) << output();

  std::size_t swept = 0;
  std::set<std::string> opened;  // the opener commands that answered success
  for (const core::CommandSpec& spec : core::command_table()) {
    const std::string name(spec.name);
    // The first required key in the table's order, because decoding is expected to report that one
    // when several are missing.
    std::optional<std::string_view> required;
    for (const auto& arg : spec.args) {
      if (!core::is_optional(arg.type)) {
        required = arg.key;
        break;
      }
    }
    // Being listed is not enough to be skipped: a listed command with a required argument is still
    // called, since its decoding fails before it can do anything.
    if (!required && kNotSwept.contains(spec.name)) continue;
    ++swept;
    Reply r = invoke(*page, name, json::object());
    ASSERT_TRUE(r.answered) << name << " dropped the connection\n" << output();
    if (required) {
      // Decoding fails before any body runs, built or not.
      EXPECT_EQ(r.status, 422) << name << ": " << r.body;
      // Compares the whole parsed body, so an additional key fails as well as a different text.
      EXPECT_EQ(r.value, json({{"error", missing_text(name, *required)}}))
          << name << ": " << r.body;
      continue;
    }
    EXPECT_TRUE(r.status == 200 || r.status == 422) << name << ": " << r.status << " " << r.body;
    EXPECT_TRUE(r.content_type.starts_with("application/json")) << name << ": " << r.content_type;
    // Stops here, because the checks below index into the value.
    ASSERT_FALSE(r.value.is_discarded()) << name << " answered no JSON: " << r.body;
    if (r.status == 422) {
      ASSERT_TRUE(r.value.is_object() && r.value.contains("error") && r.value["error"].is_string())
          << name << ": " << r.body;
      std::string text = r.value["error"];
      // Two texts are accepted from a command that decoded its arguments: the fixed one for a
      // command that is not built, or a snake_case code of its own.
      EXPECT_TRUE(text == core::not_built_text(name) || is_code(text))
          << name << " failed with an unexpected text: " << text;
    } else if (name.starts_with("open_")) {
      opened.insert(name);
    }
  }
  // Also proves that each listed command was really skipped. With 10 commands and 2 listed, 8 must
  // be swept; if one of the 2 took a required argument, the count would be 9.
  EXPECT_EQ(swept, core::kCommandCount - kNotSwept.size());

  // What the opener commands opened went to the desktop opener (here the recording stub), each
  // target as one argument on a line of its own.
  const std::pair<std::string, std::string> targets[] = {
      {"open_logs_folder", (home_ / ".velk" / "logs").string()},
      {"open_host_workspace", ok(*page, "get_host_workspace_path").get<std::string>()},
  };
  for (const auto& [command, target] : targets) {
    // An opener that answered with an error, for instance because it is not built, has nothing to
    // show in the record.
    if (!opened.contains(command)) continue;
    EXPECT_TRUE(target.starts_with(home_.string()))
        << command << " opens outside the home: " << target;
    // The opener is a process of its own and may write after the reply has come, so the record is
    // polled. The target is captured through an initializer, which also works where a compiler
    // refuses to capture a structured binding directly.
    EXPECT_TRUE(wait_until([&, &target = target] {
      // The added newline lets the first line match like the others. Searching for the target
      // between two newlines accepts whole lines only, so "/h/logs/old" does not count as
      // "/h/logs".
      std::string lines = "\n" + read_file(opened_path());
      return lines.find("\n" + target + "\n") != std::string::npos;
    })) << command
        << " did not reach the opener: " << read_file(opened_path());
  }

  // Names that are no command, including near misses of real ones.
  for (std::string name :
       {"no_such_command", "Get_App_Info", "get_app_inf", "get_app_infos", "get_app_info/x"}) {
    // The names differ by letter case, one letter less, one letter more and a further path part.
    // An unknown name gets the same 422 and error form as a failing command, and the text repeats
    // everything behind "/invoke/".
    Reply r = invoke(*page, name);
    ASSERT_TRUE(r.answered) << name;
    EXPECT_EQ(r.status, 422) << name << ": " << r.body;
    EXPECT_EQ(r.value, json({{"error", "Command " + name + " not found"}}))
        << name << ": " << r.body;
  }

  // Still serving, and still ends in order.
  EXPECT_EQ(ok(*page, "get_app_info")["name"], "VELK");
  // With WNOHANG, 0 means that the child is still running. Had it ended, the call would return its
  // process id instead.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "the program ended during the sweep\n"
                                                 << output();
  EXPECT_EQ(quit(*page, pid), 0) << output();
}

// Holds the texts of argument errors to the letter, since the window reads them. The cases go
// through failed(), which also demands status 422 and the one-key error form.
TEST_F(BridgeProcess, MissingAndMistypedArgumentsGiveTheExactTexts) {
  pid_t pid = -1;
  auto page = start(pid);
  ASSERT_TRUE(page) << output();
  struct Case {
    const char* command;
    json args;
    std::string error;
  };
  // A wrong kind of JSON value is an "invalid type", while a number of the right kind outside the
  // range is an "invalid value": 1.5 for an i64 is the first, -1 for a u32 the second. In the last
  // case {"a", 1} becomes the array ["a",1], because its elements are not pairs, and the error
  // names the element at fault.
  const Case cases[] = {
      {"delete_chat", json::object(), missing_text("delete_chat", "id")},
      {"delete_chat",
       {{"id", 5}},
       "invalid args `id` for command `delete_chat`: invalid type: integer `5`, expected a string"},
      {"create_project",
       {{"name", "A"}, {"description", ""}, {"activate", "yes"}},
       "invalid args `activate` for command `create_project`: invalid type: string \"yes\", "
       "expected a boolean"},
      {"create_project",
       {{"name", "A"}, {"description", ""}, {"folder", 3}, {"activate", true}},
       "invalid args `folder` for command `create_project`: invalid type: integer `3`, expected a "
       "string"},
      {"activity_since",
       {{"since", 1.5}},
       "invalid args `since` for command `activity_since`: invalid type: floating point `1.5`, "
       "expected i64"},
      {"set_sandbox_disk",
       {{"gb", -1}},
       "invalid args `gb` for command `set_sandbox_disk`: invalid value: integer `-1`, expected "
       "u32"},
      {"save_settings",
       {{"newSettings", true}},
       "invalid args `newSettings` for command `save_settings`: invalid type: boolean `true`, "
       "expected struct AppSettings"},
      {"set_sandbox_tools",
       {{"tools", {"a", 1}}},
       "invalid args `tools` for command `set_sandbox_tools`: invalid type: integer `1`, expected "
       "a string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failed(*page, c.command, c.args), c.error) << c.command << " " << c.args.dump();
  }
  // None of those reached a body: no project was made.
  json projects = ok(*page, "list_projects");
  ASSERT_TRUE(projects.is_array()) << projects.dump();
  // The one project is the default. Had a create_project call with the name "A" got through, there
  // would be two.
  EXPECT_EQ(projects.size(), 1u) << projects.dump();
  EXPECT_EQ(quit(*page, pid), 0) << output();
}

// Answers the first item whose `key` equals `value`, or null. The pointer leads into `list`, so it
// must not be used after that list is assigned anew or destroyed.
const json* find_by(const json& list, const std::string& key, const json& value) {
  for (const auto& item : list) {
    // contains() must come first: operator[] on a const object requires that the key exists.
    if (item.is_object() && item.contains(key) && item[key] == value) return &item;
  }
  return nullptr;
}

// Keeps the order of the list, so tests can compare sorting as well as content. An item without an
// id gives an empty string and still counts.
std::vector<std::string> ids_of(const json& list) {
  std::vector<std::string> ids;
  for (const auto& item : list) ids.push_back(item.value("id", std::string()));
  return ids;
}

// The names in a folder (and its subfolders) that are temporary files of interrupted saves.
std::vector<std::string> temporaries(const fs::path& folder) {
  std::vector<std::string> out;
  // With an error code the iterator does not throw: for a folder that does not exist the loop is
  // not entered and the result is empty.
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.ends_with(".tmp")) out.push_back(it->path().string());
  }
  return out;
}

// Many saves of one file at once, as a burst from the window: every save is acknowledged, and the
// file always holds exactly one of the texts sent, never two spliced together. What killed saves
// of an earlier run left behind is gone once the program has started.
TEST_F(BridgeProcess, ConcurrentSavesEachLeaveOneWholeTextAndLeftoversAreCleanedAtStart) {
  const fs::path data = home_ / ".velk";
  const std::string stale = ".about-me.md.velk999999999-00000000deadbeef.tmp";
  // Four leftovers in four places: the profile folder, the data folder itself, the code sessions
  // and the chats. Each is named after its target file with a dot in front and a ".velk…tmp"
  // ending.
  for (const fs::path& leftover : {data / "profile" / stale, data / ".vault.enc.velk999999999-0123456789abcdef.tmp",
                                   data / "code" / "sessions" / ".s1.json.velk999999999-0123456789abcdef.tmp",
                                   data / "chats" / ".c1.json.velk999999999-0123456789abcdef.tmp"}) {
    // The program has not yet run in this home, so the folders must be made here.
    fs::create_directories(leftover.parent_path());
    std::ofstream(leftover) << "half a save";
  }
  pid_t pid = -1;
  auto page = start(pid);
  ASSERT_TRUE(page) << output();
  // Cleaned at start: no command has touched the chats or the code sessions yet.
  EXPECT_EQ(temporaries(data), std::vector<std::string>{});

  // The vault's place is asked of the program instead of being assumed, and the note is later read
  // from there.
  const fs::path vault = ok(*page, "get_memory_overview")["vault_path"].get<std::string>();
  // Serves both as the note's id in the command and as its path below the vault; the folder part
  // shows that ids may name subfolders.
  const std::string note = "30 Notizen/Einkauf.md";
  constexpr int kSaves = 200;
  auto text = [](const char* kind, int i) {
    // Texts differ in heading, length and, between neighbours, filler letter, so a mix of two
    // matches none of them. Number 0 has 2000 times 'a'; number 199 has 2000 + 199 * 37 = 9363
    // times 'r', as 199 % 26 is 17.
    return fmt::format("# {} {}\n", kind, i) + std::string(2000 + static_cast<std::size_t>(i) * 37, static_cast<char>('a' + i % 26));
  };
  std::atomic<int> refused{0};
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  std::vector<std::thread> senders;
  for (int i = 0; i < kSaves; ++i) {
    // The number is copied because the loop goes on changing it; the rest is captured by reference
    // and outlives the threads, which are joined below.
    senders.emplace_back([&, i] {
      // Even numbers save the profile and odd ones the note, so 100 saves compete for each of the
      // two files.
      const bool profile = i % 2 == 0;
      Reply r = profile ? invoke(*page, "save_profile", {{"text", text("profile", i)}})
                        : invoke(*page, "write_memory_note", {{"id", note}, {"content", text("note", i)}});
      if (!r.answered || r.status != 200) {
        ++refused;
        // The vector is shared by all senders and needs the lock; the counter is atomic and does
        // not.
        std::lock_guard lock(failures_mutex);
        failures.push_back(std::to_string(r.status) + " " + r.body);
      }
    });
  }
  // After the joins no sender is left, so `failures` and the files can be read without a lock.
  for (auto& t : senders) t.join();
  EXPECT_EQ(refused.load(), 0) << (failures.empty() ? "" : failures.front());

  std::set<std::string> profiles, notes;
  // The profile is expected on disk with one more newline than was sent, the note exactly as sent.
  // Which save comes last is not fixed, so any text of the matching set will do.
  for (int i = 0; i < kSaves; i += 2) profiles.insert(text("profile", i) + "\n");
  for (int i = 1; i < kSaves; i += 2) notes.insert(text("note", i));
  const std::string profile_now = read_file(data / "profile" / "about-me.md");
  // Prints only the first 40 characters and the size, as a text can be over 9000 characters long.
  EXPECT_TRUE(profiles.contains(profile_now)) << profile_now.substr(0, 40) << " (" << profile_now.size() << " bytes)";
  const std::string note_now = read_file(vault / note);
  EXPECT_TRUE(notes.contains(note_now)) << note_now.substr(0, 40) << " (" << note_now.size() << " bytes)";
  EXPECT_EQ(temporaries(data / "profile"), std::vector<std::string>{});
  EXPECT_EQ(temporaries(vault), std::vector<std::string>{});
  EXPECT_EQ(quit(*page, pid), 0);
}

// Walks projects and chats through their changes, ends the program, starts it again over the same
// home and expects the lists as they were left. The commands that change projects answer the whole
// new list, which is why `projects` is assigned again after each of them.
TEST_F(BridgeProcess, ProjectsAndChatsAreKeptAcrossARestart) {
  pid_t pid = -1;
  auto page = start(pid);
  ASSERT_TRUE(page) << output();

  json projects = ok(*page, "list_projects");
  ASSERT_EQ(projects.size(), 1u) << projects.dump();
  EXPECT_EQ(projects[0]["id"], "default");
  EXPECT_EQ(projects[0]["active"], true);
  EXPECT_EQ(projects[0]["is_default"], true);

  // Alpha in a folder of its own, not activated; Beta in the default place, activated.
  fs::path alpha_folder = home_ / "Work" / "Alpha";
  projects = ok(*page, "create_project",
                {{"name", "Alpha"},
                 {"description", "first"},
                 {"folder", alpha_folder.string()},
                 {"activate", false}});
  ASSERT_EQ(projects.size(), 2u) << projects.dump();
  const json* alpha = find_by(projects, "name", "Alpha");
  ASSERT_TRUE(alpha) << projects.dump();
  // The id is copied out, because `alpha` points into `projects` and is no longer valid once that
  // is assigned below.
  const std::string alpha_id = (*alpha)["id"];
  EXPECT_EQ((*alpha)["vault"], alpha_folder.string());
  EXPECT_EQ((*alpha)["active"], false);
  EXPECT_TRUE(fs::is_directory(alpha_folder / "00 Kern")) << "the new project's vault is prepared";

  projects =
      ok(*page, "create_project", {{"name", "Beta"}, {"description", ""}, {"activate", true}});
  ASSERT_EQ(projects.size(), 3u) << projects.dump();
  const json* beta = find_by(projects, "name", "Beta");
  ASSERT_TRUE(beta) << projects.dump();
  const std::string beta_id = (*beta)["id"];
  const fs::path beta_folder = (*beta)["vault"].get<std::string>();
  EXPECT_EQ((*beta)["active"], true);
  // Activating Beta must take the mark from the default project.
  EXPECT_EQ(find_by(projects, "id", "default")->at("active"), false);
  EXPECT_TRUE(beta_folder.string().starts_with(home_.string())) << beta_folder;
  EXPECT_TRUE(fs::is_directory(beta_folder / "00 Kern")) << beta_folder;

  // A clashing name, an unknown id and the default project's deletion are refused.
  EXPECT_FALSE(
      failed(*page, "create_project", {{"name", "alpha"}, {"description", ""}, {"activate", false}})
          .empty());
  // An id that no project has must be refused rather than ignored; the exact text is left open
  // here.
  EXPECT_FALSE(failed(*page, "switch_project", {{"id", "nope"}}).empty());
  EXPECT_FALSE(failed(*page, "delete_project", {{"id", "default"}, {"deleteFiles", true}}).empty());
  EXPECT_TRUE(fs::is_directory(home_ / "Documents" / "VELK Memory" / "00 Kern"))
      << "the default vault stays";

  projects = ok(*page, "switch_project", {{"id", alpha_id}});
  EXPECT_EQ(find_by(projects, "id", alpha_id)->at("active"), true) << projects.dump();
  EXPECT_EQ(find_by(projects, "id", beta_id)->at("active"), false) << projects.dump();
  projects = ok(*page, "update_project",
                {{"id", alpha_id}, {"name", "Alpha Two"}, {"description", "renamed"}});
  EXPECT_EQ(find_by(projects, "id", alpha_id)->at("name"), "Alpha Two") << projects.dump();
  EXPECT_EQ(find_by(projects, "id", alpha_id)->at("description"), "renamed") << projects.dump();

  // Beta goes with its vault's contents.
  projects = ok(*page, "delete_project", {{"id", beta_id}, {"deleteFiles", true}});
  // Three projects less Beta leaves the default and Alpha.
  EXPECT_EQ(projects.size(), 2u) << projects.dump();
  EXPECT_FALSE(find_by(projects, "id", beta_id)) << projects.dump();
  // Looks at the vault's contents; whether the emptied folder itself stays is not tested.
  EXPECT_FALSE(fs::exists(beta_folder / "00 Kern")) << beta_folder;
  EXPECT_TRUE(fs::is_directory(alpha_folder / "00 Kern"));
  // Gamma goes and leaves its files.
  fs::path gamma_folder = home_ / "Work" / "Gamma";
  projects = ok(*page, "create_project",
                {{"name", "Gamma"},
                 {"description", ""},
                 {"folder", gamma_folder.string()},
                 {"activate", false}});
  const std::string gamma_id = find_by(projects, "name", "Gamma")->at("id");
  projects = ok(*page, "delete_project", {{"id", gamma_id}, {"deleteFiles", false}});
  EXPECT_EQ(projects.size(), 2u) << projects.dump();
  EXPECT_TRUE(fs::is_directory(gamma_folder / "00 Kern")) << "kept without deleteFiles";

  // Three chats, listed newest first, searched by word, one deleted.
  auto chat = [](const std::string& id, const std::string& title, int updated,
                 const std::string& words) {
    // Builds a chat of one turn. The "extra" object is there to show that a field beside the usual
    // ones is kept and returned.
    return json{{"id", id},
                {"title", title},
                {"updated", updated},
                {"extra", {{"kept", true}}},
                {"turns", json::array({{{"prompt", words}, {"answer", "ok"}}})}};
  };
  // The times 100, 300 and 200 are out of step with the order of saving, so the expected c2, c3,
  // c1 can come neither from that order nor from its reverse.
  ok(*page, "save_chat", {{"chat", chat("c1", "Apple pie", 100, "bake a pie with apples")}});
  ok(*page, "save_chat", {{"chat", chat("c2", "Bicycle", 300, "fix the bicycle chain")}});
  ok(*page, "save_chat", {{"chat", chat("c3", "Pear pie", 200, "bake a pie with pears")}});
  EXPECT_EQ(failed(*page, "save_chat", {{"chat", chat("bad id!", "x", 1, "x")}}),
            "invalid chat id");
  json chats = ok(*page, "list_chats");
  EXPECT_EQ(ids_of(chats), (std::vector<std::string>{"c2", "c3", "c1"})) << chats.dump();
  EXPECT_EQ(chats[0]["extra"], json({{"kept", true}})) << "a chat comes back as the window sent it";
  // Both words must match in any letter case: c3 and c1 hold "bake" and "pie", c2 holds neither.
  // The hits are sorted newest first like the list.
  json hits = ok(*page, "search_chats", {{"project", "default"}, {"query", "bake PIE"}});
  EXPECT_EQ(ids_of(hits), (std::vector<std::string>{"c3", "c1"})) << hits.dump();
  // The chats were saved without naming a project and count as the default's, although Alpha is
  // the active project at this point.
  EXPECT_EQ(ok(*page, "search_chats", {{"project", alpha_id}, {"query", "pie"}}), json::array());
  EXPECT_EQ(ok(*page, "delete_chat", {{"id", "c3"}}), json());
  EXPECT_EQ(ids_of(ok(*page, "list_chats")), (std::vector<std::string>{"c2", "c1"}));

  // The first run must have ended before the second starts, or the second would not show what was
  // stored. A failure here therefore stops the test.
  ASSERT_EQ(quit(*page, pid), 0) << output();

  // The next run reads what the first one stored.
  pid_t again_pid = -1;
  auto again = start(again_pid);
  ASSERT_TRUE(again) << output();
  // Every run makes a new token, so a page of the earlier run cannot go on talking to this one.
  EXPECT_NE(again->token, page->token);
  projects = ok(*again, "list_projects");
  EXPECT_EQ(ids_of(projects), (std::vector<std::string>{"default", alpha_id})) << projects.dump();
  const json* kept = find_by(projects, "id", alpha_id);
  ASSERT_TRUE(kept) << projects.dump();
  EXPECT_EQ(kept->at("name"), "Alpha Two");
  EXPECT_EQ(kept->at("description"), "renamed");
  EXPECT_EQ(kept->at("active"), true);
  EXPECT_EQ(kept->at("vault"), alpha_folder.string());
  chats = ok(*again, "list_chats");
  EXPECT_EQ(ids_of(chats), (std::vector<std::string>{"c2", "c1"})) << chats.dump();
  // Of the two chats with "pie", c3 was deleted before the restart and must not return through the
  // search either.
  EXPECT_EQ(ids_of(ok(*again, "search_chats", {{"project", "default"}, {"query", "pie"}})),
            (std::vector<std::string>{"c1"}));
  EXPECT_EQ(quit(*again, again_pid), 0) << output();
}

// Every message on a stream is one data line of the event form closed by a blank line; comment
// lines (": connected", ": ping") stand alone.
void expect_event_form(const std::string& stream) {
  // Goes through the stream line by line with one piece of state: whether the next line must be
  // the blank one that closes a message. getline drops the newline, so that line reads as "".
  std::istringstream lines(stream);
  std::string line;
  bool blank_expected = false;
  while (std::getline(lines, line)) {
    if (blank_expected) {
      EXPECT_EQ(line, "") << stream;
      blank_expected = false;
      continue;
    }
    // Blank lines met here follow a comment line, since the one after a message is taken above.
    if (line.empty() || line.starts_with(":")) continue;
    ASSERT_TRUE(line.starts_with("data: ")) << line;
    // Drops the six characters of "data: " and leaves the JSON.
    json message = json::parse(line.substr(6), nullptr, false);
    ASSERT_TRUE(message.is_object() && message.size() == 2 && message.contains("event") &&
                message["event"].is_string() && message.contains("payload"))
        << line;
    blank_expected = true;
  }
}

TEST_F(BridgeProcess, EventStreamClientsReceiveWhatACommandEmits) {
  pid_t pid = -1;
  auto page = start(pid);
  ASSERT_TRUE(page) << output();

  // The tests' way (header) and the page's way (the cookie its address set).
  EventReader by_header(*page, {{"X-Velk-Token", page->token}});
  EventReader by_cookie(*page, {{"Cookie", "velk_token=" + page->token}});
  for (const EventReader* reader : {&by_header, &by_cookie}) {
    // Both streams must be open before the command is sent; an event emitted earlier would not
    // reach a client that connects afterwards.
    ASSERT_TRUE(wait_until([&] { return reader->seen(": connected\n\n"); }))
        << "the stream did not open: " << reader->status();
  }

  ok(*page, "set_settings", {{"patch", {{"close_to_tray", false}}}});
  // The exact bytes of the message, including the order of its keys and the absence of blanks. The
  // payload is null: the event says that settings changed, not which.
  const std::string frame = "data: {\"event\":\"settings-changed\",\"payload\":null}\n\n";
  for (EventReader* reader : {&by_header, &by_cookie}) {
    EXPECT_TRUE(wait_until([&] { return reader->seen(frame); }, 10s)) << reader->received();
    // Reading is ended before the received text is examined as a whole.
    reader->stop();
    EXPECT_EQ(reader->status(), 200);
    EXPECT_TRUE(reader->content_type().starts_with("text/event-stream")) << reader->content_type();
    expect_event_form(reader->received());
  }

  // A failed change emits nothing and changes nothing.
  EventReader later(*page, {{"X-Velk-Token", page->token}});
  ASSERT_TRUE(wait_until([&] { return later.seen(": connected\n\n"); }));
  EXPECT_FALSE(failed(*page, "set_settings", {{"patch", {{"close_to_tray", "yes"}}}}).empty());
  // This valid change serves as a marker. Its event comes after any that the refused change could
  // have caused, so once it has arrived there is nothing more to wait for.
  ok(*page, "set_settings", {{"patch", {{"start_with_computer", false}}}});
  ASSERT_TRUE(wait_until([&] { return later.seen(frame); }, 10s)) << later.received();
  later.stop();
  std::string stream = later.received();
  // The first and the last occurrence are the same, hence there is exactly one. Both changes would
  // send identical bytes, so a second one would show here.
  EXPECT_EQ(stream.find(frame), stream.rfind(frame)) << "one event for the one change: " << stream;
  // Still the value set at the start of the test; the refused "yes" did not replace it.
  EXPECT_EQ(ok(*page, "get_settings")["close_to_tray"], false);
  EXPECT_EQ(quit(*page, pid), 0) << output();
}

// Sends the same kinds of request with different tokens, hosts and origins and compares the
// status, then looks at the entry page, its policy header and its cookie.
TEST_F(BridgeProcess, OnlyOurOwnWindowsRequestsGetThroughAndPagesCarryThePolicy) {
  pid_t pid = -1;
  auto page = start(pid);
  ASSERT_TRUE(page) << output();
  const std::string port = std::to_string(page->port);
  // As long as the real token and different from its first character on: a token starting with 'a'
  // gives all 'b', any other gives all 'a'. A refusal thus cannot be due to the length.
  const std::string wrong(page->token.size(), page->token[0] == 'a' ? 'b' : 'a');
  struct Case {
    const char* what;
    std::string method, path;
    httplib::Headers headers;
    int status;
  };
  // The host and origin rows carry the right token and are still refused, so the token alone does
  // not let a request in. The accepted rows cover the header, the cookie and the query as carriers
  // of the token, and the program's own origin.
  const Case cases[] = {
      {"no token", "POST", "/invoke/get_app_info", {}, 403},
      {"wrong token", "POST", "/invoke/get_app_info", {{"X-Velk-Token", wrong}}, 403},
      {"token prefix",
       "POST",
       "/invoke/get_app_info",
       {{"X-Velk-Token", page->token.substr(0, 10)}},
       403},
      {"wrong cookie", "POST", "/invoke/get_app_info", {{"Cookie", "velk_token=" + wrong}}, 403},
      {"wrong query token", "POST", "/invoke/get_app_info?token=" + wrong, {}, 403},
      {"host by name",
       "POST",
       "/invoke/get_app_info",
       {{"X-Velk-Token", page->token}, {"Host", "localhost:" + port}},
       403},
      {"foreign host",
       "POST",
       "/invoke/get_app_info",
       {{"X-Velk-Token", page->token}, {"Host", "evil.example:" + port}},
       403},
      {"host without port",
       "POST",
       "/invoke/get_app_info",
       {{"X-Velk-Token", page->token}, {"Host", "127.0.0.1"}},
       403},
      {"foreign origin",
       "POST",
       "/invoke/get_app_info",
       {{"X-Velk-Token", page->token}, {"Origin", "http://evil.example"}},
       403},
      {"origin by name",
       "POST",
       "/invoke/get_app_info",
       {{"X-Velk-Token", page->token}, {"Origin", "http://localhost:" + port}},
       403},
      {"null origin",
       "POST",
       "/invoke/get_app_info",
       {{"X-Velk-Token", page->token}, {"Origin", "null"}},
       403},
      {"events without token", "GET", "/events", {}, 403},
      {"page without token", "GET", "/", {}, 403},
      {"quit with wrong token", "POST", "/quit", {{"X-Velk-Token", wrong}}, 403},
      {"header token", "POST", "/invoke/get_app_info", {{"X-Velk-Token", page->token}}, 200},
      {"own origin",
       "POST",
       "/invoke/get_app_info",
       {{"X-Velk-Token", page->token}, {"Origin", "http://127.0.0.1:" + port}},
       200},
      {"cookie token",
       "POST",
       "/invoke/get_app_info",
       {{"Cookie", "velk_token=" + page->token}},
       200},
      {"query token", "POST", "/invoke/get_app_info?token=" + page->token, {}, 200},
  };
  for (const auto& c : cases) {
    Reply r = request(*page, c.method, c.path, "{}", c.headers);
    ASSERT_TRUE(r.answered) << c.what;
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    // The policy header is demanded on refusals as well as on answers.
    EXPECT_FALSE(last_headers_.find("Content-Security-Policy") == last_headers_.end()) << c.what;
    if (c.status == 200) {
      EXPECT_EQ(r.value["name"], "VELK") << c.what;
    }
    if (c.status == 403) {
      // A refusal must not carry the command's result; "name" is the field that the accepted rows
      // find in it.
      EXPECT_EQ(r.body.find("\"name\""), std::string::npos) << c.what << ": " << r.body;
    }
  }
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "a refused quit must not end the program";

  // The entry page: the same page for the root, its own name and any unknown path.
  std::string entry;
  for (std::string path : {"/", "/index.html", "/no/such/page"}) {
    Reply r = request(*page, "GET", path, "", {{"X-Velk-Token", page->token}});
    ASSERT_TRUE(r.answered) << path;
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_TRUE(r.content_type.starts_with("text/html")) << path << ": " << r.content_type;
    // The iterator points into last_headers_, which the next request replaces, so it is used up
    // before the loop goes on.
    auto policy = last_headers_.find("Content-Security-Policy");
    ASSERT_NE(policy, last_headers_.end()) << path;
    EXPECT_NE(policy->second.find("default-src 'self'"), std::string::npos) << policy->second;
    EXPECT_NE(policy->second.find("object-src 'none'"), std::string::npos) << policy->second;
    EXPECT_NE(r.body.find("<html"), std::string::npos) << path;
    // The first path's page becomes the measure for the others.
    if (entry.empty()) entry = r.body;
    EXPECT_EQ(r.body, entry) << path << " serves another page";
  }
  // The page address itself sets the cookie the page's later requests carry.
  Reply first = request(*page, "GET", "/?token=" + page->token, "", {});
  EXPECT_EQ(first.status, 200);
  auto cookie = last_headers_.find("Set-Cookie");
  ASSERT_NE(cookie, last_headers_.end());
  // The whole header is compared, so a lost attribute fails. HttpOnly hides the cookie from page
  // scripts, and SameSite=Strict keeps browsers from adding it to requests that other sites start.
  EXPECT_EQ(cookie->second, "velk_token=" + page->token + "; HttpOnly; SameSite=Strict; Path=/");

  EXPECT_EQ(quit(*page, pid), 0) << output();
}

}  // namespace
}  // namespace velk::app
