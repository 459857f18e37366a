/*
 * Connects the chat agent to the skill store: it lists skills in the prompt, finds those a task
 * names, takes in skills the agent writes and copies skill files to the sandbox. Lookups for a
 * task go through usable_skills, so the prompt, mentions and use_skill share one filter for
 * usability and privacy. A skill the agent saves passes through approval_outcome, which approves
 * it, deletes it or leaves it waiting. The process-wide sandbox hooks are guarded by a mutex and
 * handed out as a copy.
 */
#include "skills/agent.hpp"
#include "i18n/i18n.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>

#include "helpers/regex.hpp"
#include "helpers/text.hpp"
#include "helpers/unicode.hpp"
#include "json/json.hpp"
#include "memory/files.hpp"
#include "memory/note.hpp"
#include "util/atomic_write.hpp"

namespace velk::skills {
namespace {

// Reads the store anew on each call, so an approval, deletion or revocation shows at the next
// lookup.
std::vector<Skill> usable_skills(bool private_task) {
  std::vector<Skill> out;
  for (auto& s : list_skills())
    if (s.usable() && visible_to_task(s, private_task)) out.push_back(std::move(s));
  return out;
}

std::mutex& sandbox_mutex() {
  static std::mutex m;
  return m;
}
// Callers hold sandbox_mutex(). Until real hooks are set, upload returns an error, so
// sandbox_skill_dir fails at the first file and never reaches run.
SkillSandbox& sandbox_slot() {
  static SkillSandbox s{
      [](const std::string&, const std::string&, const std::string&) -> std::expected<std::string, std::string> {
        return std::unexpected(std::string("The sandbox is not set up."));
      },
      [](const std::string&, int) {}};
  return s;
}

}  // namespace

bool visible_to_task(const Skill& skill, bool private_task) { return private_task || !skill.is_private; }

std::string prompt_section(i18n::Lang lang, bool private_task) {
  std::vector<Skill> usable = usable_skills(private_task);
  // The tools' names and their input's form stay as the model writes them.
  if (usable.empty()) {
    return std::string(i18n::pick(
        "\n\n# Skills\nNone yet. When you solved something hard that may come again, record the procedure with "
        "save_skill: <name> ::: <when it fits, one sentence> ::: <instructions in Markdown>.",
        "\n\n# Skills\nNoch keine. Hast du etwas Schwieriges gelöst, das wieder vorkommen kann, halte den Ablauf mit "
        "save_skill fest: <Name> ::: <wann er passt, ein Satz> ::: <Anleitung in Markdown>.",
        "\n\n# Habilidades\nTodavía ninguna. Cuando hayas resuelto algo difícil que pueda repetirse, guarda el "
        "procedimiento con save_skill: <nombre> ::: <cuándo encaja, una frase> ::: <instrucciones en Markdown>.",
        lang));
  }
  std::string out(i18n::pick(
      "\n\n# Skills\nProven instructions. If one fits the task, load it first with use_skill: <name> and follow it. "
      "When you solved something hard that may come again, record the procedure with save_skill: <name> ::: <when it "
      "fits, one sentence> ::: <instructions in Markdown>.\n",
      "\n\n# Skills\nBewährte Anleitungen. Passt einer zur Aufgabe, lade ihn zuerst mit use_skill: <name> und folge "
      "ihm. Hast du etwas Schwieriges gelöst, das wieder vorkommen kann, halte den Ablauf mit save_skill fest: <Name> "
      "::: <wann er passt, ein Satz> ::: <Anleitung in Markdown>.\n",
      "\n\n# Habilidades\nInstrucciones probadas. Si una encaja con la tarea, cárgala primero con use_skill: <nombre> "
      "y síguela. Cuando hayas resuelto algo difícil que pueda repetirse, guarda el procedimiento con save_skill: "
      "<nombre> ::: <cuándo encaja, una frase> ::: <instrucciones en Markdown>.\n",
      lang));
  // Bounds the prompt's growth: at most 40 skills are listed, with descriptions shortened to 160.
  // Skills past the 40th can still be found by mention or use_skill.
  for (std::size_t i = 0; i < usable.size() && i < 40; ++i) {
    // The heading already ends in a newline, so the separator goes only between entries and the
    // section ends without one.
    if (i) out.push_back('\n');
    out += "- " + usable[i].slug + ": " + memory::shorten(usable[i].description, 160);
  }
  return out;
}

std::vector<Skill> pick_for_task(std::string_view task, bool private_task) {
  // The mark must open the text or follow whitespace, so the "@" in "a@b" names nothing. A name
  // has 2 to 61 characters and ends at the first other one: "@pdf-tools, please" gives
  // "pdf-tools". The pattern is compiled once; if that fails, no task has mentions.
  static const auto pattern = helpers::Regex::compile(R"((?:^|\s)[@/]([\p{L}0-9][\p{L}0-9_\-]{1,60}))");
  std::vector<Skill> out;
  if (!pattern) return out;
  auto matches = pattern->find_all(task);
  if (!matches) return out;
  for (const auto& m : *matches) {
    if (!m.group1) continue;
    // An ordinary path such as "/home/x" also matches, as "home"; words that name no usable skill
    // are dropped here without an error.
    auto found = find_skill(usable_skills(private_task), *m.group1);
    if (!found) continue;
    // Compares the slug of the skill found, not the text typed, so a skill mentioned twice is
    // added once, at the place of its first mention.
    bool seen = std::any_of(out.begin(), out.end(), [&](const Skill& s) { return s.slug == found->slug; });
    if (!seen) out.push_back(std::move(*found));
  }
  return out;
}

std::string skill_prompt(const Skill& skill, const std::optional<std::string>& folder) {
  std::string out = "# Skill: " + skill.name + "\n" + skill.description + "\n\n" + skill.body;
  // The file list needs both a folder and files; otherwise the prompt holds just the name,
  // description and body.
  if (folder && !skill.files.empty()) {
    out += "\n\nFiles of this skill (in the sandbox, folder " + *folder + "): ";
    for (std::size_t i = 0; i < skill.files.size(); ++i) {
      if (i) out += ", ";
      out += skill.files[i];
    }
  }
  return out;
}

std::expected<Skill, std::string> save_skill_tool(std::string_view input, bool private_task) {
  std::size_t first = input.find(":::");
  // If the first separator is missing, npos is carried over, so a single test covers zero or one
  // separator. For "a ::: b ::: c" first is 2 and second is 8, which gives "a ", " b " and " c".
  // Further ":::" stay in the instructions, since the search ends at the second.
  std::size_t second = first == std::string_view::npos ? first : input.find(":::", first + 3);
  if (second == std::string_view::npos)
    return std::unexpected(std::string("Format: <name> ::: <when it fits, one sentence> ::: <instructions in Markdown>"));
  return save_skill(SaveRequest{"", std::string(input.substr(0, first)),
                                std::string(input.substr(first + 3, second - first - 3)), "agent",
                                std::string(input.substr(second + 3)), false, true, private_task});
}

std::string approval_question(const Skill& skill, std::string_view lang) {
  std::string_view question = lang == "de"   ? "Die KI hat einen Skill für das nächste Mal geschrieben. Übernehmen?"
                              : lang == "es" ? "La IA escribió un skill para la próxima vez. ¿Usarlo?"
                                             : "The AI wrote a skill for next time. Use it?";
  return std::string(question) + "\n\n" + skill.name + "\n" + skill.description + "\n\n" +
         memory::shorten(skill.body, 1500);
}

std::expected<std::string, std::string> approval_outcome(const Skill& skill, std::optional<bool> plain_yes) {
  // Tests whether there is an answer at all; the answer's value is read below. Mixing the two up
  // would delete a skill the user has not decided on.
  if (!plain_yes) {
    return "Skill \"" + skill.name +
           "\" saved; it waits for the user's approval in Settings \xE2\x86\x92 Skills and cannot be used before.";
  }
  if (*plain_yes) {
    auto approved = approve_skill(skill.slug);
    // A failed approval returns here, before the deletion below, so the skill is not removed by
    // this call.
    if (!approved) return std::unexpected(approved.error());
    return "Skill \"" + approved->name + "\" saved and approved by the user. Next time use_skill " + approved->slug +
           " loads it.";
  }
  (void)delete_skill(skill.slug);
  return "The user did not want this skill; it was deleted.";
}

// Searches the filtered list rather than the whole store, so a skill that is pending or hidden
// from this task gives the same empty result as an unknown name.
std::optional<Skill> use_skill_tool(std::string_view input, bool private_task) {
  return find_skill(usable_skills(private_task), input);
}

std::filesystem::path usage_path() { return skills_dir() / ".usage.json"; }

// Reads the whole usage file, replaces one skill's entry and writes it back; the other entries are
// kept. A missing file, or one that is not a JSON object, starts over as an empty object.
void record_skill_use(std::string_view slug) {
  nlohmann::json data = nlohmann::json::object();
  if (auto text = memory::read_file(usage_path())) {
    auto parsed = json::parse(*text);
    if (parsed && parsed->is_object()) data = std::move(*parsed);
  }
  std::uint64_t count = 1;
  auto it = data.find(std::string(slug));
  if (it != data.end() && it->is_object()) {
    auto c = it->find("count");
    // A stored count of 4 becomes 5. A negative, fractional or non-numeric count restarts at 1
    // instead of throwing in get.
    if (c != it->end() && c->is_number_unsigned()) count = c->get<std::uint64_t>() + 1;
  }
  std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  data[std::string(slug)] = nlohmann::json{{"count", count}, {"last", now}};
  std::error_code ec;
  // The folder may not exist yet at the first use. The error code keeps a failure from throwing,
  // so counting cannot break off the use of the skill.
  std::filesystem::create_directories(skills_dir(), ec);
  (void)util::write_atomic(usage_path(), json::dump(data));
}

// Returns a copy, so uploads and commands run without holding the lock, and a later
// set_default_sandbox does not change hooks already handed out.
SkillSandbox default_sandbox() {
  std::lock_guard lock(sandbox_mutex());
  return sandbox_slot();
}

void set_default_sandbox(SkillSandbox sandbox) {
  std::lock_guard lock(sandbox_mutex());
  sandbox_slot() = std::move(sandbox);
}

// The two layers differ: an error means a file could not be read or uploaded, while an empty
// optional is success for a skill without files. The first failure ends the copy, and files
// uploaded before it are not removed here.
std::expected<std::optional<std::string>, std::string> sandbox_skill_dir(const Skill& skill, const SkillSandbox& sandbox) {
  if (skill.files.empty()) return std::optional<std::string>();
  std::string folder = "/home/velk/.skills/" + skill.slug;
  for (const auto& path : skill.files) {
    auto bytes = memory::read_file(skills_dir() / skill.slug / std::filesystem::path(path));
    if (!bytes) return std::unexpected(bytes.error());
    // Splits a relative path at its last slash: "lib/util.py" goes to folder + "/lib" as
    // "util.py", and "run.sh" goes to the folder itself.
    std::size_t slash = path.rfind('/');
    std::string target = slash == std::string::npos ? folder : folder + "/" + path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (auto up = sandbox.upload(target, name, *bytes); !up) return std::unexpected(up.error());
  }
  // upload takes bytes and no file mode, so scripts are made executable afterwards, once all files
  // are there. The folder is quoted because it becomes part of a shell command. run returns
  // nothing, so a failed chmod does not change the result; 20 is its timeout in seconds.
  sandbox.run("find " + helpers::shell_quote(folder) +
                  " -type f \\( -name '*.sh' -o -name '*.py' \\) -exec chmod +x {} +",
              20);
  return std::optional<std::string>(folder);
}

bool package_trusted(const Skill& skill) {
  // A skill without a package gives false at the first test, before the package's fields are read.
  return skill.package && skill.package->signed_state == "valid" && skill.package->reviewed && !skill.package->revoked;
}

}  // namespace velk::skills
