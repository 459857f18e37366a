// The command table. Rows are grouped by name length and sorted by bytes within a group, so a
// lookup is one binary search over (length, bytes) without allocation or hashing.
#include "core/command_table.hpp"

#include <algorithm>
#include <array>

namespace velk::core {
namespace {

// Each entry gives an argument's name, its type and, for the record types, the name of the record;
// for the other types the third field is empty. Order matters to body_limit, which walks the
// entries from the front, though its result depends only on which types occur.
constexpr ArgSpec k_problem_report_preview[] = {{"text", ArgType::string, {}}};
// Same contents as the preview's list, but an array of its own, so one command's arguments can
// change without touching the other's.
constexpr ArgSpec k_problem_report_send[] = {{"text", ArgType::string, {}}};
constexpr ArgSpec k_set_language[] = {{"language", ArgType::string, {}}};
constexpr ArgSpec k_set_workspace_path[] = {{"path", ArgType::string, {}}};
// None of the four has an opt_ type, so is_optional reports each of them as required. An empty
// description still has to be sent as a string.
constexpr ArgSpec k_save_style[] = {{"id", ArgType::string, {}}, {"name", ArgType::string, {}}, {"description", ArgType::string, {}}, {"body", ArgType::string, {}}};
constexpr ArgSpec k_delete_style[] = {{"id", ArgType::string, {}}};
constexpr ArgSpec k_get_model_card[] = {{"id", ArgType::string, {}}};
// A lone optional boolean: the command can be called with no arguments, and body_limit keeps it at
// kSmallBody.
constexpr ArgSpec k_list_free_models[] = {{"refresh", ArgType::opt_boolean, {}}};
// The string provider is enough to raise the body limit to kTextBody, whatever follows it.
constexpr ArgSpec k_list_paid_models[] = {{"provider", ArgType::string, {}}, {"refresh", ArgType::opt_boolean, {}}};
// An optional string still counts as text in body_limit; being optional affects is_optional, not
// the size class.
constexpr ArgSpec k_test_openrouter_connection[] = {{"key", ArgType::opt_string, {}}};
constexpr ArgSpec k_test_provider_key[] = {{"provider", ArgType::string, {}}, {"key", ArgType::opt_string, {}}};
constexpr ArgSpec k_test_routing[] = {{"prompt", ArgType::string, {}}};
// Declared json_text, unlike the plain json of set_settings. is_optional reports both as required,
// and body_limit gives both kTextBody.
constexpr ArgSpec k_save_chat[] = {{"chat", ArgType::json_text, {}}};
constexpr ArgSpec k_delete_chat[] = {{"id", ArgType::string, {}}};
constexpr ArgSpec k_search_chats[] = {{"project", ArgType::string, {}}, {"query", ArgType::string, {}}};
// A single 64-bit integer has a short bounded form, so this command stays at kSmallBody.
constexpr ArgSpec k_activity_since[] = {{"since", ArgType::int64, {}}};
// body_limit passes over the integer and stops at the optional JSON, whose size has no bound in
// its type, so the command gets kTextBody.
constexpr ArgSpec k_activity_seen[] = {{"at", ArgType::int64, {}}, {"unread", ArgType::opt_json, {}}};
// This record name carries a namespace while the other record names in these lists are bare. The
// string has to match whatever form its reader expects, so do not shorten it for uniformity.
constexpr ArgSpec k_activity_summary[] = {{"entries", ArgType::record_list, "activity::Entry"}};
// The folder may be left out, but `activate` is a plain boolean: a caller must state it even when
// it is false.
constexpr ArgSpec k_create_project[] = {{"name", ArgType::string, {}}, {"description", ArgType::string, {}}, {"folder", ArgType::opt_string, {}}, {"activate", ArgType::boolean, {}}};
constexpr ArgSpec k_update_project[] = {{"id", ArgType::string, {}}, {"name", ArgType::string, {}}, {"description", ArgType::string, {}}};
// Argument names of several words are written in camelCase, while command names use underscores.
// The spelling is part of the interface, so renaming an argument breaks its callers.
constexpr ArgSpec k_delete_project[] = {{"id", ArgType::string, {}}, {"deleteFiles", ArgType::boolean, {}}};
constexpr ArgSpec k_switch_project[] = {{"id", ArgType::string, {}}};
// The model and the effort are required strings; `private` is the one argument a caller may omit.
constexpr ArgSpec k_set_project_model[] = {{"id", ArgType::string, {}}, {"model", ArgType::string, {}}, {"effort", ArgType::string, {}}, {"private", ArgType::opt_boolean, {}}};
// The prompt alone is required. The history is an optional list of records, so it names its record
// type, while the other optional arguments leave that field empty.
constexpr ArgSpec k_start_agent_task[] = {{"prompt", ArgType::string, {}}, {"history", ArgType::opt_record_list, "ChatTurn"}, {"projectId", ArgType::opt_string, {}}, {"chat", ArgType::opt_string, {}}, {"allowAll", ArgType::opt_boolean, {}}, {"image", ArgType::opt_string, {}}};
constexpr ArgSpec k_steer_task[] = {{"text", ArgType::string, {}}};
constexpr ArgSpec k_side_question[] = {{"text", ArgType::string, {}}};
constexpr ArgSpec k_answer_agent_question[] = {{"answer", ArgType::string, {}}};
// `on` must be given and `answer` may be absent, so a handler has three cases to tell apart for
// the latter: true, false and not sent.
constexpr ArgSpec k_allow_agent_chat[] = {{"chat", ArgType::string, {}}, {"on", ArgType::boolean, {}}, {"answer", ArgType::opt_boolean, {}}};
// An optional record: the caller may send a set of connectors along or leave it out. The record
// name is needed here just as for a required record.
constexpr ArgSpec k_connector_test[] = {{"kind", ArgType::string, {}}, {"connectors", ArgType::opt_record, "Connectors"}};
// A list of plain strings needs no record name. Its length is not bounded by the type, so
// body_limit treats it as text.
constexpr ArgSpec k_set_sandbox_tools[] = {{"tools", ArgType::string_list, {}}};
constexpr ArgSpec k_approve_and_export_file[] = {{"stagedId", ArgType::string, {}}};
constexpr ArgSpec k_user_mcp_save[] = {{"text", ArgType::string, {}}};
constexpr ArgSpec k_verify_setup[] = {{"id", ArgType::string, {}}};
// With its only argument optional, the command is valid without any, yet it still gets the text
// limit because that argument is a string.
constexpr ArgSpec k_install_wsl[] = {{"distro", ArgType::opt_string, {}}};
constexpr ArgSpec k_set_sandbox_disk[] = {{"gb", ArgType::uint32, {}}};
constexpr ArgSpec k_media_preview[] = {{"path", ArgType::string, {}}};
constexpr ArgSpec k_fetch_from_sandbox[] = {{"path", ArgType::string, {}}};
// Takes the same switch as save_diagnosis. Having no path, it stays at kSmallBody, while its
// partner goes to kTextBody.
constexpr ArgSpec k_diagnosis_files[] = {{"withTasks", ArgType::boolean, {}}};
constexpr ArgSpec k_save_diagnosis[] = {{"path", ArgType::string, {}}, {"withTasks", ArgType::boolean, {}}};
constexpr ArgSpec k_desktop_viewing[] = {{"on", ArgType::boolean, {}}};
// Signed sizes and two optional switches. All four types are fixed-size, so body_limit runs
// through the whole list and returns kSmallBody.
constexpr ArgSpec k_fit_desktop[] = {{"width", ArgType::int32, {}}, {"height", ArgType::int32, {}}, {"fullscreen", ArgType::opt_boolean, {}}, {"force", ArgType::opt_boolean, {}}};
constexpr ArgSpec k_desktop_stream_classic[] = {{"reason", ArgType::string, {}}};
constexpr ArgSpec k_desktop_open_url[] = {{"url", ArgType::string, {}}};
constexpr ArgSpec k_desktop_root_answer[] = {{"id", ArgType::string, {}}, {"allow", ArgType::boolean, {}}};
constexpr ArgSpec k_set_key_capture[] = {{"on", ArgType::boolean, {}}};
constexpr ArgSpec k_read_memory_note[] = {{"id", ArgType::string, {}}};
constexpr ArgSpec k_write_memory_note[] = {{"id", ArgType::string, {}}, {"content", ArgType::string, {}}};
constexpr ArgSpec k_delete_memory_note[] = {{"id", ArgType::string, {}}};
constexpr ArgSpec k_accept_memory_proposal[] = {{"id", ArgType::string, {}}};
constexpr ArgSpec k_save_profile[] = {{"text", ArgType::string, {}}};
// Shaped like save_style, but the first argument is called `slug` here and `id` there; the two
// lists are not interchangeable.
constexpr ArgSpec k_save_skill[] = {{"slug", ArgType::string, {}}, {"name", ArgType::string, {}}, {"description", ArgType::string, {}}, {"body", ArgType::string, {}}};
constexpr ArgSpec k_approve_skill[] = {{"slug", ArgType::string, {}}};
constexpr ArgSpec k_delete_skill[] = {{"slug", ArgType::string, {}}};
constexpr ArgSpec k_skills_restore[] = {{"id", ArgType::string, {}}};
constexpr ArgSpec k_skill_preview[] = {{"url", ArgType::string, {}}};
// The address is the only required argument; the other three may be left out independently of one
// another.
constexpr ArgSpec k_skill_install[] = {{"url", ArgType::string, {}}, {"expected", ArgType::opt_string, {}}, {"digest", ArgType::opt_string, {}}, {"replace", ArgType::opt_boolean, {}}};
constexpr ArgSpec k_search_memory_notes[] = {{"query", ArgType::string, {}}};
constexpr ArgSpec k_skill_submit[] = {{"url", ArgType::string, {}}};
// The vote is an optional boolean, so its absence is a state of its own, distinct from false.
constexpr ArgSpec k_rate_skills[] = {{"id", ArgType::string, {}}, {"slugs", ArgType::string_list, {}}, {"up", ArgType::opt_boolean, {}}};
constexpr ArgSpec k_skills_review[] = {{"lang", ArgType::string, {}}};
// The list is required, and its elements are records of the named type.
constexpr ArgSpec k_skills_review_apply[] = {{"verdicts", ArgType::record_list, "Verdict"}};
constexpr ArgSpec k_get_hardware_info[] = {{"refresh", ArgType::opt_boolean, {}}};
constexpr ArgSpec k_get_local_recommendations[] = {{"refresh", ArgType::opt_boolean, {}}};
constexpr ArgSpec k_setup_local_model[] = {{"model", ArgType::opt_string, {}}};
constexpr ArgSpec k_set_local_enabled[] = {{"enabled", ArgType::boolean, {}}};
constexpr ArgSpec k_set_local_model[] = {{"model", ArgType::string, {}}};
constexpr ArgSpec k_delete_local_model[] = {{"model", ArgType::string, {}}};
// The whole record travels as one argument, so a new field in the record does not change this
// list.
constexpr ArgSpec k_save_heartbeat[] = {{"heartbeat", ArgType::record, "Heartbeat"}};
constexpr ArgSpec k_delete_heartbeat[] = {{"id", ArgType::string, {}}};
constexpr ArgSpec k_heartbeat_run_now[] = {{"id", ArgType::string, {}}};
constexpr ArgSpec k_heartbeat_started[] = {{"id", ArgType::string, {}}};
// The cost is the only optional number in these lists. Numbers alone would keep a body small, but
// `id` and `status` are strings, so the limit is kTextBody.
constexpr ArgSpec k_heartbeat_finished[] = {{"id", ArgType::string, {}}, {"status", ArgType::string, {}}, {"costUsd", ArgType::opt_number, {}}};
// The turns are declared as plain json and not as a record list, so no record name describes their
// shape here.
constexpr ArgSpec k_heartbeat_assist[] = {{"turns", ArgType::json, {}}, {"lang", ArgType::string, {}}};
// Both switches are required, so a call always states the two of them together and cannot change
// one while leaving the other out.
constexpr ArgSpec k_cloud_configure[] = {{"enabled", ArgType::boolean, {}}, {"syncHome", ArgType::boolean, {}}};
constexpr ArgSpec k_cloud_open[] = {{"path", ArgType::string, {}}};
constexpr ArgSpec k_cloud_pair[] = {{"kind", ArgType::string, {}}};
constexpr ArgSpec k_cloud_sync_open[] = {{"root", ArgType::string, {}}, {"path", ArgType::string, {}}};
constexpr ArgSpec k_cloud_confirm[] = {{"id", ArgType::string, {}}, {"allow", ArgType::boolean, {}}};
// The error is optional, so one command can report a start both with and without an error text.
constexpr ArgSpec k_cloud_task_started[] = {{"id", ArgType::string, {}}, {"error", ArgType::opt_string, {}}};
constexpr ArgSpec k_cloud_tokens[] = {{"days", ArgType::uint32, {}}};
constexpr ArgSpec k_mesh_download[] = {{"id", ArgType::string, {}}};
constexpr ArgSpec k_speak_local[] = {{"text", ArgType::string, {}}, {"lang", ArgType::string, {}}};
constexpr ArgSpec k_speak_server[] = {{"text", ArgType::string, {}}, {"lang", ArgType::string, {}}};
constexpr ArgSpec k_realtime_connect[] = {{"offer", ArgType::string, {}}, {"lang", ArgType::string, {}}};
// Takes a full typed record, whereas set_settings takes untyped JSON under the name `patch`. Each
// has its own argument name, and a caller cannot swap one command for the other.
constexpr ArgSpec k_save_settings[] = {{"newSettings", ArgType::record, "AppSettings"}};
constexpr ArgSpec k_set_settings[] = {{"patch", ArgType::json, {}}};
constexpr ArgSpec k_set_chat_choice[] = {{"model", ArgType::string, {}}, {"effort", ArgType::string, {}}};
constexpr ArgSpec k_set_ui_theme[] = {{"theme", ArgType::string, {}}};
constexpr ArgSpec k_save_openrouter_key[] = {{"key", ArgType::string, {}}};
constexpr ArgSpec k_reject_staged_file[] = {{"stagedId", ArgType::string, {}}};
constexpr ArgSpec k_skip_update[] = {{"version", ArgType::string, {}}};
constexpr ArgSpec k_report_error[] = {{"message", ArgType::string, {}}, {"stack", ArgType::string, {}}};
constexpr ArgSpec k_open_system_settings[] = {{"kind", ArgType::string, {}}};
// Two unsigned 32-bit numbers, both required, so the type leaves no room for a negative limit. The
// body stays in the small class.
constexpr ArgSpec k_set_sandbox_limits[] = {{"memoryGb", ArgType::uint32, {}}, {"processors", ArgType::uint32, {}}};
constexpr ArgSpec k_set_talk_image[] = {{"image", ArgType::string, {}}};
// The one unsigned 64-bit argument in these lists. If the type is renamed or another wide integer
// is added, body_limit's list of small types has to follow.
constexpr ArgSpec k_stop_helper[] = {{"index", ArgType::uint64, {}}};
// By its types alone this would get kTextBody. body_limit recognises the command by name and sizes
// the body for a whole file in base64 instead.
constexpr ArgSpec k_upload_to_sandbox[] = {{"name", ArgType::string, {}}, {"dataB64", ArgType::string, {}}};
// Adds a target folder to the arguments of upload_to_sandbox and shares its limit.
constexpr ArgSpec k_upload_to_folder[] = {{"dir", ArgType::string, {}}, {"name", ArgType::string, {}}, {"dataB64", ArgType::string, {}}};
// Has no file name argument, and its limit comes from the archive size and not from the
// single-file size.
constexpr ArgSpec k_upload_tar_to_folder[] = {{"dir", ArgType::string, {}}, {"dataB64", ArgType::string, {}}};
constexpr ArgSpec k_list_sandbox_dir[] = {{"path", ArgType::string, {}}};
// The coordinates are fixed-size, but the trailing string moves the command to kTextBody:
// body_limit passes `x` and `y` and returns at `fallback`.
constexpr ArgSpec k_desktop_drop_target[] = {{"x", ArgType::int32, {}}, {"y", ArgType::int32, {}}, {"fallback", ArgType::string, {}}};
// The recording is sent as a string, so body_limit gives this command a limit of its own, derived
// from the recording size.
constexpr ArgSpec k_transcribe_audio[] = {{"wav", ArgType::string, {}}, {"lang", ArgType::string, {}}};
constexpr ArgSpec k_dismiss_notice[] = {{"id", ArgType::string, {}}, {"sendThisVersion", ArgType::opt_boolean, {}}};
constexpr ArgSpec k_open_notice_folder[] = {{"id", ArgType::string, {}}};
// The method is required and its parameters are optional JSON. body_limit lists this command
// together with the file uploads, so it may carry a body as large as theirs.
constexpr ArgSpec k_code_call[] = {{"method", ArgType::string, {}}, {"params", ArgType::opt_json, {}}};
// All four strings are required, including `base`; drop_code_draft needs only the folder and the
// path.
constexpr ArgSpec k_save_code_draft[] = {{"folder", ArgType::string, {}}, {"path", ArgType::string, {}}, {"text", ArgType::string, {}}, {"base", ArgType::string, {}}};
constexpr ArgSpec k_drop_code_draft[] = {{"folder", ArgType::string, {}}, {"path", ArgType::string, {}}};

// Each row gives the command's name, how it runs, its arguments and a mask of flags joined with
// `|`, where 0 means none. A new row goes into the group of its name length, in byte order, and
// kCommandCount has to grow with it. Neither compile-time check compares a row's name with its
// argument list, so a row pointing at another command's list would still build. Lengths run from 9
// for "code_call" to 26 for "test_openrouter_connection", and kMinNameLength and kMaxNameLength
// must cover them.
constexpr CommandSpec kTable[] = {
    {"code_call", RunKind::async, k_code_call, kState},
    {"save_chat", RunKind::async, k_save_chat, kChats},
    {"cloud_open", RunKind::async, k_cloud_open, kCloud | kApp},
    {"cloud_pair", RunKind::async, k_cloud_pair, kCloud},
    {"list_chats", RunKind::async, {}, kChats},
    {"mesh_leave", RunKind::async, {}, kMesh | kCloud},
    {"save_skill", RunKind::async, k_save_skill, 0},
    {"save_style", RunKind::async, k_save_style, 0},
    {"steer_task", RunKind::async, k_steer_task, kState},
    {"take_links", RunKind::sync, {}, 0},
    {"chat_models", RunKind::async, {}, kState},
    {"cloud_login", RunKind::async, {}, kCloud | kApp},
    {"delete_chat", RunKind::async, k_delete_chat, kChats},
    {"fit_desktop", RunKind::async, k_fit_desktop, kState},
    {"get_profile", RunKind::async, {}, 0},
    {"install_wsl", RunKind::async, k_install_wsl, 0},
    {"list_skills", RunKind::async, {}, 0},
    {"list_styles", RunKind::async, {}, 0},
    {"mesh_status", RunKind::async, {}, kMesh | kCloud},
    {"mic_privacy", RunKind::async, {}, 0},
    {"rate_skills", RunKind::async, k_rate_skills, kState | kCloud},
    {"skip_update", RunKind::async, k_skip_update, kState},
    {"speak_local", RunKind::async, k_speak_local, kState},
    {"stop_helper", RunKind::sync, k_stop_helper, kState},
    {"cloud_logout", RunKind::async, {}, kCloud},
    {"cloud_status", RunKind::async, {}, kCloud},
    {"cloud_tokens", RunKind::async, k_cloud_tokens, kCloud},
    {"confirm_quit", RunKind::sync, {}, 0},
    {"delete_skill", RunKind::async, k_delete_skill, 0},
    {"delete_style", RunKind::async, k_delete_style, kState},
    {"get_app_info", RunKind::sync, {}, 0},
    {"get_settings", RunKind::async, {}, kState},
    {"get_toolsets", RunKind::sync, {}, 0},
    {"heal_desktop", RunKind::async, {}, kState},
    {"list_notices", RunKind::sync, {}, 0},
    {"report_error", RunKind::sync, k_report_error, 0},
    {"save_profile", RunKind::async, k_save_profile, 0},
    {"search_chats", RunKind::async, k_search_chats, 0},
    {"set_language", RunKind::async, k_set_language, kState},
    {"set_settings", RunKind::async, k_set_settings, kState | kApp},
    {"set_ui_theme", RunKind::async, k_set_ui_theme, kState},
    {"skill_submit", RunKind::async, k_skill_submit, kCloud},
    {"skills_trash", RunKind::async, {}, 0},
    {"speak_server", RunKind::async, k_speak_server, kState},
    {"start_ollama", RunKind::async, {}, kState},
    {"stop_desktop", RunKind::async, {}, kState},
    {"test_routing", RunKind::async, k_test_routing, kState},
    {"verify_setup", RunKind::async, k_verify_setup, kState},
    {"activity_seen", RunKind::async, k_activity_seen, 0},
    {"approve_skill", RunKind::async, k_approve_skill, 0},
    {"cloud_confirm", RunKind::async, k_cloud_confirm, kCloud},
    {"list_activity", RunKind::async, {}, 0},
    {"list_projects", RunKind::async, {}, kState},
    {"media_preview", RunKind::async, k_media_preview, kState},
    {"mesh_download", RunKind::async, k_mesh_download, kState | kMesh | kCloud},
    {"mesh_forecast", RunKind::async, {}, kCloud},
    {"route_learned", RunKind::sync, {}, 0},
    {"save_settings", RunKind::async, k_save_settings, kState | kApp},
    {"side_question", RunKind::async, k_side_question, kState},
    {"skill_install", RunKind::async, k_skill_install, 0},
    {"skill_preview", RunKind::async, k_skill_preview, 0},
    {"skill_ratings", RunKind::sync, {}, 0},
    {"skills_review", RunKind::async, k_skills_review, kState},
    {"start_desktop", RunKind::async, {}, kState},
    {"user_mcp_read", RunKind::async, {}, kState},
    {"user_mcp_save", RunKind::async, k_user_mcp_save, kState},
    {"activity_since", RunKind::async, k_activity_since, 0},
    {"cloud_sync_now", RunKind::async, {}, kCloud},
    {"connector_test", RunKind::async, k_connector_test, kState},
    {"create_project", RunKind::async, k_create_project, kState},
    {"delete_project", RunKind::async, k_delete_project, kState},
    {"dismiss_notice", RunKind::sync, k_dismiss_notice, 0},
    {"emergency_stop", RunKind::async, {}, kApp},
    {"get_llm_status", RunKind::async, {}, kState},
    {"get_model_card", RunKind::async, k_get_model_card, kState},
    {"get_wsl_status", RunKind::async, {}, 0},
    {"init_workspace", RunKind::sync, {}, 0},
    {"install_update", RunKind::async, {}, kState | kUpdates | kApp},
    {"mesh_installed", RunKind::async, {}, kState | kCloud},
    {"save_diagnosis", RunKind::async, k_save_diagnosis, kState},
    {"save_heartbeat", RunKind::async, k_save_heartbeat, kState},
    {"set_talk_image", RunKind::sync, k_set_talk_image, 0},
    {"skills_restore", RunKind::async, k_skills_restore, 0},
    {"switch_project", RunKind::async, k_switch_project, kState},
    {"undo_last_task", RunKind::async, {}, kState},
    {"update_project", RunKind::async, k_update_project, kState},
    {"velk_ai_status", RunKind::async, {}, kCloud | kState},
    {"chat_mcp_status", RunKind::async, {}, kState},
    {"cloud_configure", RunKind::async, k_cloud_configure, kCloud},
    {"cloud_sync_open", RunKind::async, k_cloud_sync_open, kState},
    {"desktop_viewing", RunKind::async, k_desktop_viewing, kState},
    {"diagnosis_files", RunKind::async, k_diagnosis_files, kState},
    {"drop_code_draft", RunKind::async, k_drop_code_draft, 0},
    {"get_agent_state", RunKind::async, {}, kState},
    {"get_agent_steps", RunKind::async, {}, kState},
    {"get_model_watch", RunKind::sync, {}, 0},
    {"get_rate_limits", RunKind::async, {}, kState},
    {"list_heartbeats", RunKind::async, {}, kState},
    {"mesh_host_stats", RunKind::async, {}, kCloud},
    {"save_code_draft", RunKind::async, k_save_code_draft, 0},
    {"set_chat_choice", RunKind::async, k_set_chat_choice, kState},
    {"set_key_capture", RunKind::sync, k_set_key_capture, kWindow},
    {"set_local_model", RunKind::async, k_set_local_model, kState},
    {"speech_provider", RunKind::async, {}, kState},
    {"start_dictation", RunKind::sync, {}, 0},
    {"activity_summary", RunKind::async, k_activity_summary, kState},
    {"allow_agent_chat", RunKind::async, k_allow_agent_chat, kState},
    {"check_for_update", RunKind::async, {}, kUpdates | kApp},
{"check_models_now", RunKind::async, {}, kApp},
    {"cloud_ssh_tunnel", RunKind::async, {}, kCloud},
    {"cloud_sync_state", RunKind::async, {}, 0},
    {"default_settings", RunKind::sync, {}, 0},
    {"delete_heartbeat", RunKind::async, k_delete_heartbeat, kState},
    {"desktop_open_url", RunKind::async, k_desktop_open_url, kState},
    {"get_local_status", RunKind::async, {}, kState},
    {"get_spend_status", RunKind::async, {}, kState},
    {"get_staged_files", RunKind::async, {}, kState},
    {"get_tools_status", RunKind::async, {}, kState},
    {"heartbeat_assist", RunKind::async, k_heartbeat_assist, kState},
    {"list_code_drafts", RunKind::sync, {}, 0},
    {"list_free_models", RunKind::async, k_list_free_models, kState},
    {"list_paid_models", RunKind::async, k_list_paid_models, kState},
    {"list_sandbox_dir", RunKind::async, k_list_sandbox_dir, kState},
    {"open_logs_folder", RunKind::sync, {}, kApp},
    {"pause_agent_task", RunKind::async, {}, kState},
    {"read_memory_note", RunKind::async, k_read_memory_note, kState},
    {"realtime_connect", RunKind::async, k_realtime_connect, kState},
    {"set_sandbox_disk", RunKind::async, k_set_sandbox_disk, kState},
    {"start_agent_task", RunKind::async, k_start_agent_task, kState},
    {"transcribe_audio", RunKind::async, k_transcribe_audio, kState},
    {"upload_to_folder", RunKind::async, k_upload_to_folder, kState},
    {"cancel_agent_task", RunKind::async, {}, kState},
    {"get_hardware_info", RunKind::async, k_get_hardware_info, kState},
    {"get_language_info", RunKind::sync, {}, 0},
    {"get_limit_catalog", RunKind::async, {}, kState},
    {"get_sandbox_usage", RunKind::async, {}, 0},
    {"get_update_status", RunKind::sync, {}, kUpdates},
    {"heartbeat_run_now", RunKind::async, k_heartbeat_run_now, kState},
    {"heartbeat_started", RunKind::async, k_heartbeat_started, kState},
    {"mcp_damaged_files", RunKind::sync, {}, 0},
    {"provision_sandbox", RunKind::async, {}, kState},
    {"resume_after_user", RunKind::async, {}, kState},
    {"resume_agent_task", RunKind::async, {}, kState},
    {"run_memory_upkeep", RunKind::async, {}, kState},
    {"set_local_enabled", RunKind::async, k_set_local_enabled, kState},
    {"set_project_model", RunKind::async, k_set_project_model, kState},
    {"set_sandbox_tools", RunKind::async, k_set_sandbox_tools, kState},
    {"setup_local_model", RunKind::async, k_setup_local_model, kState | kApp},
    {"test_provider_key", RunKind::async, k_test_provider_key, kState},
    {"upload_to_sandbox", RunKind::async, k_upload_to_sandbox, kState},
    {"write_memory_note", RunKind::async, k_write_memory_note, kState},
    {"cancel_local_setup", RunKind::sync, {}, kState},
    {"cloud_cancel_login", RunKind::async, {}, kCloud},
    {"cloud_task_started", RunKind::async, k_cloud_task_started, kCloud},
    {"delete_local_model", RunKind::async, k_delete_local_model, kState},
    {"delete_memory_note", RunKind::async, k_delete_memory_note, kState},
    {"fetch_from_sandbox", RunKind::async, k_fetch_from_sandbox, kState},
    {"get_desktop_status", RunKind::async, {}, kState},
    {"get_sandbox_limits", RunKind::sync, {}, 0},
    {"get_sandbox_status", RunKind::async, {}, kState},
    {"get_virtualization", RunKind::async, {}, 0},
    {"heartbeat_finished", RunKind::async, k_heartbeat_finished, kState},
    {"launch_uninstaller", RunKind::sync, {}, kApp},
    {"open_notice_folder", RunKind::sync, k_open_notice_folder, kApp},
    {"realtime_available", RunKind::async, {}, kState},
    {"reject_staged_file", RunKind::async, k_reject_staged_file, kState},
    {"sandbox_move_to_vm", RunKind::async, {}, kState},
    {"set_sandbox_limits", RunKind::sync, k_set_sandbox_limits, 0},
    {"set_workspace_path", RunKind::async, k_set_workspace_path, kState},
    {"undo_desktop_edits", RunKind::async, {}, kState},
    {"undo_memory_upkeep", RunKind::async, {}, kState},
    {"complete_onboarding", RunKind::async, {}, kState},
    {"desktop_drop_target", RunKind::async, k_desktop_drop_target, kState},
    {"desktop_edits_count", RunKind::sync, {}, kState},
    {"desktop_root_answer", RunKind::async, k_desktop_root_answer, kState},
    {"get_local_api_token", RunKind::sync, {}, 0},
    {"get_memory_overview", RunKind::async, {}, kState},
    {"open_host_workspace", RunKind::sync, {}, kState | kApp},
    {"problem_report_send", RunKind::async, k_problem_report_send, kState | kCloud},
    {"sandbox_engine_info", RunKind::async, {}, 0},
    {"save_openrouter_key", RunKind::async, k_save_openrouter_key, kState},
    {"search_memory_notes", RunKind::async, k_search_memory_notes, kState},
    {"skills_review_apply", RunKind::async, k_skills_review_apply, 0},
    {"skip_announced_step", RunKind::sync, {}, kState},
    {"speed_up_agent_task", RunKind::async, {}, kState},
    {"desktop_snapshot_png", RunKind::async, {}, kState},
    {"forget_route_learned", RunKind::sync, {}, 0},
    {"open_system_settings", RunKind::sync, k_open_system_settings, 0},
    {"reveal_memory_folder", RunKind::async, {}, kState | kApp},
    {"upload_tar_to_folder", RunKind::async, k_upload_tar_to_folder, kState},
    {"answer_agent_question", RunKind::async, k_answer_agent_question, kState},
    {"get_tier_availability", RunKind::async, {}, kState},
    {"renew_local_api_token", RunKind::sync, {}, 0},
    {"accept_memory_proposal", RunKind::async, k_accept_memory_proposal, kState},
    {"desktop_local_programs", RunKind::async, {}, kState},
    {"desktop_stream_classic", RunKind::async, k_desktop_stream_classic, kState},
    {"problem_report_preview", RunKind::async, k_problem_report_preview, kState},
    {"skills_review_estimate", RunKind::async, {}, kState},
    {"start_openrouter_oauth", RunKind::async, {}, kState | kApp},
    {"approve_and_export_file", RunKind::async, k_approve_and_export_file, kState},
    {"get_host_workspace_path", RunKind::sync, {}, kState},
    {"get_memory_default_path", RunKind::sync, {}, 0},
    {"update_sandbox_programs", RunKind::async, {}, kState},
    {"get_memory_upkeep_status", RunKind::async, {}, kState},
    {"open_third_party_notices", RunKind::sync, {}, kApp},
    {"get_local_recommendations", RunKind::async, k_get_local_recommendations, kState},
    {"get_default_workspace_path", RunKind::sync, {}, 0},
    {"test_openrouter_connection", RunKind::async, k_test_openrouter_connection, kState},
};

// Ties the declared count to the real number of rows, so adding or removing a row without changing
// the constant does not compile.
static_assert(std::size(kTable) == kCommandCount);

// Length decides first and bytes break ties. "save_chat" with 9 characters comes before
// "cloud_open" with 10, although "s" sorts after "c". Among names of 12, "skill_submit" comes
// before "skills_trash", because an underscore has a lower byte value than a lower-case letter.
// The table check and the lookup share this function, so they cannot disagree about the order.
constexpr bool shorter_or_less(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

// Comparing neighbours is enough, since the order is transitive. The comparison is strict, so two
// rows with the same name fail it as well and a duplicate command is caught at compile time.
constexpr bool table_is_ordered() {
  for (std::size_t i = 1; i < std::size(kTable); ++i) {
    if (!shorter_or_less(kTable[i - 1].name, kTable[i].name)) return false;
  }
  return true;
}
static_assert(table_is_ordered(), "command rows must be grouped by length and sorted");

}  // namespace

// The span refers to a constant table with static storage, so it stays valid for the whole run. An
// index from find_command refers to the same sequence.
std::span<const CommandSpec> command_table() { return kTable; }

// Returns the row's position in command_table(), or nothing for an unknown name. The match is
// exact: no trimming and no folding of letter case.
std::optional<std::size_t> find_command(std::string_view name) {
  // Names outside the length range cannot match, so they are turned away before the search. A
  // command whose name is shorter or longer than these bounds would be in the table but never
  // found, so adding one means adjusting them.
  if (name.size() < kMinNameLength || name.size() > kMaxNameLength) return std::nullopt;
  const auto* begin = std::begin(kTable);
  const auto* end = std::end(kTable);
  // lower_bound passes the row first and the searched name second, which is why the lambda takes
  // two different types in this order.
  const auto* it = std::lower_bound(begin, end, name, [](const CommandSpec& row, std::string_view n) {
    return shorter_or_less(row.name, n);
  });
  // The search gives the first row that does not sort before the name, which need not be a match.
  // "save_chats" would land on "save_skill", and a name sorting after the last row gives the end,
  // which must be ruled out before the row is read.
  if (it == end || it->name != name) return std::nullopt;
  return static_cast<std::size_t>(it - begin);
}

// Optional types are listed by hand, so a new one has to be added here. Otherwise it falls to the
// default and is reported as required.
bool is_optional(ArgType type) {
  switch (type) {
    case ArgType::opt_string:
    case ArgType::opt_boolean:
    case ArgType::opt_number:
    case ArgType::opt_json:
    case ArgType::opt_record:
    case ArgType::opt_record_list:
      return true;
    default:
      return false;
  }
}

namespace {

// Base64 turns every started group of 3 bytes into 4 characters, padding included. Adding 2 before
// the division rounds up: 3 bytes give 5 / 3 = 1 group and 4 characters, 4 bytes give 6 / 3 = 2
// groups and 8 characters, and 0 bytes give 0.
constexpr std::size_t base64_size(std::size_t bytes) { return (bytes + 2) / 3 * 4; }
// 16 shifted left by 20 bits is 16,777,216 bytes, or 16 MiB.
constexpr std::size_t kTextBody = 16u << 20;

}  // namespace

// Chooses the largest request body for a command in two stages. Commands that carry file or audio
// data are picked out by name, because their argument types look like ordinary strings. The rest
// are judged by their types: one argument of open-ended size is enough for the text limit.
std::size_t body_limit(const CommandSpec& spec) {
  const std::string_view name = spec.name;
  // The names are repeated here as plain strings, with no check against the table. Renaming one of
  // these commands in the table alone would quietly drop it to kTextBody. kSmallBody is added on
  // top of the encoded data to leave room for the other arguments and the JSON around them.
  if (name == "upload_to_sandbox" || name == "upload_to_folder" || name == "code_call")
    return base64_size(kUploadFileBytes) + kSmallBody;
  if (name == "upload_tar_to_folder") return base64_size(kUploadArchiveBytes) + kSmallBody;
  if (name == "transcribe_audio") return base64_size(kRecordingBytes) + kSmallBody;
  // A command without arguments skips the loop and gets kSmallBody.
  for (const ArgSpec& arg : spec.args) {
    switch (arg.type) {
      case ArgType::boolean:
      case ArgType::opt_boolean:
      case ArgType::int32:
      case ArgType::uint32:
      case ArgType::uint64:
      case ArgType::int64:
      // The types listed so far have a short written form, so whether they are optional makes no
      // difference, and the loop goes on to the next argument.
      case ArgType::opt_number:
        break;
      // Strings, JSON, records and lists end up here, and so would a type added later. The default
      // is thus the larger limit, which avoids rejecting valid calls; a new fixed-size type has to
      // be listed above to get the small one.
      default:
        return kTextBody;
    }
  }
  // Reached only when no argument was of open-ended size, as for fit_desktop with its two integers
  // and two booleans.
  return kSmallBody;
}

}  // namespace velk::core
