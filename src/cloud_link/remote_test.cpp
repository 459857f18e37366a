#include "cloud_link/remote.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <mutex>
#include <condition_variable>
#include <thread>

#include "events/mirror.hpp"
#include "i18n/i18n.hpp"
#include "cloud_link/session.hpp"
#include "cloud_link/test_support.hpp"
#include "util/test_tempdir.hpp"

namespace velk::cloud_link {
namespace {

using namespace std::chrono_literals;

// A link with a settings store and the window present; every outgoing message lands in `out`.
class CloudRemote : public ::testing::Test {
 protected:
  CloudRemote() {
    Timing t;
    t.confirm_wait = 20s;
    link = new_link(testing::config_in(tmp.path()), t, testing::vault_in(tmp.path()));
    link->app = true;
    events::set_mirror([this](std::string_view name, const nlohmann::json& payload) {
      if (name != "cloud-event") return;
      std::lock_guard lock(events_lock);
      cloud_events.push_back(payload);
    });
  }
  ~CloudRemote() override { events::set_mirror(nullptr); }
  // The "cloud-event" payloads of one kind so far.
  std::vector<nlohmann::json> events_of(std::string_view kind) {
    std::lock_guard lock(events_lock);
    std::vector<nlohmann::json> out;
    for (const auto& e : cloud_events)
      if (e.value("kind", "") == kind) out.push_back(e);
    return out;
  }
  void set_phone_confirm(bool on) {
    auto s = link->vault->read();
    s.phone_confirm = on;
    ASSERT_TRUE(link->vault->write(s));
  }
  // Whether the settings worker has finished its queue (bounded wait).
  bool settings_worker_done() {
    for (int i = 0; i < 4000; ++i) {
      {
        std::lock_guard lock(link->settings_queue_lock);
        if (!link->settings_worker) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // The one message sent, parsed.
  nlohmann::json sent() {
    auto frames = out->take_all();
    EXPECT_EQ(frames.size(), 1u);
    return frames.empty() ? nlohmann::json() : nlohmann::json::parse(frames.front());
  }
  // Answers the next confirmation that appears with `allow`, on a thread of its own.
  std::jthread answer_next(bool allow) {
    return std::jthread([this, allow] {
      for (int i = 0; i < 4000; ++i) {
        std::string id;
        {
          std::lock_guard lock(link->confirm_lock);
          if (!link->confirmations.empty()) id = link->confirmations.begin()->first;
        }
        if (!id.empty()) {
          answer_confirmation(*link, id, allow);
          return;
        }
        std::this_thread::sleep_for(5ms);
      }
    });
  }

  util::testing::TempDir tmp;
  std::shared_ptr<CloudLink> link;
  std::mutex events_lock;
  std::vector<nlohmann::json> cloud_events;
  Sender out = std::make_shared<Outbox>();
};

TEST_F(CloudRemote, TaskWaitsForTheYesAtThePc) {
  ToPc task;
  task.type = "task";
  task.id = "t-1";
  // Long enough that a question cut short would hide the end the user says yes to.
  task.prompt = "Tidy the desktop" + std::string(2500, '.') + " then empty the bin";
  {
    auto no = answer_next(false);
    remote_task(link, out, task);
  }
  auto refused = sent();
  EXPECT_EQ(refused["type"], "task_rejected");
  EXPECT_EQ(refused["error"], "pc_declined");

  bool busy = true;
  link->services.agent_busy = [&] { return busy; };
  {
    auto yes = answer_next(true);
    remote_task(link, out, task);
  }
  EXPECT_EQ(sent()["error"], i18n::message("cloud_pc_busy"));

  // Allowed and free: the window starts it (and reports back itself); nothing goes out here.
  busy = false;
  {
    auto yes = answer_next(true);
    remote_task(link, out, task);
  }
  EXPECT_TRUE(out->take_all().empty());
  {
    std::lock_guard lock(link->confirm_lock);
    EXPECT_TRUE(link->confirmations.empty());
  }
  // The question showed the whole text; only the allowed task reached the window.
  ASSERT_EQ(events_of("confirm").size(), 3u);
  EXPECT_EQ(events_of("confirm")[0]["text"], task.prompt);
  ASSERT_EQ(events_of("task").size(), 1u);
  EXPECT_EQ(events_of("task")[0]["prompt"], task.prompt);
  EXPECT_TRUE(events_of("task")[0]["chat"].is_null());

  // With the switch off the task goes to the window at once, without a question.
  set_phone_confirm(false);
  task.id = "t-2";
  remote_task(link, out, task);
  EXPECT_EQ(events_of("confirm").size(), 3u);
  ASSERT_EQ(events_of("task").size(), 2u);
  EXPECT_EQ(events_of("task")[1]["id"], "t-2");
}

TEST_F(CloudRemote, UnansweredOrWindowlessConfirmationsCountAsNo) {
  link->app = false;
  EXPECT_EQ(confirm_on_pc(*link, "task", "x"), Yes::refused);
  link->app = true;
  Timing quick = link->timing;
  quick.confirm_wait = 30ms;
  auto impatient = new_link(link->file, quick, link->vault);
  impatient->app = true;
  EXPECT_EQ(confirm_on_pc(*impatient, "task", "x"), Yes::refused);
  // An answer for an id nobody waits for changes nothing.
  answer_confirmation(*link, "no-such-id", true);
  set_phone_confirm(false);
  EXPECT_EQ(confirm_on_pc(*link, "task", "x"), Yes::given);
}

TEST_F(CloudRemote, CodeOperationsOpenOnlyWhatIsReadOnlyOrAllowed) {
  std::vector<std::string> called;
  link->services.code_call = [&](const std::string& method, const nlohmann::json&)
      -> std::expected<nlohmann::json, std::string> {
    called.push_back(method);
    if (method == "status") return nlohmann::json{{"ok", 1}};
    return std::unexpected(std::string("no such session"));
  };
  set_phone_confirm(false);
  struct Case {
    const char* method;
    bool ok;
    const char* error;
    bool reaches_code;
  };
  const Case cases[] = {
      {"status", true, "", true},
      {"git_log", false, "no such session", true},
      {"write_file", false, "pc_declined", false},   // no allow-list bound: declined without a question
      {"run_command", false, "pc_declined", false},
  };
  for (const auto& k : cases) {
    called.clear();
    remote_code(*link, out, "r", k.method, nullptr);
    auto reply = sent();
    EXPECT_EQ(reply["type"], "code_reply") << k.method;
    EXPECT_EQ(reply["ok"], k.ok) << k.method;
    EXPECT_EQ(reply["error"], k.error) << k.method;
    EXPECT_EQ(!called.empty(), k.reaches_code) << k.method;
  }
  // Allowed, but with phone_confirm on a writing operation asks first.
  set_phone_confirm(true);
  link->services.code_method_allowed = [](const std::string& m) { return m == "write_file"; };
  {
    auto no = answer_next(false);
    remote_code(*link, out, "r", "write_file", {{"prompt", "rm"}});
  }
  EXPECT_EQ(sent()["error"], "pc_declined");
}

TEST_F(CloudRemote, MissingNeighboursAnswerPlainly) {
  set_phone_confirm(false);
  remote_side_question(*link, out, "q1", "Where are we?");
  auto answer = sent();
  EXPECT_EQ(answer["req"], "q1");
  EXPECT_EQ(answer["error"], "Not available yet: side answers.");
  remote_screenshot(*link, out, "s1");
  auto shot = sent();
  EXPECT_EQ(shot["req"], "s1");
  EXPECT_EQ(shot["png_b64"], "");
}

TEST_F(CloudRemote, SettingsQuestionNeverShowsSecrets) {
  settings::CloudSettings m;
  m.autonomy = "free";
  m.api_keys = std::map<std::string, std::string>{{"openai", "sk-very-secret"}};
  m.patch = {{"api_keys", {{"anthropic", "sk-ant-secret"}}}, {"theme", "dark"}};
  const std::string text = describe_settings(m);
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_NE(text.find("autonomy: free"), std::string::npos);
  EXPECT_NE(text.find("API keys: openai"), std::string::npos);
  EXPECT_NE(text.find("theme: \"dark\""), std::string::npos);
  EXPECT_TRUE(needs_yes_key("workspace_path"));
  EXPECT_FALSE(needs_yes_key("theme"));
}

TEST_F(CloudRemote, PathsInASettingsPatchWaitForTheYes) {
  std::vector<nlohmann::json> applied;
  link->services.apply_allowed_patch = [&](const nlohmann::json& patch) -> std::expected<void, std::string> {
    applied.push_back(patch);
    return {};
  };
  settings::CloudSettings m;
  m.patch = {{"memory_vault_path", "/home/ada/elsewhere"}, {"ui_theme", "dark"}};
  {
    auto no = answer_next(false);
    apply_remote_settings(link, m);
  }
  ASSERT_TRUE(settings_worker_done());
  EXPECT_TRUE(applied.empty());
  EXPECT_NE(link->vault->read().memory_vault_path, "/home/ada/elsewhere");
  {
    auto yes = answer_next(true);
    apply_remote_settings(link, m);
  }
  ASSERT_TRUE(settings_worker_done());
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0], (nlohmann::json{{"memory_vault_path", "/home/ada/elsewhere"}}));
}

TEST_F(CloudRemote, SettingsFromThePhoneWaitForTheYes) {
  settings::CloudSettings m;
  m.autonomy = "free";
  const std::string before = link->vault->read().autonomy;
  ASSERT_NE(before, "free");
  auto no = answer_next(false);
  apply_remote_settings(link, m);
  no.join();
  // The refused message leaves the store as it was, once the worker has finished.
  ASSERT_TRUE(settings_worker_done());
  EXPECT_EQ(link->vault->read().autonomy, before);

  auto yes = answer_next(true);
  apply_remote_settings(link, m);
  yes.join();
  ASSERT_TRUE([&] {
    for (int i = 0; i < 4000; ++i) {
      if (link->vault->read().autonomy == "free") return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }());
}

// With the switch off the phone's ordinary settings apply at once, but what moves paths, keys or
// the autonomy level still asks; a no keeps it, a yes applies it.
TEST_F(CloudRemote, WithTheSwitchOffSensitiveSettingsStillAsk) {
  set_phone_confirm(false);
  std::vector<nlohmann::json> applied;
  link->services.apply_allowed_patch = [&](const nlohmann::json& patch) -> std::expected<void, std::string> {
    applied.push_back(patch);
    return {};
  };
  const auto before = link->vault->read();
  ASSERT_NE(before.autonomy, "free");
  settings::CloudSettings m;
  m.autonomy = "free";
  m.api_keys = std::map<std::string, std::string>{{"openai", "sk-phone"}};
  m.review_count = 2;
  m.patch = {{"memory_vault_path", "/home/ada/elsewhere"}, {"ui_theme", "dark"}};
  struct Case {
    bool allow;
    std::string autonomy, openai_key;
    std::size_t patches;
  };
  for (const Case& c : {Case{false, before.autonomy, before.api_keys.openai, 0}, Case{true, "free", "sk-phone", 1}}) {
    SCOPED_TRACE(c.allow);
    auto answer = answer_next(c.allow);
    apply_remote_settings(link, m);
    answer.join();
    ASSERT_TRUE(settings_worker_done());
    const auto after = link->vault->read();
    EXPECT_EQ(after.review_count, 2u);
    EXPECT_EQ(after.ui_theme, "dark");
    EXPECT_EQ(after.autonomy, c.autonomy);
    EXPECT_EQ(after.api_keys.openai, c.openai_key);
    ASSERT_EQ(applied.size(), c.patches);
    // The question named the held part only.
    const auto asked = events_of("confirm");
    ASSERT_FALSE(asked.empty());
    const std::string text = asked.back()["text"];
    EXPECT_NE(text.find("memory_vault_path"), std::string::npos) << text;
    EXPECT_EQ(text.find("ui_theme"), std::string::npos) << text;
    EXPECT_EQ(text.find("sk-phone"), std::string::npos) << text;
  }
  EXPECT_EQ(applied[0], (nlohmann::json{{"memory_vault_path", "/home/ada/elsewhere"}}));

  // Nothing sensitive: nothing to ask.
  const auto asked = events_of("confirm").size();
  settings::CloudSettings plain;
  plain.review_count = 1;
  apply_remote_settings(link, plain);
  EXPECT_EQ(link->vault->read().review_count, 1u);
  EXPECT_EQ(events_of("confirm").size(), asked);
}

// Every command the cloud can send, with the switch on: only the listed reads and brakes (and the
// session's own messages) go without a question; everything else asks at the PC first.
TEST_F(CloudRemote, OnlyTheListedCommandsRunWithoutAQuestion) {
  Timing quick = link->timing;
  quick.confirm_wait = 100ms;
  auto short_wait = new_link(link->file, quick, link->vault);
  short_wait->app = true;
  short_wait->services.code_method_allowed = [](const std::string&) { return true; };
  const char* types[] = {"task", "answer", "side_question", "steer", "cancel", "pause", "speed_up", "resume",
                         "screenshot", "sync_now", "vnc_open", "settings", "code", "ping", "lease", "pulse_ack"};
  for (const char* type : types) {
    SCOPED_TRACE(type);
    ToPc m;
    m.type = type;
    m.id = m.req = "x";
    m.method = "send";  // a code operation that is not a read
    m.settings.review_count = 1;
    const std::size_t asked = events_of("confirm").size();
    handle_message(short_wait, out, m);
    // Whatever it started has ended (a question unanswered counts as no).
    ASSERT_TRUE([&] {
      for (int i = 0; i < 4000; ++i) {
        bool idle = short_wait->running_commands.load() == 0 && short_wait->open_views.load() == 0;
        {
          std::lock_guard lock(short_wait->settings_queue_lock);
          idle = idle && !short_wait->settings_worker;
        }
        if (idle) return true;
        std::this_thread::sleep_for(5ms);
      }
      return false;
    }());
    const bool asked_now = events_of("confirm").size() > asked;
    EXPECT_EQ(asked_now, !unasked_command(type));
    (void)out->take_all();
  }
  EXPECT_TRUE(unasked_command("screenshot"));
  EXPECT_FALSE(unasked_command("speed_up"));
}

// Commands that take time run beside the session, at most kMaxRunningCommands at once: one more is
// refused at once in its own reply, and the slots come back when the commands end.
TEST_F(CloudRemote, TheCloudsCommandsRunningAtOnceAreBounded) {
  std::mutex gate_lock;
  std::condition_variable gate_cv;
  bool open = false;
  std::atomic<int> inside{0};
  link->services.code_call = [&](const std::string&, const nlohmann::json&) -> std::expected<nlohmann::json, std::string> {
    ++inside;
    std::unique_lock lock(gate_lock);
    gate_cv.wait_for(lock, 60s, [&] { return open; });
    return nlohmann::json{{"ok", 1}};
  };
  auto code = [](std::string req) {
    ToPc m;
    m.type = "code";
    m.req = std::move(req);
    m.method = "status";
    return m;
  };
  for (int i = 0; i < kMaxRunningCommands; ++i) handle_message(link, out, code("busy-" + std::to_string(i)));
  ASSERT_TRUE([&] {
    for (int i = 0; i < 4000 && inside.load() < kMaxRunningCommands; ++i) std::this_thread::sleep_for(5ms);
    return inside.load() == kMaxRunningCommands;
  }());
  handle_message(link, out, code("one-more"));
  auto refused = sent();
  EXPECT_EQ(refused["req"], "one-more");
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["error"], too_many_commands_text());
  {
    std::lock_guard lock(gate_lock);
    open = true;
  }
  gate_cv.notify_all();
  ASSERT_TRUE([&] {
    for (int i = 0; i < 4000 && link->running_commands.load() != 0; ++i) std::this_thread::sleep_for(5ms);
    return link->running_commands.load() == 0;
  }());
  EXPECT_EQ(out->take_all().size(), static_cast<std::size_t>(kMaxRunningCommands));
  handle_message(link, out, code("later"));
  ASSERT_TRUE([&] {
    for (int i = 0; i < 4000 && link->running_commands.load() != 0; ++i) std::this_thread::sleep_for(5ms);
    return link->running_commands.load() == 0;
  }());
  EXPECT_EQ(sent()["ok"], true);
}

// The texts the cloud passes on to the phone and the window shows, word for word in each language.
TEST(CloudTexts, EveryLanguageReadsAsThePhoneAndTheWindowExpect) {
  struct Case {
    const char* key;
    std::array<const char*, 6> texts;  // de, en, es, fr, it, zh
  };
  const Case cases[] = {
      {"cloud_unreachable",
       {"VELK Cloud ist nicht erreichbar: {0}", "VELK Cloud cannot be reached: {0}", "No se puede conectar con VELK Cloud: {0}",
        "VELK Cloud est inaccessible : {0}", "VELK Cloud non è raggiungibile: {0}", "无法访问 VELK Cloud：{0}"}},
      {"cloud_not_logged_in",
       {"Bitte zuerst unter Einstellungen → VELK Cloud anmelden.", "Please sign in under Settings → VELK Cloud first.",
        "Inicia sesión primero en Ajustes → VELK Cloud.", "Connectez-vous d’abord sous Paramètres → VELK Cloud.",
        "Accedi prima in Impostazioni → VELK Cloud.", "请先在 设置 → VELK Cloud 中登录。"}},
      {"cloud_pc_busy",
       {"Der PC arbeitet gerade an einer anderen Aufgabe. Versuche es gleich noch einmal.",
        "The PC is working on another task right now. Please try again in a moment.",
        "El PC está trabajando en otra tarea. Inténtalo de nuevo en un momento.",
        "Le PC travaille sur une autre tâche. Réessayez dans un instant.",
        "Il PC sta lavorando a un’altra attività. Riprova tra un attimo.", "电脑正在处理其他任务，请稍后重试。"}},
      {"cloud_confirm_needed",
       {"Dein Handy wartet auf deine Bestätigung am PC.", "Your phone is waiting for your confirmation on the PC.",
        "Tu móvil espera tu confirmación en el PC.", "Votre téléphone attend votre confirmation sur le PC.",
        "Il tuo telefono aspetta la tua conferma sul PC.", "你的手机正在等待你在电脑上确认。"}},
      {"cloud_too_many_questions",
       {"Am PC warten schon {0} Fragen auf eine Antwort. Beantworte sie zuerst und versuche es dann noch einmal.",
        "{0} questions are already waiting for an answer on the PC. Answer them first, then try again.",
        "Ya hay {0} preguntas esperando respuesta en el PC. Respóndelas primero y vuelve a intentarlo.",
        "{0} questions attendent déjà une réponse sur le PC. Répondez-y d’abord, puis réessayez.",
        "Sul PC ci sono già {0} domande in attesa di risposta. Rispondi prima a quelle, poi riprova.",
        "电脑上已有 {0} 个问题在等待回答。请先回答它们，然后重试。"}},
  };
  for (const auto& k : cases) {
    for (std::size_t i = 0; i < std::size(i18n::kAllLanguages); ++i)
      EXPECT_EQ(i18n::text(k.key, i18n::kAllLanguages[i]), std::optional<std::string_view>(k.texts[i])) << k.key << " " << i;
  }
}

// A pulse's hold and a lease's resume at the same moment: whichever comes last, the link's flag and
// the agent's hold agree afterwards, so a held task is never left running while the link thinks
// it waits (no later pulse would hold it again).
TEST_F(CloudRemote, AHoldAndAResumeAtOnceLeaveTheLinkAndTheAgentAgreeing) {
  change_status(*link, [](CloudStatus& s) { s.plan = "pro"; });
  link->services.agent_busy = [] { return true; };
  std::mutex agent_lock;
  bool agent_held = false;
  link->services.set_hold = [&](bool on) {
    std::this_thread::yield();  // the agent takes the hold in its own time
    std::lock_guard lock(agent_lock);
    agent_held = on;
  };
  ::testing::internal::CaptureStderr();
  int disagreeing = 0;
  for (int round = 0; round < 500; ++round) {
    link->was_unreachable = true;
    {
      std::lock_guard lock(agent_lock);
      agent_held = true;
    }
    std::atomic<int> ready{0};
    auto together = [&ready] {
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
    };
    std::thread pulse([&] {
      together();
      hold_for_cloud(*link, "keine Bestätigung vom Server");
    });
    std::thread lease([&] {
      together();
      resume_here(*link);
    });
    pulse.join();
    lease.join();
    std::lock_guard lock(agent_lock);
    if (link->was_unreachable.load() != agent_held) ++disagreeing;
  }
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(disagreeing, 0) << "rounds that left the link's flag and the agent's hold apart";
}

}  // namespace
}  // namespace velk::cloud_link
