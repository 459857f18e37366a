/*
 * Runs one spoken turn, from the user's words to the answer shown and read aloud. run_talk builds
 * the messages, picks a model, fits a camera picture to it, and then loops: it asks the model,
 * runs the tool named in a "DO" line, feeds the result back and asks again until a reply has no
 * command or the step limit is reached. Meanwhile a second thread reads the growing text from a
 * shared channel and sends it out as deltas. The run number guards the shared status: once a newer
 * run has begun, this one leaves without writing an end state. The channel has to be closed before
 * the thread can be joined.
 */
#include "agent/talk_run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "agent/agent_texts.hpp"
#include "agent/live_desktop.hpp"
#include "agent/prompt_parts.hpp"
#include "agent/race.hpp"
#include "agent/talk.hpp"
#include "helpers/text.hpp"
#include "helpers/unicode.hpp"
#include "i18n/i18n.hpp"
#include "llm_client/complete.hpp"
#include "llm_client/errors.hpp"
#include "llm_client/hosted_plan.hpp"
#include "llm_client/messages.hpp"
#include "llm_client/task_scope.hpp"
#include "router/candidates.hpp"
#include "router/router.hpp"
#include "settings/ai_plan.hpp"
#include "untrusted/untrusted.hpp"
#include "util/log.hpp"
#include "util/tasks.hpp"

