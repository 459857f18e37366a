#include "commands/speech_commands.hpp"

#include "core/dispatcher.hpp"
#include "heartbeats/store.hpp"
#include "i18n/i18n.hpp"
#include "llm_client/hosted_plan.hpp"
#include "net/endpoints.hpp"
#include "projects/store.hpp"
#include "realtime/realtime.hpp"
#include "runtime/child_process.hpp"
#include "runtime/runtime.hpp"
#include "sandbox/command.hpp"
#include "sandbox_channel/channel.hpp"
#include "settings/profile.hpp"
#include "skills/store.hpp"
#include "speech/mic_privacy.hpp"
#include "speech/speech.hpp"
#include "vault/vault.hpp"
#include "voice/voice.hpp"

namespace velk::commands {
namespace {

using core::Answer;
using core::Args;
using core::CommandContext;
using core::Value;

// The hosted plan while it is the active key source (the cloud link supplies it).
std::optional<speech::HostedAccess> hosted_plan() {
  auto plan = llm_client::hosted::active_plan();
  if (!plan) return std::nullopt;
  return speech::HostedAccess{plan->base_url, plan->access_token.value_or("")};
}

speech::SpeechState speech_state(core::AppState& state) {
  speech::SpeechState s;
  s.provider = state.llm.client.config().routing_mode;
  const auto settings = vault::read_settings(state.vault);
  s.gemini = settings.api_keys.gemini;
  s.openai = settings.api_keys.openai;
  s.mistral = settings.api_keys.mistral;
  s.plan = hosted_plan();
  return s;
}

speech::HintSources hint_sources(core::AppState& state) {
  speech::HintSources h;
  const projects::Project project = projects::store().active();
  h.project_private = project.is_private;
  h.project_name = project.name;
  sandbox::SandboxHandle sandbox = state.sandbox;
  h.sandbox_output = [sandbox](std::string_view command) {
    auto out = sandbox::run_command(sandbox, command, 10);
    return out.code == 0 ? out.stdout : std::string();
  };
  // The hints go to the speech provider: a private project's skill names stay out.
  h.skill_names = [] {
    std::vector<std::string> names;
    for (auto& s : skills::list_skills())
      if (!s.is_private) names.push_back(std::move(s.name));
    return names;
  };
  auto store = state.heartbeats.store;
  h.heartbeat_names = [store] {
    std::vector<std::string> names;
    if (store)
      for (auto& b : store->list()) names.push_back(std::move(b.name));
    return names;
  };
  return h;
}

// The sandbox as the local voice reaches it: the cached status, scripts as "velk", and the service
// started through the sandbox's own entry with piped streams.
voice::Host voice_host(sandbox::SandboxHandle sandbox) {
  voice::Host host;
  host.sandbox_ready = [sandbox] {
    auto check = sandbox.progress().distro_check;
    return check && check->ready();
  };
  host.run = [](std::string_view script,
                std::chrono::milliseconds limit) -> std::expected<voice::ScriptRun, std::string> {
    auto out = sandbox_channel::run("velk", script, limit);
    if (!out) return std::unexpected(out.error());
    return voice::ScriptRun{out->stdout_text, out->code};
  };
  host.start = [](const std::vector<std::string>& argv) -> std::expected<voice::Host::Started, std::string> {
    runtime::ensure_running();
    runtime::SpawnOptions options;
    options.pipe_stdin = true;
    options.pipe_stdout = true;
    auto child = runtime::spawn(runtime::sandbox_command("velk", argv), options);
    if (!child) return std::unexpected(child.error());
    return voice::Host::Started{child->pid, child->in, child->out};
  };
  return host;
}

// One local voice per program run: it keeps its service loaded between calls.
voice::LocalVoice& local_voice(const sandbox::SandboxHandle& sandbox) {
  static voice::LocalVoice voice(voice_host(sandbox));
  return voice;
}

}  // namespace

void register_speech_commands(core::Dispatcher& d) {
  d.register_handler("transcribe_audio", [](const Args& args, CommandContext& ctx) -> Answer {
    auto wav = args.get<std::string>("wav");
    if (!wav) return std::unexpected(wav.error());
    auto lang = args.get<std::string>("lang");
    if (!lang) return std::unexpected(lang.error());
    auto text = speech::transcribe(speech_state(ctx.state), hint_sources(ctx.state), *wav, *lang);
    if (!text) return std::unexpected(text.error());
    return Value(*text);
  });

  d.register_handler("speech_provider", [](const Args&, CommandContext& ctx) -> Answer {
    auto provider = speech::speech_provider(speech_state(ctx.state));
    return provider ? Value(*provider) : Value();
  });

  d.register_handler("mic_privacy", [](const Args&, CommandContext&) -> Answer {
    return speech::to_json(speech::read_mic_privacy(speech::pactl_runner(), speech::portal_reader()));
  });

  d.register_handler("speak_local", [](const Args& args, CommandContext& ctx) -> Answer {
    auto text = args.get<std::string>("text");
    if (!text) return std::unexpected(text.error());
    auto lang = args.get<std::string>("lang");
    if (!lang) return std::unexpected(lang.error());
    // No audio right now is an empty text; a voice that cannot be installed answers why.
    auto audio = local_voice(ctx.state.sandbox).speak(*text, *lang);
    if (!audio) return std::unexpected(audio.error());
    return Value(*audio);
  });

  d.register_handler("realtime_available", [](const Args&, CommandContext& ctx) -> Answer {
    return Value(realtime::available(vault::read_settings(ctx.state.vault).api_keys.openai));
  });

  d.register_handler("realtime_connect", [](const Args& args, CommandContext& ctx) -> Answer {
    auto offer = args.get<std::string>("offer");
    if (!offer) return std::unexpected(offer.error());
    // The persona speaks the interface's language; the window's `lang` is not needed.
    if (auto lang = args.get<std::string>("lang"); !lang) return std::unexpected(lang.error());
    const auto settings = vault::read_settings(ctx.state.vault);
    realtime::Call call;
    call.offer = *offer;
    call.key = settings.api_keys.openai;
    call.persona = realtime::persona_prompt(i18n::current_language(), settings.user_name,
                                            profile::read_profile(profile::profile_path()));
    call.base = net::endpoints::base("openai");
    while (!call.base.empty() && call.base.back() == '/') call.base.pop_back();
    auto answer = realtime::connect(call);
    if (!answer) return std::unexpected(answer.error());
    return Value(*answer);
  });

  d.register_handler("speak_server", [](const Args& args, CommandContext& ctx) -> Answer {
    auto text = args.get<std::string>("text");
    if (!text) return std::unexpected(text.error());
    auto lang = args.get<std::string>("lang");
    if (!lang) return std::unexpected(lang.error());
    auto audio = speech::speak_server(speech_state(ctx.state), *text, *lang);
    if (!audio) return std::unexpected(audio.error());
    return Value(*audio);
  });
}

}  // namespace velk::commands
