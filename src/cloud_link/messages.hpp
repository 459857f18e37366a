#pragma once
// The session's messages: what the cloud sends this computer (one JSON object per text frame,
// tagged by "type") and what this computer sends back (compact, "type" first, every field written).
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vault/cloud_settings.hpp"

namespace velk::cloud_link {

// One message from the cloud. Only the fields of its type are filled.
struct ToPc {
  std::string type;  // task, answer, side_question, steer, cancel, pause, speed_up, resume,
                     // screenshot, sync_now, vnc_open, settings, code, ping, lease, pulse_ack
  std::string id, prompt, source;                      // task
  std::optional<std::string> chat, title, resume;      // task (null or absent: none)
  std::string answer;                                  // answer
  std::string req, text;                               // side_question (req, text), steer (text),
                                                       // screenshot (req), code (req)
  std::string session;                                 // vnc_open
  std::string method;                                  // code
  nlohmann::json params;                               // code (null when absent)
  std::uint64_t epoch = 0;                             // lease, pulse_ack
  std::string holder;                                  // lease
  settings::CloudSettings settings;                    // settings
};

// Reads one text frame: a JSON object (or an array: the tag, then the fields in declared order)
// with a known "type" and its required fields of their types. The reader's error otherwise.
std::expected<ToPc, std::string> read_to_pc(std::string_view text);

// ---- this computer to the cloud ----------------------------------------------------------------

std::string hello_message(std::string_view version, std::string_view device);
std::string agent_message(const nlohmann::json& event);
std::string desktop_message(const nlohmann::json& event);
std::string code_message(const nlohmann::json& event);
std::string task_accepted_message(std::string_view id);
std::string task_rejected_message(std::string_view id, std::string_view error);
std::string screenshot_message(const std::optional<std::string>& req, std::string_view png_b64);
std::string side_answer_message(std::string_view req, std::string_view text, std::string_view error);
std::string sync_progress_message(std::optional<std::uint8_t> percent);
std::string synced_message(bool ok, std::string_view error);
std::string code_reply_message(std::string_view req, bool ok, const nlohmann::json& result, std::string_view error);
std::string pong_message();
std::string pulse_message(std::uint64_t epoch);

}  // namespace velk::cloud_link
