/*
 * Turns one image or video request into a call to a cloud generator and hands the generator's text
 * and success flag back as the tool's outcome. A stored key decides the route first; without one,
 * an active plan that lists the needed provider is used, and failing that the keyed route is still
 * called, with the key left empty. Both routes receive the same bundle of callbacks, through which
 * the generator runs scripts, stores bytes and resolves paths in the sandbox and notices a
 * cancelled task.
 */
#include "agent/tools_media.hpp"

#include "agent/chat_helpers.hpp"
#include "i18n/i18n.hpp"
#include "llm_client/hosted_plan.hpp"
#include "media/media.hpp"

namespace velk::agent {
namespace {

// The lambdas capture their own copies of the sandbox port, stop token and agent handle instead of
// a reference to ctx, so none of them refers to ctx after this returns.
media::MediaCall media_call(TaskContext& ctx) {
  media::MediaCall call;
  SandboxPort sandbox = ctx.sandbox;
  std::stop_token stop = ctx.stop;
  call.run = [sandbox, stop](std::string_view script,
                             std::chrono::seconds limit) -> std::expected<media::SandboxRun, std::string> {
    if (!sandbox.run) return std::unexpected(no_sandbox_output().stderr_text);
    SandboxOutput out = sandbox.run(script, limit, stop);
    return media::SandboxRun{out.stdout_text, out.stderr_text, out.code};
  };
  call.upload = [sandbox](std::string_view folder, std::string_view name,
                          std::string_view bytes) -> std::expected<std::string, std::string> {
    if (!sandbox.write_file) return std::unexpected(no_sandbox_output().stderr_text);
    return sandbox.write_file(std::string(folder) + "/" + std::string(name), bytes);
  };
  call.resolve_path = [sandbox](std::string_view path) -> std::expected<std::string, std::string> {
    if (!sandbox.resolve_path) return std::unexpected(no_sandbox_output().stderr_text);
    return sandbox.resolve_path(path);
  };
  AgentShared agent = ctx.agent;
  // Either signal ends the work: the task's stop token or the cancel flag in the agent's state.
  call.cancelled = [agent, stop] { return stop.stop_requested() || agent.state().cancel.load(); };
  return call;
}

}  // namespace

ToolOutcome run_media_tool(std::string_view tool, std::string_view input, TaskContext& ctx) {
  // Checked before the key is read, so a stored key does not lead to a cloud call in local mode.
  if (ctx.task_settings.routing_mode == "local")
    return {std::string(i18n::pick(
                "Not available while only the local AI works: images and videos are made by a cloud service.",
                "Nicht verfügbar, solange nur die lokale KI arbeitet: Bilder und Videos macht ein Cloud-Dienst.",
                "No disponible mientras solo trabaja la IA local: las imágenes y los vídeos los hace un servicio en "
                "la nube.")),
            false, std::nullopt};
  const bool video = tool == "generate_video";
  const std::string& stored = ctx.task_settings.api_keys.higgsfield;
  auto key = key_line_from_text(stored);
  media::Outcome out;
  if (!key) {
    // The hosted plan serves images through its OpenRouter access and videos through Gemini.
    auto plan = llm_client::hosted::active_plan();
    const std::string_view needs = video ? "gemini" : "openrouter";
    // A video request with a plan that lists only openrouter fails this test and goes on to the
    // keyed route below.
    if (plan && std::find(plan->providers.begin(), plan->providers.end(), needs) != plan->providers.end()) {
      out = media::generate_hosted(input, video,
                                   media::HostedAccess{plan->base_url, plan->access_token.value_or("")},
                                   media_call(ctx));
      return {std::move(out.text), out.ok, std::nullopt};
    }
  }
  out = media::generate_higgsfield(input, key, video, media_call(ctx));
  return {std::move(out.text), out.ok, std::nullopt};
}

}  // namespace velk::agent