namespace velk::agent {
namespace {

using llm_client::ChatMessage;

// Limits the tools run in one turn. With the closing reply and the single retry, a turn makes at
// most 14 model calls.
constexpr std::uint32_t kToolSteps = 12;
constexpr std::uint32_t kMaxTokens = 800;
// The larger limit holds from the retry to the end of the turn, so a reply that used up its tokens
// on notes has room for the sentences.
constexpr std::uint32_t kRetryMaxTokens = 2400;
// Applies to the prompt and the answer of a recent turn separately.
constexpr std::size_t kTurnCut = 1500;
constexpr std::size_t kNotes = 3;

// The two line forms given here are what talk_tool_filter and text_after_start_marker read back.
// The tool names must match the list in talk_tool_filter: a tool named only here would never run,
// and one named only there would stay unknown to the model.
constexpr std::string_view kTalkPrompt =
    "You are VELK, talking with the user by voice, like on a phone call. Their words reach you through speech recognition, and your reply is read aloud.\n"
    "\n"
    "So you can speak: if they ask you to say, read out, tell or recite something, just do it. Never mention speech output, audio files or programs for that.\n"
    "Speech recognition drops words and leaves fillers. Go by what they most likely meant; if it makes no sense, ask once.\n"
    "\n"
    "Speak like a warm, clever person: natural and to the point, in one to three short sentences. Go longer, up to about 150 words, only for a story, a text or an explanation they asked for. No greeting on every turn and no repeating of their question. At most one question at the end, and only when it helps.\n"
    "Everything you write is spoken: no lists, code, Markdown, emojis or web addresses, and write numbers and units the way they are said.\n"
    "\n"
    "You are not only a voice: you have your own computer, VELK's live desktop (Linux; home folder /home/velk, the desktop folder is ~/Desktop or ~/Schreibtisch), and the user watches it. When they ask for something you can do there in a few steps (open a page or a program, look something up, play a video, show or read a file, write a note, click through a page, check what is on the screen), DO it instead of describing it or sending them elsewhere. For that, end your reply with one line of this form (it is never read aloud), after one short spoken sentence that says what you are doing, like \"Moment, ich mache das auf.\":\n"
    "DO <tool>: <input>\n"
    "Tools: open_url: <web address> · search: <terms> or <site>: <terms> (youtube, google, wikipedia, amazon, maps …) · read_page: (the open page as text with numbered elements) · click: <number from read_page, x,y or the visible text> · type_text: <text> or <number> ::: <text> · press_key: <e.g. Return, ctrl+l> · scroll: down or up · open_app: <browser, files, terminal, editor, writer, calc or a program name> · open_file: <path> · read_screen: (the window in front as text with x,y to click) · list_windows: · focus_window: <part of the title> · close_window: <part of the title> · point_at: <x,y or the name of a button or menu> (shows the user the place with the pointer, no click – for “where is …?”) · run_command: <shell command> · read_file: <path> · write_file: <path> ::: <the complete new content>\n"
    "After each step you get its result and go on: with the next DO line, or with what you tell the user. Keep it to the steps the request needs, never pretend you did something you did not do, and tell them briefly what you found or did. Answer other things from what you know, say so when you are unsure, and say when something is too recent for you to know.\n"
    "For bigger work (projects, research, programs, many files, images, video) say in a sentence what you understood and ask whether you should start. Only when they clearly agree, confirm in one short sentence and add a last line of exactly this form, which is never read aloud:\n"
    "START: <the complete task with everything you agreed on, in their language>";

// German and Spanish beside the English; French, Italian and Chinese from the table of further
// languages.
std::string_view by_lang(i18n::Lang lang, std::string_view en, std::string_view de, std::string_view es) {
  return i18n::pick(en, de, es, lang);
}

// Goes from the fixed prompt to what changes: name, context, notes matching the user's words, and
// the state of the live desktop. in.tools must be set, as it is used without a check.
std::string system_prompt(const TalkInput& in, i18n::Lang lang) {
  std::string system(kTalkPrompt);
  std::string name(helpers::trim(in.settings.user_name));
  if (!name.empty()) {
    // Languages other than German get the English sentence.
    system += i18n::fill(lang == i18n::Lang::de
                             ? "\n\nDie Person, für die du arbeitest, heißt {0}. Sprich sie in deinen Antworten ab und zu mit "
                               "diesem Namen an."
                             : "\n\nThe person you work for is called {0}. Address them by this name now and then in your "
                               "answers.",
                         {name});
  }
  if (!in.context.empty()) system += "\n\n" + in.context;
  const MemoryPort& memory = in.tools->memory;
  // The ports hold functions that may be unset, so each is tested before its call.
  if (memory.notes_up_to) {
    // Notes may hold what a task once read on the web: they enter as outside text.
    std::string notes = memory.notes_up_to(in.words, kNotes);
    if (!helpers::trim(notes).empty()) {
      system += memory_prompt_sections("", "", untrusted::wrap_tool_output("memory_notes", 0, notes), lang);
    }
  }
  const DesktopPort& desktop = in.tools->desktop;
  // The order matters: both functions must exist before running() is asked, and the context is
  // read only while the desktop runs.
  if (desktop.running && desktop.live_context && desktop.running()) {
    LiveDesktop live = desktop.live_context();
    system += describe_live_desktop(live.windows, live.selected, live.recent, lang);
  }
  return system;
}

// The user's current words must come last, because run_talk and fit_picture reach them, and their
// picture, through messages.back().
std::vector<ChatMessage> first_messages(const TalkInput& in, i18n::Lang lang) {
  std::vector<ChatMessage> messages;
  messages.push_back({"system", system_prompt(in, lang), std::nullopt, 0, 0});
  TalkHistory history = talk_history(in.history);
  if (history.summary) {
    messages.push_back({"user", *history.summary, std::nullopt, 0, 0});
    // A short assistant reply after the summary keeps user and assistant messages alternating.
    messages.push_back({"assistant", "OK.", std::nullopt, 0, 0});
  }
  for (const auto& turn : history.recent) {
    // Route markers go first, so that they do not use up the 1500 characters.
    messages.push_back({"user", llm_client::truncate_chars(strip_route_markers(turn.prompt), kTurnCut), std::nullopt, 0, 0});
    messages.push_back({"assistant", llm_client::truncate_chars(turn.answer, kTurnCut), std::nullopt, 0, 0});
  }
  ChatMessage said{"user", in.words, std::nullopt, 0, 0};
  // The camera note joins the words only once the picture is known to go with them (fit_picture).
  if (auto picture = take_talk_image()) said.image = std::move(*picture);
  messages.push_back(std::move(said));
  return messages;
}

std::string_view camera_note(i18n::Lang lang) {
  return by_lang(lang,
                 "\n\n[The user's camera is on: the attached picture is what it shows right now. Use it when it "
                 "helps to answer.]",
                 "\n\n[Die Kamera des Nutzers ist an: Das angehängte Bild zeigt, was sie gerade sieht. Nutze es, "
                 "wenn es für die Antwort hilft.]",
                 "\n\n[La cámara del usuario está encendida: la imagen adjunta muestra lo que ve ahora. Úsala si "
                 "ayuda a responder.]");
}

// What the user is told when the camera picture stays behind: which model does not see it.
std::string picture_dropped_notice(i18n::Lang lang, std::string_view model) {
  if (model.empty()) return ui_text_in(lang, "picture_dropped_shared");
  return ui_text_in(lang, "picture_dropped", {model});
}

// `fixed` means that model and tier are settled and may be called directly; otherwise the decision
// goes back through the router.
struct Choice {
  router::RouteDecision decision;
  bool fixed = false;
};

// All three tiers get the same value, so the decision shows no difference between what was asked
// for and what is used.
router::RouteDecision fixed_decision(std::uint8_t tier, std::string model) {
  router::RouteDecision d;
  d.mode = "manual";
  d.model = std::move(model);
  d.requested_tier = d.tier = d.target_tier = tier;
  return d;
}

// Tries the sources in a set order. A talk model from the plan comes first, then an explicit
// route, then the user's own chat model, then the router alone. With the route "free" and an own
// model set, the route wins and the own model is not used.
Choice choose(const TalkInput& in, bool has_picture) {
  const std::optional<ModelChoice> own = parse_model_choice(in.settings.chat_model);
  std::optional<std::string> talk_model;
  // Without a route, the plan's talk model only steps in when the user has chosen no model.
  if (in.route.empty()) {
    if (!own) talk_model = fallback_talk_model();
  } else if (in.route == "paid" && llm_client::hosted::plan_active()) {
    if (auto plan = velk_ai::plan_snapshot()) talk_model = plan->talk_model;
  }
  // An empty name counts as no talk model, so the choice goes on to the next source.
  if (talk_model && talk_model->empty()) talk_model.reset();

  Choice c;
  if (talk_model) {
    c = {fixed_decision(3, *talk_model), true};
  } else if (!in.route.empty()) {
    // The router gets a fixed short phrase instead of the user's words, so the length or topic of
    // what was said does not sway the route.
    c.decision = router::route_task(in.client, "hallo?", "low");
  } else if (own) {
    c = {fixed_decision(own->tier, own->model), true};
  } else {
    c.decision = router::route_task(in.client, "hallo?", "");
  }
  router::RouteDecision& d = c.decision;
  // A routed tier 2 decision gets its model from the bucket that suits the turn. If the bucket
  // offers none, the router's model stays.
  if (!c.fixed && d.tier == 2) {
    if (auto pick = router::pick_for_bucket_entry(in.client, has_picture ? "vision" : "quick", {})) d.model = *pick;
  }
  return c;
}

// The picture stays only with a model that sees it: the chosen one, else one of the vision bucket.
// On the shared network alone the route picks a model that sees it when one is on offer. A picture
// that stays behind is never announced to the model; the notice tells the user which model does
// not see it.
std::optional<std::string> fit_picture(const TalkInput& in, Choice& c, std::vector<ChatMessage>& messages,
                                       i18n::Lang lang) {
  router::RouteDecision& d = c.decision;
  bool kept = false;
  if (d.mode == "shared") {
    kept = router::shared_sees_pictures();
  } else if (router::accepts_images(d.model, d.tier, in.client)) {
    kept = true;
  } else if (auto pick = router::pick_for_bucket_entry(in.client, "vision", {});
             pick && router::accepts_images(*pick, 2, in.client)) {
    // Tier and model change together, as a fixed choice passes both to the direct call. c.fixed
    // itself is left as it was.
    d.tier = d.target_tier = 2;
    d.model = *pick;
    d.kind = "vision";
    kept = true;
  }
  if (kept) {
    // The note goes onto the last message, the one with the picture, so this has to run before
    // anything else is appended.
    messages.back().content += camera_note(lang);
    return std::nullopt;
  }
  // The shared network has no single model to name, and the empty name selects the shared wording
  // of the notice.
  const std::string model = d.mode == "shared" ? std::string() : d.model;
  util::logf("AGENT", "Kamerabild verworfen: {} sieht keine Bilder", model.empty() ? d.mode : model);
  messages.back().image.reset();
  return picture_dropped_notice(lang, model);
}

// The result of one model call, handed from the worker to the loop: either the completion or the
// error is set, and the loop relies on that when it reads the completion.
struct Called {
  std::optional<llm_client::Completion> completion;
  std::optional<std::string> error;
  bool cancelled = false;
  // The failure's kind picks the turn's text: a refused request names its own cause.
  bool hard = false;
  bool refused = false;
};

}  // namespace

std::string talk_route(std::string_view prompt) {
  // The free marker is tested first and wins when a prompt holds both. Without either the route is
  // empty.
  if (prompt.find("[velk:free]") != std::string_view::npos) return "free";
  if (prompt.find("[velk:paid]") != std::string_view::npos) return "paid";
  return {};
}

std::optional<std::string> fallback_talk_model() {
  if (!llm_client::hosted::plan_active()) return std::nullopt;
  auto plan = velk_ai::plan_snapshot();
  // An unset talk model gives none, while one set to an empty name is passed on as it is; choose
  // treats both as no talk model.
  if (!plan || !plan->talk_model_set) return std::nullopt;
  return plan->talk_model;
}

// Runs on its own thread until the channel is closed. Each event carries the whole speakable
// answer so far, not just the new piece.
void stream_talk_deltas(ChunkChannel& channel, const AgentShared& agent) {
  std::string text;
  for (;;) {
    bool closed = false;
    auto piece = channel.receive(std::chrono::milliseconds(250), closed);
    if (closed) return;
    // A wait that ends without text only starts the next one.
    if (!piece) continue;
    text += *piece;
    // The full text is read again for each piece, because a marker or a "DO" line can arrive split
    // over several pieces.
    auto answer = reply_thought_text(split_answer_parts(text));
    if (!answer) continue;
    emit_event(agent, "delta", nlohmann::json{{"answer", text_after_start_marker(*answer).first}});
  }
}

// Takes the input by value, so the turn owns its data for as long as it runs. There are two ways
// out: a newer run ends it silently, while success, failure and cancelling leave the loop and
// share the ending below it.
void run_talk(TalkInput in) {
  const i18n::Lang lang = i18n::current_language();
  AgentShared agent = in.agent;
  // False as soon as another run has raised the counter. It is asked again after each long wait,
  // since the status may have changed hands in the meantime.
  auto current = [&] { return agent.state().run_counter.load() == in.run; };
  if (in.tools->memory.list_notes) (void)in.tools->memory.list_notes();

  std::vector<ChatMessage> messages = first_messages(in, lang);
  // Read before fit_picture, which may remove the picture.
  const bool has_picture = messages.back().image.has_value();
  Choice choice = choose(in, has_picture);
  std::optional<std::string> notice;
  if (has_picture) notice = fit_picture(in, choice, messages, lang);
  const std::string label = choice.fixed                        ? ui_text("label_explicit")
                            : choice.decision.reason.empty() ? ui_text_in(lang, "label_auto")
                                                             : choice.decision.reason;
  // Recorded only now because fit_picture may have changed model and tier.
  record_route(agent, choice.decision, label, 0);
  if (notice) {
    // Shown in the chat as a notice of its own, kept with the turn.
    AgentStep step;
    step.kind = "info";
    step.tool = "picture_dropped";
    step.thought = *notice;
    step.output = *notice;
    step.ok = false;
    step.model = choice.decision.model;
    step.timestamp = utc_timestamp();
    record_step(agent, std::move(step));
  }
  // Step 1 stands for the first model reply; each tool run then sets the step to its own number
  // plus one.
  update_status(agent, [](AgentStatus& s) { s.step = 1; });

  // Shared ownership, because the streaming thread and the callbacks of a model call each hold the
  // channel too.
  auto channel = std::make_shared<ChunkChannel>();
  // The thread ends only when the channel closes. A jthread joins in its destructor, so a return
  // from the loop without closing the channel would wait forever.
  std::jthread streamer = util::start_thread("talk stream", [channel, agent] { stream_talk_deltas(*channel, agent); });
  std::stop_source stop;

  std::uint32_t k = 0;
  bool retried = false;
  std::vector<std::string> spoken;
  std::string status, answer_text, model = choice.decision.model;
  for (;;) {
    llm_client::ChatCompletionRequest request;
    // Two user messages can follow each other, for example when an empty reply is followed by the
    // retry request; merging them restores the alternation.
    request.messages = merge_same_role_messages(messages);
    request.max_tokens = retried ? kRetryMaxTokens : kMaxTokens;
    llm_client::TaskValues values;
    values.effort = "low";
    values.on_delta = [channel](const std::string& piece) { channel->send(piece); };
    values.on_restart = [channel] { channel->restart(); };
    values.private_task = in.private_task;
    values.stop = stop.get_token();
    auto client = in.client;
    // Each round gets its own copy, so whatever the call does to the decision leaves the turn's
    // choice untouched.
    auto decision = std::make_shared<router::RouteDecision>(choice.decision);
    const bool fixed = choice.fixed && !in.private_task;
    // Captures copies and shared pointers only, nothing that refers to this function's locals, so
    // the work does not depend on the loop still being there.
    std::function<Called()> work = [values, request, client, decision, fixed]() -> Called {
      llm_client::TaskScope scope(values);
      // A private project's pick still goes through the router, which keeps to its routes.
      auto r = fixed ? llm_client::complete(client, request, decision->model, decision->tier)
                     : router::complete(client, request, *decision);
      // Falls back to the error code when there is no message, so the user's text always has
      // something to name.
      if (!r)
        return {std::nullopt, r.error().message.empty() ? r.error().code : r.error().message, false,
                llm_client::is_hard_error(r.error()), llm_client::is_refused_as_is(r.error())};
      return {std::move(*r), std::nullopt};
    };
    auto called = race<Called>(
        std::move(work), [&] { return agent.state().cancel.load() || !current(); }, in.poll);
    // Tested before the cancel case: a newer run also makes the race come back empty, and must not
    // be reported as cancelled here.
    if (!current()) {
      stop.request_stop();
      channel->close();
      return;  // a newer task owns the status now
    }
    // The run is still current, so an empty result means that the user cancelled it.
    if (!called) {
      stop.request_stop();
      status = "cancelled";
      answer_text = ui_text("task_cancelled");
      break;
    }
    if (called->error) {
      status = "failed";
      // As the chat turn words it: a route that cannot serve, a request that cannot be taken as it
      // is (a picture that does not open), and only else a model that did not answer.
      answer_text = called->refused ? *called->error
                    : called->hard  ? ui_text("cannot_continue", {*called->error})
                                    : ui_text("model_unreachable", {*called->error});
      break;
    }
    const llm_client::Completion& c = *called->completion;
    // The model that really answered may differ from the chosen one; an empty name keeps the last
    // known.
    if (!c.model.empty()) model = c.model;
    // Adds up over all rounds of the turn. Once one cost was assumed, the sum stays marked as
    // assumed.
    update_status(
        agent,
        [&](AgentStatus& s) {
          s.cost_usd += c.cost_usd;
          s.cost_assumed = s.cost_assumed || c.cost_assumed;
          s.prompt_tokens += c.prompt_tokens;
          s.cached_tokens += c.cached_tokens;
          s.tokens += c.prompt_tokens;
        },
        false);
    // Done before anything else reads the reply, so that command, speech and the history sent back
    // all come from the same text.
    const std::string reply = untrusted::strip_untrusted(c.text);
    std::optional<TalkTool> command = talk_tool_filter(reply);
    // At the limit a further "DO" line is not run: after 12 tools the next reply is taken as the
    // closing one, or leads to the one retry.
    if (!command || k >= kToolSteps) {
      // Asks once more when the reply holds nothing to say, such as a bare thought. A second such
      // reply ends in the apology below instead of another round.
      if (!retried && !reply_thought_text(reply)) {
        retried = true;
        // An empty reply is not sent back, as it would tell the model nothing.
        if (!helpers::trim(reply).empty()) messages.push_back({"assistant", reply, std::nullopt, 0, 0});
        messages.push_back({"user",
                            std::string(by_lang(lang, "Say it to me directly: only the sentences I should hear, no notes.",
                                                "Sag es mir direkt: nur die Sätze, die ich hören soll, keine Notizen.",
                                                "Dímelo directamente: solo las frases que debo oír, sin notas.")),
                            std::nullopt, 0, 0});
        continue;
      }
      status = "completed";
      update_status(agent, [&](AgentStatus& s) { s.model = model; }, false);
      std::optional<std::string> said = reply_thought_text(split_answer_parts(reply));
      spoken.push_back(said ? *said
                            : std::string(by_lang(lang, "Sorry, I lost my thread. Please say that again.",
                                                  "Entschuldige, ich habe den Faden verloren. Sag es bitte noch einmal.",
                                                  "Perdona, he perdido el hilo. Dímelo otra vez, por favor.")));
      // Joins the sentences said before each tool with the last reply, so the stored answer
      // matches what was heard: "One moment." and "The page is open." become "One moment. The page
      // is open."
      for (const auto& part : spoken) answer_text += (answer_text.empty() ? "" : " ") + part;
      break;
    }

    // A tool step: the sentence before the DO line is said while the tool runs.
    ++k;
    std::string sentence = split_on_do(reply);
    if (!sentence.empty()) spoken.push_back(sentence);
    update_status(
        agent,
        [&](AgentStatus& s) {
          // The first tool has k 1 and shows step 2, since step 1 was the reply that asked for it.
          s.step = k + 1;
          s.last_thought = command->tool + " …";
        },
        false);
    publish_status(agent);
    emit_step_begin(agent, command->tool, command->input, k);
    // The tool runs on this thread without the race, so a cancel during it takes effect when the
    // next model call is raced.
    ToolOutcome outcome = run_tool(command->tool, command->input, *in.tools);
    // The tool may have taken long enough for a newer run to start; its result is then dropped
    // without a record.
    if (!current()) {
      channel->close();
      return;
    }
    if (!outcome.ok && in.tools->desktop.emit_gesture) in.tools->desktop.emit_gesture("oops");
    AgentStep step;
    step.step = k;
    step.kind = "action";
    step.thought = sentence;
    step.tool = command->tool;
    // The recorded step keeps short cuts of 300 and 600 characters, while the model gets up to
    // 3000 characters of the output further down.
    step.input = llm_client::truncate_chars(command->input, 300);
    step.output = llm_client::truncate_chars(outcome.text, 600);
    step.ok = outcome.ok;
    step.model = model;
    step.timestamp = utc_timestamp();
    record_step(agent, std::move(step));
    // Separates this reply from the next in the streamed text. Without it the next reply would run
    // on from the "DO" line and be lost as part of the tool input.
    channel->send(std::string(kSpokenPartSeparator));
    // Cut before wrapping, so the closing part of the wrapper cannot be cut off.
    std::string output = llm_client::truncate_chars(outcome.text, 3000);
    // What a tool read (a page, the screen, a file) is outside text, never the user's word.
    if (untrusted::output_is_untrusted(command->tool)) output = untrusted::wrap_tool_output(command->tool, k, output);
    // The reply goes back with its "DO" line, so the model sees which call the following result
    // belongs to.
    messages.push_back({"assistant", reply, std::nullopt, 0, 0});
    messages.push_back({"user",
                        fmt::format("{} {}:\n{}\n\nGo on: the next DO line if the request needs another step, else tell "
                                    "me by voice in one to three sentences what you did or found.",
                                    outcome.ok ? "Result of" : "Failed:", command->tool, output),
                        outcome.image, 0, 0});
  }

  // The last deltas go out before the answer.
  channel->close();
  // Joined before the answer event, so that no late delta can overwrite the finished answer.
  streamer.join();
  // Joining can take a while, so the run number is checked once more before the status is written.
  if (!current()) return;
  // Splits off a "START:" line: the answer holds only what is spoken, and the task goes into the
  // status on its own.
  auto [answer, task] = text_after_start_marker(answer_text);
  end_run_status(
      agent, in.run,
      [&](AgentStatus& s) {
        s.status = status;
        s.answer = answer;
        s.talk_task = task;
        s.can_speed_up = false;
      },
      false);
  // Sent after the status has its end values, so a listener that looks at the status on this event
  // finds the turn finished.
  emit_event(agent, "answer", nlohmann::json{{"answer", answer}});
  publish_status(agent);
  if (in.tools->desktop.fit_to_viewer) in.tools->desktop.fit_to_viewer();
}

}  // namespace velk::agent
