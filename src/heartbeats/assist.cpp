/*
 * Turns a dialogue into one checked answer from a language model. assist filters the turns, puts
 * the system prompt in front and calls the caller's model; extract_json then cuts the JSON out of
 * the reply and parse_reply rebuilds it as a question or a draft. Because the answer is built key
 * by key, only expected fields reach the caller, apart from the schedule object, which is passed
 * on as it came. An unusable reply earns one more attempt, whereas an error from the model ends
 * the call at once.
 */
#include "heartbeats/assist.hpp"

#include "helpers/unicode.hpp"
#include "i18n/i18n.hpp"
#include "json/json.hpp"

namespace velk::heartbeats {
namespace {

// The keys named here are the ones parse_reply looks up, so a change to the reply format has to be
// made in both places. Line breaks inside the raw string are part of the prompt.
constexpr std::string_view kFixedPrompt = R"PROMPT(You help the user create a VELK heartbeat: a task the VELK agent repeats on its own on a schedule. The agent works on its own Linux desktop with a browser, terminal, files and office programs, and can write, research, check websites, summarise mails the user forwards, create documents and more.

Find out, by asking the user, what exactly should be done, when and how often, what the result should look like, and where it should go (for example a file in a folder, or a short summary in the chat). Ask ONE short, friendly question per reply and offer 2 to 4 short answer suggestions the user can tap. Do not ask about things the user already said. As soon as you know enough (at the latest after a few questions), propose the finished heartbeat.

Reply ONLY with one JSON object, no other text:
- To ask: {"question": "...", "options": ["...", "..."]}
- To finish: {"summary": "one sentence what it will do", "heartbeat": {"name": "short name, max 40 characters", "prompt": "the complete, precise task for the agent, written as an instruction, with every detail you learned: steps, sources, format and where the result goes", "schedule": {"kind": "weekly", "days": [0, 1, 2, 3, 4], "time": "08:00"}, "effort": "medium"}}
  schedule is either {"kind": "weekly", "days": [...], "time": "HH:MM"} with days 0 = Monday … 6 = Sunday, or {"kind": "interval", "minutes": N}.
  effort is "low" for quick checks, "medium" for normal work, "high" for careful research or writing, "xhigh" only for hard work.
Write the question, options, summary, name and prompt in the user's language.)PROMPT";

std::string cut(std::string_view text, std::size_t chars) { return std::string(helpers::first_chars(text, chars)); }

// A missing key, a value of another type and a blank text all come back as none. The type check
// must precede get_ref, which throws on a value that is not a string.
std::optional<std::string> trimmed_string(const nlohmann::ordered_json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  std::string text(helpers::trim(it->get_ref<const std::string&>()));
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

// Codes are compared exactly, so "FR" and "en-US" fall through to English.
std::string_view assist_language_name(std::string_view lang) {
  if (lang == "de") return "German";
  if (lang == "es") return "Spanish";
  if (lang == "fr") return "French";
  if (lang == "it") return "Italian";
  if (lang == "zh") return "Simplified Chinese";
  return "English";
}

std::string assist_system_prompt(std::string_view lang, std::string_view now_text, std::size_t assistant_turns) {
  std::string prompt(kFixedPrompt);
  prompt += "\n\nThe user's language: ";
  prompt += assist_language_name(lang);
  prompt += ". Now: ";
  prompt += now_text;
  prompt += ".";
  // Five assistant turns add nothing, six add the line. It comes last, so the text before it is
  // the same in both cases.
  if (assistant_turns >= kAssistEnoughQuestions) prompt += "\nYou have asked enough: propose the finished heartbeat now.";
  return prompt;
}

// Taking the outermost braces drops chatter and code fences around the object. Two objects in one
// reply become a single span with text between them, which does not parse and so counts as
// unusable.
std::optional<nlohmann::ordered_json> extract_json(std::string_view reply) {
  const auto open = reply.find('{');
  const auto close = reply.rfind('}');
  // The order check handles a reply such as "} no object {", where the length computed below would
  // wrap around.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  auto value = json::parse_ordered(reply.substr(open, close - open + 1));
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::optional<nlohmann::ordered_json> parse_reply(const nlohmann::ordered_json& value) {
  if (!value.is_object() || value.empty()) return std::nullopt;
  // An object under "heartbeat" decides the case: if it is incomplete the whole reply is refused,
  // even with a valid question beside it. Any other type there, such as "later", is ignored and
  // the question is read instead.
  if (auto hb = value.find("heartbeat"); hb != value.end() && hb->is_object()) {
    auto name = trimmed_string(*hb, "name");
    auto prompt = trimmed_string(*hb, "prompt");
    auto schedule = hb->find("schedule");
    if (!name || !prompt || schedule == hb->end() || !schedule->is_object()) return std::nullopt;
    std::string effort;
    if (auto e = hb->find("effort"); e != hb->end() && e->is_string()) {
      const auto& word = e->get_ref<const std::string&>();
      // An unknown word, "High" included, leaves effort empty rather than refusing the draft.
      if (word == "low" || word == "medium" || word == "high" || word == "xhigh" || word == "ultra") effort = word;
    }
    std::string summary;
    if (auto s = value.find("summary"); s != value.end() && s->is_string()) summary = s->get<std::string>();
    nlohmann::ordered_json draft = nlohmann::ordered_json::object();
    draft["name"] = *name;
    draft["prompt"] = *prompt;
    // Copied unchanged; beyond being an object, nothing about the schedule is checked here, so
    // even {} passes.
    draft["schedule"] = *schedule;
    draft["effort"] = effort;
    // Set here and not read from the reply, so a "model" the reply names has no effect.
    draft["model"] = "";
    draft["enabled"] = true;
    nlohmann::ordered_json answer = nlohmann::ordered_json::object();
    answer["kind"] = "draft";
    answer["summary"] = summary;
    answer["heartbeat"] = std::move(draft);
    return answer;
  }
  auto question = trimmed_string(value, "question");
  if (!question) return std::nullopt;
  nlohmann::ordered_json options = nlohmann::ordered_json::array();
  if (auto o = value.find("options"); o != value.end() && o->is_array()) {
    for (const auto& item : *o) {
      // Counts accepted options, not items seen: from "a.example", 3, "", " b ", "c", "d", "e" the
      // first four usable ones are kept and "e" is dropped.
      if (options.size() == kAssistMaxOptions) break;
      if (!item.is_string()) continue;
      // Trimmed before the cut, so leading blanks do not use up the 80 characters.
      std::string text = cut(helpers::trim(item.get_ref<const std::string&>()), kAssistOptionChars);
      if (!text.empty()) options.push_back(std::move(text));
    }
  }
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  answer["kind"] = "question";
  answer["question"] = *question;
  answer["options"] = std::move(options);
  return answer;
}

std::expected<nlohmann::ordered_json, std::string> assist(const nlohmann::json& turns, std::string_view lang,
                                                          std::string_view now_text, const AssistModel& model) {
  // first_user points into this vector, which is const and lives to the end of the call, so the
  // pointer stays valid.
  const std::vector<Turn> usable = dialogue_turns(turns);
  const Turn* first_user = nullptr;
  std::size_t questions = 0;
  for (const auto& t : usable) {
    if (t.role == "user" && first_user == nullptr) first_user = &t;
    if (t.role == "assistant") ++questions;
  }
  // Returns before either callback runs, so a dialogue without a user turn costs no model call.
  if (first_user == nullptr)
    return std::unexpected(std::string(i18n::pick("Say first what the heartbeat should do.",
                                                  "Sag zuerst, was der Heartbeat tun soll.",
                                                  "Di primero qué debe hacer el heartbeat.")));
  AssistRequest request;
  request.messages.push_back({"system", assist_system_prompt(lang, now_text, questions)});
  request.messages.insert(request.messages.end(), usable.begin(), usable.end());
  // Outside the loop, so both attempts use the same route. The callback may be left empty, unlike
  // complete, whose absence is an error.
  if (model.choose_route) model.choose_route(first_user->text);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!model.complete) return std::unexpected(std::string("no model"));
    auto reply = model.complete(request);
    // The model's own error text goes out unchanged and is not retried, on the second attempt as
    // on the first.
    if (!reply) return std::unexpected(reply.error());
    if (auto value = extract_json(*reply))
      if (auto answer = parse_reply(*value)) return std::move(*answer);
    // Only the first failure extends the request; after the second there is no further call to
    // read it.
    if (attempt == 0) {
      request.messages.push_back({"assistant", *reply});
      request.messages.push_back({"user", "Reply only with the JSON object described above."});
    }
  }
  return std::unexpected(std::string(
      i18n::pick("The assistant gave no usable answer. Please try again.",
                 "Der Assistent hat keine brauchbare Antwort gegeben. Bitte versuch es noch einmal.",
                 "El asistente no dio una respuesta útil. Inténtalo de nuevo.")));
}

}  // namespace velk::heartbeats
