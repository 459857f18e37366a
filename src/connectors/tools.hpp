#pragma once
// The chat agent's mail and calendar tools: mail_list, mail_read, mail_send, calendar_list and
// calendar_add. The tool dispatcher hands a call here with the task's connector settings and the
// services the tools need (asking the user, the sandbox page, the live desktop); every failure is
// an outcome with ok false and an English sentence for the model.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "connectors/calendar.hpp"
#include "connectors/imap.hpp"
#include "connectors/smtp.hpp"
#include "settings/app_settings.hpp"

namespace velk::connectors {

struct ToolOutcome {
  std::string text;
  bool ok = false;
};

struct ConnectorToolEnv {
  settings::Connectors connectors;      // the task's copy of the settings
  std::string freedom = "balanced";     // the effective freedom level of the task's chat
  bool free_external_actions = false;
  // Asks the user (question kind "question") and waits; none when no answer came.
  std::function<std::optional<std::string>(const std::string& question)> ask;
  // Whether an answer is an unconditional yes.
  std::function<bool(std::string_view answer)> is_plain_yes;
  // Writes a file into a sandbox folder; the written path or the failure.
  std::function<std::expected<std::string, std::string>(std::string_view folder, std::string_view name,
                                                        std::string_view bytes)>
      upload_file;
  // Opens a sandbox file on the live desktop; its outcome does not matter here.
  std::function<void(std::string_view path)> open_path;
  // Keeps an SMTP server the user confirmed in the settings.
  std::function<std::expected<void, std::string>(std::string_view host)> save_smtp_host;
  // A random UUID version 4, lower-case with hyphens; empty: OpenSSL's random bytes.
  std::function<std::string()> new_uuid;
  ImapOptions imap;
  SmtpOptions smtp;
  CalendarOptions calendar;
};

// True for the five tool names (byte for byte).
bool is_connector_tool(std::string_view tool);

// Runs one call; `input` is already trimmed.
ToolOutcome run_connector_tool(const ConnectorToolEnv& env, std::string_view tool, std::string_view input);

// Version 4 UUID from the system's random source ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx").
std::string random_uuid();

}  // namespace velk::connectors
