#include "commands/skills_commands.hpp"

#include <nlohmann/json.hpp>

#include "core/dispatcher.hpp"
#include "helpers/unicode.hpp"
#include "json/json.hpp"
#include "skill_ratings/upload.hpp"
#include "skills/install.hpp"
#include "skills/store.hpp"
#include "skills/trash.hpp"
#include "skills/votes.hpp"
#include "skills_review/client_model.hpp"
#include "skills_review/review.hpp"
#include "util/tasks.hpp"
#include "vault/vault.hpp"

namespace velk::commands {
namespace {

using core::Answer;
using core::Args;
using core::CommandContext;
using core::Value;

Answer skill_answer(const std::expected<skills::Skill, std::string>& s) {
  if (!s) return std::unexpected(s.error());
  return skills::skill_json(*s);
}

Value verdicts_json(const std::vector<skills_review::Verdict>& verdicts) {
  Value out = Value::array();
  for (const auto& v : verdicts) out.push_back(json::to_value(v));
  return out;
}

}  // namespace

void register_skills_commands(core::Dispatcher& d) {
  d.register_handler("list_skills", [](const Args&, CommandContext&) -> Answer {
    Value out = Value::array();
    for (const auto& s : skills::list_skills()) out.push_back(skills::skill_json(s));
    return out;
  });

  d.register_handler("save_skill", [](const Args& args, CommandContext&) -> Answer {
    auto slug = args.get<std::string>("slug");
    auto name = args.get<std::string>("name");
    auto description = args.get<std::string>("description");
    auto body = args.get<std::string>("body");
    if (!slug || !name || !description || !body)
      return std::unexpected(!slug ? slug.error() : !name ? name.error() : !description ? description.error() : body.error());
    // Without a slug the window makes a new skill: its slug comes from the name, and a skill that
    // already has that slug is the user's or the agent's work, so it is refused, never replaced.
    if (helpers::trim(*slug).empty())
      return skill_answer(skills::save_skill({"", *name, *description, "user", *body, true, false, false, true}));
    auto found = skills::find_skill(skills::list_skills(), *slug);
    // An edit keeps the skill's privacy: the text the user edits is still what a private task wrote.
    return skill_answer(skills::save_skill({*slug, *name, *description, found ? found->source : std::string("user"),
                                            *body, true, false, found && found->is_private}));
  });

  d.register_handler("approve_skill", [](const Args& args, CommandContext&) -> Answer {
    auto slug = args.get<std::string>("slug");
    if (!slug) return std::unexpected(slug.error());
    return skill_answer(skills::approve_skill(*slug));
  });

  d.register_handler("delete_skill", [](const Args& args, CommandContext&) -> Answer {
    auto slug = args.get<std::string>("slug");
    if (!slug) return std::unexpected(slug.error());
    if (auto deleted = skills::delete_skill(*slug); !deleted) return std::unexpected(deleted.error());
    return Value();
  });

  d.register_handler("skills_trash", [](const Args&, CommandContext&) -> Answer {
    Value out = Value::array();
    for (const auto& e : skills::list_trash()) out.push_back(skills::trash_entry_json(e));
    return out;
  });

  d.register_handler("skills_restore", [](const Args& args, CommandContext&) -> Answer {
    auto id = args.get<std::string>("id");
    if (!id) return std::unexpected(id.error());
    if (auto restored = skills::restore_from_trash(*id); !restored) return std::unexpected(restored.error());
    return Value();
  });

  d.register_handler("skill_preview", [](const Args& args, CommandContext&) -> Answer {
    auto url = args.get<std::string>("url");
    if (!url) return std::unexpected(url.error());
    auto preview = skills::skill_preview(*url);
    if (!preview) return std::unexpected(preview.error());
    return *preview;
  });

  d.register_handler("skill_install", [](const Args& args, CommandContext&) -> Answer {
    auto url = args.get<std::string>("url");
    if (!url) return std::unexpected(url.error());
    auto expected = args.get<std::optional<std::string>>("expected");
    auto digest = args.get<std::optional<std::string>>("digest");
    auto replace = args.get<std::optional<bool>>("replace");
    if (!expected || !digest || !replace)
      return std::unexpected(!expected ? expected.error() : !digest ? digest.error() : replace.error());
    return skill_answer(skills::skill_install({*url, *expected, *digest, replace->value_or(false)}));
  });

  d.register_handler("skills_review", [](const Args& args, CommandContext& ctx) -> Answer {
    auto lang = args.get<std::string>("lang");
    if (!lang) return std::unexpected(lang.error());
    auto verdicts = skills_review::review_skills(*lang, skills_review::review_model(ctx.state.llm.client));
    if (!verdicts) return std::unexpected(verdicts.error());
    return verdicts_json(*verdicts);
  });

  d.register_handler("skills_review_estimate", [](const Args&, CommandContext& ctx) -> Answer {
    return Value(skills_review::review_estimate(skills_review::review_model(ctx.state.llm.client)));
  });

  d.register_handler("skills_review_apply", [](const Args& args, CommandContext& ctx) -> Answer {
    auto raw = args.get<nlohmann::json>("verdicts");
    if (!raw) return std::unexpected(raw.error());
    auto verdicts = json::from_value<std::vector<skills_review::Verdict>>(*raw, json::ArrayForm::allowed);
    if (!verdicts)
      return std::unexpected("invalid args `verdicts` for command `" + std::string(ctx.command) + "`: " + verdicts.error());
    auto applied = skills_review::apply_review_verdicts(*verdicts);
    if (!applied) return std::unexpected(applied.error());
    return Value(*applied);
  });

  d.register_handler("skill_ratings", [](const Args&, CommandContext&) -> Answer {
    return Value(skills::ratings_json());
  });

  d.register_handler("rate_skills", [](const Args& args, CommandContext& ctx) -> Answer {
    auto id = args.get<std::string>("id");
    auto slugs = args.get<std::vector<std::string>>("slugs");
    auto up = args.get<std::optional<bool>>("up");
    if (!id || !slugs || !up) return std::unexpected(!id ? id.error() : !slugs ? slugs.error() : up.error());
    auto vote = skills::record_votes(*id, *slugs, *up);
    if (!vote) return std::unexpected(vote.error());
    if (vault::read_settings(ctx.state.vault).skill_rating_share) {
      skill_ratings::CloudAccess cloud = skill_ratings::default_cloud();
      util::spawn_task("skill-ratings", [cloud](std::stop_token) { skill_ratings::send_ratings(true, cloud); });
    }
    return Value();
  });
}

}  // namespace velk::commands
