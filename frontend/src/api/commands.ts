// One typed function per command of the core. Arguments travel under the keys the core
// decodes (camelCase); optional arguments may be left out.
// Written by scripts/gen-commands.mjs from the core's command table; do not edit by hand.
import { invoke } from "./bridge";
import type {
  ActivityEntry,
  AgentStatus,
  AgentStep,
  AppInfo,
  AppSettings,
  ChatSearchHit,
  ChatTurn,
  Connectors,
  DesktopStatus,
  Heartbeat,
  LanguageInfo,
  Project,
  StoredChat,
  StoreNotice,
  Verdict,
} from "./types";

export interface CommandArgs {
  accept_memory_proposal: { id: string };
  activity_seen: { at: number; unread?: unknown };
  activity_since: { since: number };
  activity_summary: { entries: ActivityEntry[] };
  allow_agent_chat: { chat: string; on: boolean; answer?: boolean };
  answer_agent_question: { answer: string };
  approve_and_export_file: { stagedId: string };
  approve_skill: { slug: string };
  cancel_agent_task: Record<string, never>;
  cancel_local_setup: Record<string, never>;
  chat_mcp_status: Record<string, never>;
  chat_models: Record<string, never>;
  check_for_update: Record<string, never>;
  check_models_now: Record<string, never>;
  cloud_cancel_login: Record<string, never>;
  cloud_configure: { enabled: boolean; syncHome: boolean };
  cloud_confirm: { id: string; allow: boolean };
  cloud_login: Record<string, never>;
  cloud_logout: Record<string, never>;
  cloud_open: { path: string };
  cloud_pair: { kind: string };
  cloud_ssh_tunnel: Record<string, never>;
  cloud_status: Record<string, never>;
  cloud_sync_now: Record<string, never>;
  cloud_sync_open: { root: string; path: string };
  cloud_sync_state: Record<string, never>;
  cloud_task_started: { id: string; error?: string };
  cloud_tokens: { days: number };
  code_call: { method: string; params?: unknown };
  complete_onboarding: Record<string, never>;
  confirm_quit: Record<string, never>;
  connector_test: { kind: string; connectors?: Connectors };
  create_project: { name: string; description: string; folder?: string; activate: boolean };
  default_settings: Record<string, never>;
  delete_chat: { id: string };
  delete_heartbeat: { id: string };
  delete_local_model: { model: string };
  delete_memory_note: { id: string };
  delete_project: { id: string; deleteFiles: boolean };
  delete_skill: { slug: string };
  delete_style: { id: string };
  desktop_drop_target: { x: number; y: number; fallback: string };
  desktop_edits_count: Record<string, never>;
  desktop_local_programs: Record<string, never>;
  desktop_open_url: { url: string };
  desktop_root_answer: { id: string; allow: boolean };
  desktop_snapshot_png: Record<string, never>;
  desktop_stream_classic: { reason: string };
  desktop_viewing: { on: boolean };
  diagnosis_files: { withTasks: boolean };
  dismiss_notice: { id: string; sendThisVersion?: boolean };
  drop_code_draft: { folder: string; path: string };
  emergency_stop: Record<string, never>;
  fetch_from_sandbox: { path: string };
  fit_desktop: { width: number; height: number; fullscreen?: boolean; force?: boolean };
  forget_route_learned: Record<string, never>;
  get_agent_state: Record<string, never>;
  get_agent_steps: Record<string, never>;
  get_app_info: Record<string, never>;
  get_default_workspace_path: Record<string, never>;
  get_desktop_status: Record<string, never>;
  get_hardware_info: { refresh?: boolean };
  get_host_workspace_path: Record<string, never>;
  get_language_info: Record<string, never>;
  get_limit_catalog: Record<string, never>;
  get_llm_status: Record<string, never>;
  get_local_api_token: Record<string, never>;
  get_local_recommendations: { refresh?: boolean };
  get_local_status: Record<string, never>;
  get_memory_default_path: Record<string, never>;
  get_memory_overview: Record<string, never>;
  get_memory_upkeep_status: Record<string, never>;
  get_model_card: { id: string };
  get_model_watch: Record<string, never>;
  get_profile: Record<string, never>;
  get_rate_limits: Record<string, never>;
  get_sandbox_limits: Record<string, never>;
  get_sandbox_status: Record<string, never>;
  get_sandbox_usage: Record<string, never>;
  get_settings: Record<string, never>;
  get_spend_status: Record<string, never>;
  get_staged_files: Record<string, never>;
  get_tier_availability: Record<string, never>;
  get_tools_status: Record<string, never>;
  get_toolsets: Record<string, never>;
  get_update_status: Record<string, never>;
  get_virtualization: Record<string, never>;
  get_wsl_status: Record<string, never>;
  heal_desktop: Record<string, never>;
  heartbeat_assist: { turns: unknown; lang: string };
  heartbeat_finished: { id: string; status: string; costUsd?: number };
  heartbeat_run_now: { id: string };
  heartbeat_started: { id: string };
  init_workspace: Record<string, never>;
  install_update: Record<string, never>;
  install_wsl: { distro?: string };
  launch_uninstaller: Record<string, never>;
  list_activity: Record<string, never>;
  list_chats: Record<string, never>;
  list_code_drafts: Record<string, never>;
  list_free_models: { refresh?: boolean };
  list_heartbeats: Record<string, never>;
  list_notices: Record<string, never>;
  list_paid_models: { provider: string; refresh?: boolean };
  list_projects: Record<string, never>;
  list_sandbox_dir: { path: string };
  list_skills: Record<string, never>;
  list_styles: Record<string, never>;
  mcp_damaged_files: Record<string, never>;
  media_preview: { path: string };
  mesh_download: { id: string };
  mesh_forecast: Record<string, never>;
  mesh_host_stats: Record<string, never>;
  mesh_installed: Record<string, never>;
  mesh_leave: Record<string, never>;
  mesh_status: Record<string, never>;
  mic_privacy: Record<string, never>;
  open_host_workspace: Record<string, never>;
  open_logs_folder: Record<string, never>;
  open_notice_folder: { id: string };
  open_system_settings: { kind: string };
  open_third_party_notices: Record<string, never>;
  pause_agent_task: Record<string, never>;
  problem_report_preview: { text: string };
  problem_report_send: { text: string };
  provision_sandbox: Record<string, never>;
  rate_skills: { id: string; slugs: string[]; up?: boolean };
  read_memory_note: { id: string };
  realtime_available: Record<string, never>;
  realtime_connect: { offer: string; lang: string };
  reject_staged_file: { stagedId: string };
  renew_local_api_token: Record<string, never>;
  report_error: { message: string; stack: string };
  resume_after_user: Record<string, never>;
  resume_agent_task: Record<string, never>;
  reveal_memory_folder: Record<string, never>;
  route_learned: Record<string, never>;
  run_memory_upkeep: Record<string, never>;
  sandbox_engine_info: Record<string, never>;
  sandbox_move_to_vm: Record<string, never>;
  save_chat: { chat: unknown };
  save_code_draft: { folder: string; path: string; text: string; base: string };
  save_diagnosis: { path: string; withTasks: boolean };
  save_heartbeat: { heartbeat: Heartbeat };
  save_openrouter_key: { key: string };
  save_profile: { text: string };
  save_settings: { newSettings: AppSettings };
  save_skill: { slug: string; name: string; description: string; body: string };
  save_style: { id: string; name: string; description: string; body: string };
  search_chats: { project: string; query: string };
  search_memory_notes: { query: string };
  set_chat_choice: { model: string; effort: string };
  set_key_capture: { on: boolean };
  set_language: { language: string };
  set_local_enabled: { enabled: boolean };
  set_local_model: { model: string };
  set_project_model: { id: string; model: string; effort: string; private?: boolean };
  set_sandbox_disk: { gb: number };
  set_sandbox_limits: { memoryGb: number; processors: number };
  set_sandbox_tools: { tools: string[] };
  set_settings: { patch: unknown };
  set_talk_image: { image: string };
  set_ui_theme: { theme: string };
  set_workspace_path: { path: string };
  setup_local_model: { model?: string };
  side_question: { text: string };
  skill_install: { url: string; expected?: string; digest?: string; replace?: boolean };
  skill_preview: { url: string };
  skill_ratings: Record<string, never>;
  skill_submit: { url: string };
  skills_restore: { id: string };
  skills_review: { lang: string };
  skills_review_apply: { verdicts: Verdict[] };
  skills_review_estimate: Record<string, never>;
  skills_trash: Record<string, never>;
  skip_announced_step: Record<string, never>;
  skip_update: { version: string };
  speak_local: { text: string; lang: string };
  speak_server: { text: string; lang: string };
  speech_provider: Record<string, never>;
  speed_up_agent_task: Record<string, never>;
  start_agent_task: { prompt: string; history?: ChatTurn[]; projectId?: string; chat?: string; allowAll?: boolean; image?: string };
  start_desktop: Record<string, never>;
  start_dictation: Record<string, never>;
  start_ollama: Record<string, never>;
  start_openrouter_oauth: Record<string, never>;
  steer_task: { text: string };
  stop_desktop: Record<string, never>;
  stop_helper: { index: number };
  switch_project: { id: string };
  take_links: Record<string, never>;
  test_openrouter_connection: { key?: string };
  test_provider_key: { provider: string; key?: string };
  test_routing: { prompt: string };
  transcribe_audio: { wav: string; lang: string };
  undo_desktop_edits: Record<string, never>;
  undo_last_task: Record<string, never>;
  undo_memory_upkeep: Record<string, never>;
  update_project: { id: string; name: string; description: string };
  update_sandbox_programs: Record<string, never>;
  upload_tar_to_folder: { dir: string; dataB64: string };
  upload_to_folder: { dir: string; name: string; dataB64: string };
  upload_to_sandbox: { name: string; dataB64: string };
  user_mcp_read: Record<string, never>;
  user_mcp_save: { text: string };
  velk_ai_status: Record<string, never>;
  verify_setup: { id: string };
  write_memory_note: { id: string; content: string };
}

export interface CommandResults {
  accept_memory_proposal: unknown;
  activity_seen: unknown;
  activity_since: { entries: ActivityEntry[]; seen: number; idle_ms?: number | null; unread?: ActivityEntry[] };
  activity_summary: unknown;
  allow_agent_chat: unknown;
  answer_agent_question: unknown;
  approve_and_export_file: unknown;
  approve_skill: unknown;
  cancel_agent_task: unknown;
  cancel_local_setup: unknown;
  chat_mcp_status: unknown;
  chat_models: unknown;
  check_for_update: unknown;
  check_models_now: unknown;
  cloud_cancel_login: unknown;
  cloud_configure: unknown;
  cloud_confirm: unknown;
  cloud_login: unknown;
  cloud_logout: unknown;
  cloud_open: unknown;
  cloud_pair: unknown;
  cloud_ssh_tunnel: unknown;
  cloud_status: unknown;
  cloud_sync_now: unknown;
  cloud_sync_open: unknown;
  cloud_sync_state: unknown;
  cloud_task_started: unknown;
  cloud_tokens: unknown;
  code_call: unknown;
  complete_onboarding: AppSettings;
  confirm_quit: null;
  connector_test: unknown;
  create_project: unknown;
  default_settings: AppSettings;
  delete_chat: null;
  delete_heartbeat: unknown;
  delete_local_model: AppSettings;
  delete_memory_note: unknown;
  delete_project: unknown;
  delete_skill: unknown;
  delete_style: unknown;
  desktop_drop_target: unknown;
  desktop_edits_count: number;
  desktop_local_programs: unknown;
  desktop_open_url: unknown;
  desktop_root_answer: unknown;
  desktop_snapshot_png: unknown;
  desktop_stream_classic: unknown;
  desktop_viewing: unknown;
  diagnosis_files: unknown;
  dismiss_notice: null;
  drop_code_draft: null;
  emergency_stop: unknown;
  fetch_from_sandbox: unknown;
  fit_desktop: unknown;
  forget_route_learned: number;
  get_agent_state: AgentStatus;
  get_agent_steps: AgentStep[];
  get_app_info: AppInfo;
  get_default_workspace_path: string;
  get_desktop_status: DesktopStatus;
  get_hardware_info: unknown;
  get_host_workspace_path: string;
  get_language_info: LanguageInfo;
  get_limit_catalog: unknown;
  get_llm_status: unknown;
  get_local_api_token: unknown;
  get_local_recommendations: unknown;
  get_local_status: unknown;
  get_memory_default_path: string;
  get_memory_overview: unknown;
  get_memory_upkeep_status: unknown;
  get_model_card: unknown;
  get_model_watch: unknown;
  get_profile: unknown;
  get_rate_limits: unknown;
  get_sandbox_limits: unknown;
  get_sandbox_status: unknown;
  get_sandbox_usage: unknown;
  get_settings: AppSettings;
  get_spend_status: unknown;
  get_staged_files: unknown;
  get_tier_availability: unknown;
  get_tools_status: unknown;
  get_toolsets: unknown;
  get_update_status: unknown;
  get_virtualization: unknown;
  get_wsl_status: unknown;
  heal_desktop: unknown;
  heartbeat_assist: unknown;
  heartbeat_finished: unknown;
  heartbeat_run_now: unknown;
  heartbeat_started: unknown;
  init_workspace: unknown;
  install_update: unknown;
  install_wsl: unknown;
  launch_uninstaller: unknown;
  list_activity: { entries: ActivityEntry[]; seen: number; unread?: string[] };
  list_chats: StoredChat[];
  list_code_drafts: { folder: string; path: string; text: string; base: string }[];
  list_free_models: unknown;
  list_heartbeats: Heartbeat[];
  list_notices: StoreNotice[];
  list_paid_models: unknown;
  list_projects: Project[];
  list_sandbox_dir: unknown;
  list_skills: unknown;
  list_styles: unknown;
  mcp_damaged_files: unknown;
  media_preview: { name: string; mime: string; data: string };
  mesh_download: unknown;
  mesh_forecast: unknown;
  mesh_host_stats: unknown;
  mesh_installed: unknown;
  mesh_leave: null;
  mesh_status: unknown;
  mic_privacy: unknown;
  open_host_workspace: unknown;
  open_logs_folder: null;
  open_notice_folder: null;
  open_system_settings: unknown;
  open_third_party_notices: null;
  pause_agent_task: unknown;
  problem_report_preview: { text: string; details: string };
  problem_report_send: number;
  provision_sandbox: unknown;
  rate_skills: unknown;
  read_memory_note: unknown;
  realtime_available: unknown;
  realtime_connect: unknown;
  reject_staged_file: unknown;
  renew_local_api_token: unknown;
  report_error: null;
  resume_after_user: unknown;
  resume_agent_task: unknown;
  reveal_memory_folder: unknown;
  route_learned: number;
  run_memory_upkeep: unknown;
  sandbox_engine_info: unknown;
  sandbox_move_to_vm: unknown;
  save_chat: null;
  save_code_draft: null;
  save_diagnosis: unknown;
  save_heartbeat: unknown;
  save_openrouter_key: unknown;
  save_profile: unknown;
  save_settings: AppSettings;
  save_skill: unknown;
  save_style: unknown;
  search_chats: ChatSearchHit[];
  search_memory_notes: unknown;
  set_chat_choice: AppSettings;
  set_key_capture: unknown;
  set_language: AppSettings;
  set_local_enabled: AppSettings;
  set_local_model: AppSettings;
  set_project_model: unknown;
  set_sandbox_disk: unknown;
  set_sandbox_limits: unknown;
  set_sandbox_tools: AppSettings;
  set_settings: AppSettings;
  set_talk_image: unknown;
  set_ui_theme: AppSettings;
  set_workspace_path: AppSettings;
  setup_local_model: unknown;
  side_question: unknown;
  skill_install: unknown;
  skill_preview: unknown;
  skill_ratings: unknown;
  skill_submit: unknown;
  skills_restore: unknown;
  skills_review: unknown;
  skills_review_apply: unknown;
  skills_review_estimate: unknown;
  skills_trash: unknown;
  skip_announced_step: unknown;
  skip_update: AppSettings;
  speak_local: string;
  speak_server: string;
  speech_provider: unknown;
  speed_up_agent_task: unknown;
  start_agent_task: unknown;
  start_desktop: DesktopStatus;
  start_dictation: unknown;
  start_ollama: unknown;
  start_openrouter_oauth: unknown;
  steer_task: unknown;
  stop_desktop: unknown;
  stop_helper: boolean;
  switch_project: unknown;
  take_links: string[];
  test_openrouter_connection: unknown;
  test_provider_key: unknown;
  test_routing: unknown;
  transcribe_audio: unknown;
  undo_desktop_edits: unknown;
  undo_last_task: unknown;
  undo_memory_upkeep: unknown;
  update_project: unknown;
  update_sandbox_programs: unknown;
  upload_tar_to_folder: unknown;
  upload_to_folder: unknown;
  upload_to_sandbox: unknown;
  user_mcp_read: unknown;
  user_mcp_save: unknown;
  velk_ai_status: unknown;
  verify_setup: unknown;
  write_memory_note: unknown;
}

export type CommandName = keyof CommandArgs;

export const COMMAND_NAMES: readonly CommandName[] = [
  "accept_memory_proposal",
  "activity_seen",
  "activity_since",
  "activity_summary",
  "allow_agent_chat",
  "answer_agent_question",
  "approve_and_export_file",
  "approve_skill",
  "cancel_agent_task",
  "cancel_local_setup",
  "chat_mcp_status",
  "chat_models",
  "check_for_update",
  "check_models_now",
  "cloud_cancel_login",
  "cloud_configure",
  "cloud_confirm",
  "cloud_login",
  "cloud_logout",
  "cloud_open",
  "cloud_pair",
  "cloud_ssh_tunnel",
  "cloud_status",
  "cloud_sync_now",
  "cloud_sync_open",
  "cloud_sync_state",
  "cloud_task_started",
  "cloud_tokens",
  "code_call",
  "complete_onboarding",
  "confirm_quit",
  "connector_test",
  "create_project",
  "default_settings",
  "delete_chat",
  "delete_heartbeat",
  "delete_local_model",
  "delete_memory_note",
  "delete_project",
  "delete_skill",
  "delete_style",
  "desktop_drop_target",
  "desktop_edits_count",
  "desktop_local_programs",
  "desktop_open_url",
  "desktop_root_answer",
  "desktop_snapshot_png",
  "desktop_stream_classic",
  "desktop_viewing",
  "diagnosis_files",
  "dismiss_notice",
  "drop_code_draft",
  "emergency_stop",
  "fetch_from_sandbox",
  "fit_desktop",
  "forget_route_learned",
  "get_agent_state",
  "get_agent_steps",
  "get_app_info",
  "get_default_workspace_path",
  "get_desktop_status",
  "get_hardware_info",
  "get_host_workspace_path",
  "get_language_info",
  "get_limit_catalog",
  "get_llm_status",
  "get_local_api_token",
  "get_local_recommendations",
  "get_local_status",
  "get_memory_default_path",
  "get_memory_overview",
  "get_memory_upkeep_status",
  "get_model_card",
  "get_model_watch",
  "get_profile",
  "get_rate_limits",
  "get_sandbox_limits",
  "get_sandbox_status",
  "get_sandbox_usage",
  "get_settings",
  "get_spend_status",
  "get_staged_files",
  "get_tier_availability",
  "get_tools_status",
  "get_toolsets",
  "get_update_status",
  "get_virtualization",
  "get_wsl_status",
  "heal_desktop",
  "heartbeat_assist",
  "heartbeat_finished",
  "heartbeat_run_now",
  "heartbeat_started",
  "init_workspace",
  "install_update",
  "install_wsl",
  "launch_uninstaller",
  "list_activity",
  "list_chats",
  "list_code_drafts",
  "list_free_models",
  "list_heartbeats",
  "list_notices",
  "list_paid_models",
  "list_projects",
  "list_sandbox_dir",
  "list_skills",
  "list_styles",
  "mcp_damaged_files",
  "media_preview",
  "mesh_download",
  "mesh_forecast",
  "mesh_host_stats",
  "mesh_installed",
  "mesh_leave",
  "mesh_status",
  "mic_privacy",
  "open_host_workspace",
  "open_logs_folder",
  "open_notice_folder",
  "open_system_settings",
  "open_third_party_notices",
  "pause_agent_task",
  "problem_report_preview",
  "problem_report_send",
  "provision_sandbox",
  "rate_skills",
  "read_memory_note",
  "realtime_available",
  "realtime_connect",
  "reject_staged_file",
  "renew_local_api_token",
  "report_error",
  "resume_after_user",
  "resume_agent_task",
  "reveal_memory_folder",
  "route_learned",
  "run_memory_upkeep",
  "sandbox_engine_info",
  "sandbox_move_to_vm",
  "save_chat",
  "save_code_draft",
  "save_diagnosis",
  "save_heartbeat",
  "save_openrouter_key",
  "save_profile",
  "save_settings",
  "save_skill",
  "save_style",
  "search_chats",
  "search_memory_notes",
  "set_chat_choice",
  "set_key_capture",
  "set_language",
  "set_local_enabled",
  "set_local_model",
  "set_project_model",
  "set_sandbox_disk",
  "set_sandbox_limits",
  "set_sandbox_tools",
  "set_settings",
  "set_talk_image",
  "set_ui_theme",
  "set_workspace_path",
  "setup_local_model",
  "side_question",
  "skill_install",
  "skill_preview",
  "skill_ratings",
  "skill_submit",
  "skills_restore",
  "skills_review",
  "skills_review_apply",
  "skills_review_estimate",
  "skills_trash",
  "skip_announced_step",
  "skip_update",
  "speak_local",
  "speak_server",
  "speech_provider",
  "speed_up_agent_task",
  "start_agent_task",
  "start_desktop",
  "start_dictation",
  "start_ollama",
  "start_openrouter_oauth",
  "steer_task",
  "stop_desktop",
  "stop_helper",
  "switch_project",
  "take_links",
  "test_openrouter_connection",
  "test_provider_key",
  "test_routing",
  "transcribe_audio",
  "undo_desktop_edits",
  "undo_last_task",
  "undo_memory_upkeep",
  "update_project",
  "update_sandbox_programs",
  "upload_tar_to_folder",
  "upload_to_folder",
  "upload_to_sandbox",
  "user_mcp_read",
  "user_mcp_save",
  "velk_ai_status",
  "verify_setup",
  "write_memory_note",
];

/** The argument keys of each command, in the order the core decodes them. */
export const COMMAND_ARG_KEYS: { readonly [K in CommandName]: readonly (keyof CommandArgs[K] & string)[] } = {
  accept_memory_proposal: ["id"],
  activity_seen: ["at", "unread"],
  activity_since: ["since"],
  activity_summary: ["entries"],
  allow_agent_chat: ["chat", "on", "answer"],
  answer_agent_question: ["answer"],
  approve_and_export_file: ["stagedId"],
  approve_skill: ["slug"],
  cancel_agent_task: [],
  cancel_local_setup: [],
  chat_mcp_status: [],
  chat_models: [],
  check_for_update: [],
  check_models_now: [],
  cloud_cancel_login: [],
  cloud_configure: ["enabled", "syncHome"],
  cloud_confirm: ["id", "allow"],
  cloud_login: [],
  cloud_logout: [],
  cloud_open: ["path"],
  cloud_pair: ["kind"],
  cloud_ssh_tunnel: [],
  cloud_status: [],
  cloud_sync_now: [],
  cloud_sync_open: ["root", "path"],
  cloud_sync_state: [],
  cloud_task_started: ["id", "error"],
  cloud_tokens: ["days"],
  code_call: ["method", "params"],
  complete_onboarding: [],
  confirm_quit: [],
  connector_test: ["kind", "connectors"],
  create_project: ["name", "description", "folder", "activate"],
  default_settings: [],
  delete_chat: ["id"],
  delete_heartbeat: ["id"],
  delete_local_model: ["model"],
  delete_memory_note: ["id"],
  delete_project: ["id", "deleteFiles"],
  delete_skill: ["slug"],
  delete_style: ["id"],
  desktop_drop_target: ["x", "y", "fallback"],
  desktop_edits_count: [],
  desktop_local_programs: [],
  desktop_open_url: ["url"],
  desktop_root_answer: ["id", "allow"],
  desktop_snapshot_png: [],
  desktop_stream_classic: ["reason"],
  desktop_viewing: ["on"],
  diagnosis_files: ["withTasks"],
  dismiss_notice: ["id", "sendThisVersion"],
  drop_code_draft: ["folder", "path"],
  emergency_stop: [],
  fetch_from_sandbox: ["path"],
  fit_desktop: ["width", "height", "fullscreen", "force"],
  forget_route_learned: [],
  get_agent_state: [],
  get_agent_steps: [],
  get_app_info: [],
  get_default_workspace_path: [],
  get_desktop_status: [],
  get_hardware_info: ["refresh"],
  get_host_workspace_path: [],
  get_language_info: [],
  get_limit_catalog: [],
  get_llm_status: [],
  get_local_api_token: [],
  get_local_recommendations: ["refresh"],
  get_local_status: [],
  get_memory_default_path: [],
  get_memory_overview: [],
  get_memory_upkeep_status: [],
  get_model_card: ["id"],
  get_model_watch: [],
  get_profile: [],
  get_rate_limits: [],
  get_sandbox_limits: [],
  get_sandbox_status: [],
  get_sandbox_usage: [],
  get_settings: [],
  get_spend_status: [],
  get_staged_files: [],
  get_tier_availability: [],
  get_tools_status: [],
  get_toolsets: [],
  get_update_status: [],
  get_virtualization: [],
  get_wsl_status: [],
  heal_desktop: [],
  heartbeat_assist: ["turns", "lang"],
  heartbeat_finished: ["id", "status", "costUsd"],
  heartbeat_run_now: ["id"],
  heartbeat_started: ["id"],
  init_workspace: [],
  install_update: [],
  install_wsl: ["distro"],
  launch_uninstaller: [],
  list_activity: [],
  list_chats: [],
  list_code_drafts: [],
  list_free_models: ["refresh"],
  list_heartbeats: [],
  list_notices: [],
  list_paid_models: ["provider", "refresh"],
  list_projects: [],
  list_sandbox_dir: ["path"],
  list_skills: [],
  list_styles: [],
  mcp_damaged_files: [],
  media_preview: ["path"],
  mesh_download: ["id"],
  mesh_forecast: [],
  mesh_host_stats: [],
  mesh_installed: [],
  mesh_leave: [],
  mesh_status: [],
  mic_privacy: [],
  open_host_workspace: [],
  open_logs_folder: [],
  open_notice_folder: ["id"],
  open_system_settings: ["kind"],
  open_third_party_notices: [],
  pause_agent_task: [],
  problem_report_preview: ["text"],
  problem_report_send: ["text"],
  provision_sandbox: [],
  rate_skills: ["id", "slugs", "up"],
  read_memory_note: ["id"],
  realtime_available: [],
  realtime_connect: ["offer", "lang"],
  reject_staged_file: ["stagedId"],
  renew_local_api_token: [],
  report_error: ["message", "stack"],
  resume_after_user: [],
  resume_agent_task: [],
  reveal_memory_folder: [],
  route_learned: [],
  run_memory_upkeep: [],
  sandbox_engine_info: [],
  sandbox_move_to_vm: [],
  save_chat: ["chat"],
  save_code_draft: ["folder", "path", "text", "base"],
  save_diagnosis: ["path", "withTasks"],
  save_heartbeat: ["heartbeat"],
  save_openrouter_key: ["key"],
  save_profile: ["text"],
  save_settings: ["newSettings"],
  save_skill: ["slug", "name", "description", "body"],
  save_style: ["id", "name", "description", "body"],
  search_chats: ["project", "query"],
  search_memory_notes: ["query"],
  set_chat_choice: ["model", "effort"],
  set_key_capture: ["on"],
  set_language: ["language"],
  set_local_enabled: ["enabled"],
  set_local_model: ["model"],
  set_project_model: ["id", "model", "effort", "private"],
  set_sandbox_disk: ["gb"],
  set_sandbox_limits: ["memoryGb", "processors"],
  set_sandbox_tools: ["tools"],
  set_settings: ["patch"],
  set_talk_image: ["image"],
  set_ui_theme: ["theme"],
  set_workspace_path: ["path"],
  setup_local_model: ["model"],
  side_question: ["text"],
  skill_install: ["url", "expected", "digest", "replace"],
  skill_preview: ["url"],
  skill_ratings: [],
  skill_submit: ["url"],
  skills_restore: ["id"],
  skills_review: ["lang"],
  skills_review_apply: ["verdicts"],
  skills_review_estimate: [],
  skills_trash: [],
  skip_announced_step: [],
  skip_update: ["version"],
  speak_local: ["text", "lang"],
  speak_server: ["text", "lang"],
  speech_provider: [],
  speed_up_agent_task: [],
  start_agent_task: ["prompt", "history", "projectId", "chat", "allowAll", "image"],
  start_desktop: [],
  start_dictation: [],
  start_ollama: [],
  start_openrouter_oauth: [],
  steer_task: ["text"],
  stop_desktop: [],
  stop_helper: ["index"],
  switch_project: ["id"],
  take_links: [],
  test_openrouter_connection: ["key"],
  test_provider_key: ["provider", "key"],
  test_routing: ["prompt"],
  transcribe_audio: ["wav", "lang"],
  undo_desktop_edits: [],
  undo_last_task: [],
  undo_memory_upkeep: [],
  update_project: ["id", "name", "description"],
  update_sandbox_programs: [],
  upload_tar_to_folder: ["dir", "dataB64"],
  upload_to_folder: ["dir", "name", "dataB64"],
  upload_to_sandbox: ["name", "dataB64"],
  user_mcp_read: [],
  user_mcp_save: ["text"],
  velk_ai_status: [],
  verify_setup: ["id"],
  write_memory_note: ["id", "content"],
};

/** Calls a command by name with typed arguments and result. */
export function call<K extends CommandName>(name: K, args: CommandArgs[K]): Promise<CommandResults[K]> {
  return invoke<CommandResults[K]>(name, args);
}

export const acceptMemoryProposal = (args: CommandArgs["accept_memory_proposal"]): Promise<CommandResults["accept_memory_proposal"]> =>
  call("accept_memory_proposal", args);
export const activitySeen = (args: CommandArgs["activity_seen"]): Promise<CommandResults["activity_seen"]> =>
  call("activity_seen", args);
export const activitySince = (args: CommandArgs["activity_since"]): Promise<CommandResults["activity_since"]> =>
  call("activity_since", args);
export const activitySummary = (args: CommandArgs["activity_summary"]): Promise<CommandResults["activity_summary"]> =>
  call("activity_summary", args);
export const allowAgentChat = (args: CommandArgs["allow_agent_chat"]): Promise<CommandResults["allow_agent_chat"]> =>
  call("allow_agent_chat", args);
export const answerAgentQuestion = (args: CommandArgs["answer_agent_question"]): Promise<CommandResults["answer_agent_question"]> =>
  call("answer_agent_question", args);
export const approveAndExportFile = (args: CommandArgs["approve_and_export_file"]): Promise<CommandResults["approve_and_export_file"]> =>
  call("approve_and_export_file", args);
export const approveSkill = (args: CommandArgs["approve_skill"]): Promise<CommandResults["approve_skill"]> =>
  call("approve_skill", args);
export const cancelAgentTask = (): Promise<CommandResults["cancel_agent_task"]> => call("cancel_agent_task", {});
export const cancelLocalSetup = (): Promise<CommandResults["cancel_local_setup"]> => call("cancel_local_setup", {});
export const chatMcpStatus = (): Promise<CommandResults["chat_mcp_status"]> => call("chat_mcp_status", {});
export const chatModels = (): Promise<CommandResults["chat_models"]> => call("chat_models", {});
export const checkForUpdate = (): Promise<CommandResults["check_for_update"]> => call("check_for_update", {});
export const checkModelsNow = (): Promise<CommandResults["check_models_now"]> => call("check_models_now", {});
export const cloudCancelLogin = (): Promise<CommandResults["cloud_cancel_login"]> => call("cloud_cancel_login", {});
export const cloudConfigure = (args: CommandArgs["cloud_configure"]): Promise<CommandResults["cloud_configure"]> =>
  call("cloud_configure", args);
export const cloudConfirm = (args: CommandArgs["cloud_confirm"]): Promise<CommandResults["cloud_confirm"]> =>
  call("cloud_confirm", args);
export const cloudLogin = (): Promise<CommandResults["cloud_login"]> => call("cloud_login", {});
export const cloudLogout = (): Promise<CommandResults["cloud_logout"]> => call("cloud_logout", {});
export const cloudOpen = (args: CommandArgs["cloud_open"]): Promise<CommandResults["cloud_open"]> =>
  call("cloud_open", args);
export const cloudPair = (args: CommandArgs["cloud_pair"]): Promise<CommandResults["cloud_pair"]> =>
  call("cloud_pair", args);
export const cloudSshTunnel = (): Promise<CommandResults["cloud_ssh_tunnel"]> => call("cloud_ssh_tunnel", {});
export const cloudStatus = (): Promise<CommandResults["cloud_status"]> => call("cloud_status", {});
export const cloudSyncNow = (): Promise<CommandResults["cloud_sync_now"]> => call("cloud_sync_now", {});
export const cloudSyncOpen = (args: CommandArgs["cloud_sync_open"]): Promise<CommandResults["cloud_sync_open"]> =>
  call("cloud_sync_open", args);
export const cloudSyncState = (): Promise<CommandResults["cloud_sync_state"]> => call("cloud_sync_state", {});
export const cloudTaskStarted = (args: CommandArgs["cloud_task_started"]): Promise<CommandResults["cloud_task_started"]> =>
  call("cloud_task_started", args);
export const cloudTokens = (args: CommandArgs["cloud_tokens"]): Promise<CommandResults["cloud_tokens"]> =>
  call("cloud_tokens", args);
export const codeCall = (args: CommandArgs["code_call"]): Promise<CommandResults["code_call"]> =>
  call("code_call", args);
export const completeOnboarding = (): Promise<CommandResults["complete_onboarding"]> => call("complete_onboarding", {});
export const confirmQuit = (): Promise<CommandResults["confirm_quit"]> => call("confirm_quit", {});
export const connectorTest = (args: CommandArgs["connector_test"]): Promise<CommandResults["connector_test"]> =>
  call("connector_test", args);
export const createProject = (args: CommandArgs["create_project"]): Promise<CommandResults["create_project"]> =>
  call("create_project", args);
export const defaultSettings = (): Promise<CommandResults["default_settings"]> => call("default_settings", {});
export const deleteChat = (args: CommandArgs["delete_chat"]): Promise<CommandResults["delete_chat"]> =>
  call("delete_chat", args);
export const deleteHeartbeat = (args: CommandArgs["delete_heartbeat"]): Promise<CommandResults["delete_heartbeat"]> =>
  call("delete_heartbeat", args);
export const deleteLocalModel = (args: CommandArgs["delete_local_model"]): Promise<CommandResults["delete_local_model"]> =>
  call("delete_local_model", args);
export const deleteMemoryNote = (args: CommandArgs["delete_memory_note"]): Promise<CommandResults["delete_memory_note"]> =>
  call("delete_memory_note", args);
export const deleteProject = (args: CommandArgs["delete_project"]): Promise<CommandResults["delete_project"]> =>
  call("delete_project", args);
export const deleteSkill = (args: CommandArgs["delete_skill"]): Promise<CommandResults["delete_skill"]> =>
  call("delete_skill", args);
export const deleteStyle = (args: CommandArgs["delete_style"]): Promise<CommandResults["delete_style"]> =>
  call("delete_style", args);
export const desktopDropTarget = (args: CommandArgs["desktop_drop_target"]): Promise<CommandResults["desktop_drop_target"]> =>
  call("desktop_drop_target", args);
export const desktopEditsCount = (): Promise<CommandResults["desktop_edits_count"]> => call("desktop_edits_count", {});
export const desktopLocalPrograms = (): Promise<CommandResults["desktop_local_programs"]> => call("desktop_local_programs", {});
export const desktopOpenUrl = (args: CommandArgs["desktop_open_url"]): Promise<CommandResults["desktop_open_url"]> =>
  call("desktop_open_url", args);
export const desktopRootAnswer = (args: CommandArgs["desktop_root_answer"]): Promise<CommandResults["desktop_root_answer"]> =>
  call("desktop_root_answer", args);
export const desktopSnapshotPng = (): Promise<CommandResults["desktop_snapshot_png"]> => call("desktop_snapshot_png", {});
export const desktopStreamClassic = (args: CommandArgs["desktop_stream_classic"]): Promise<CommandResults["desktop_stream_classic"]> =>
  call("desktop_stream_classic", args);
export const desktopViewing = (args: CommandArgs["desktop_viewing"]): Promise<CommandResults["desktop_viewing"]> =>
  call("desktop_viewing", args);
export const diagnosisFiles = (args: CommandArgs["diagnosis_files"]): Promise<CommandResults["diagnosis_files"]> =>
  call("diagnosis_files", args);
export const dismissNotice = (args: CommandArgs["dismiss_notice"]): Promise<CommandResults["dismiss_notice"]> =>
  call("dismiss_notice", args);
export const dropCodeDraft = (args: CommandArgs["drop_code_draft"]): Promise<CommandResults["drop_code_draft"]> =>
  call("drop_code_draft", args);
export const emergencyStop = (): Promise<CommandResults["emergency_stop"]> => call("emergency_stop", {});
export const fetchFromSandbox = (args: CommandArgs["fetch_from_sandbox"]): Promise<CommandResults["fetch_from_sandbox"]> =>
  call("fetch_from_sandbox", args);
export const fitDesktop = (args: CommandArgs["fit_desktop"]): Promise<CommandResults["fit_desktop"]> =>
  call("fit_desktop", args);
export const forgetRouteLearned = (): Promise<CommandResults["forget_route_learned"]> => call("forget_route_learned", {});
export const getAgentState = (): Promise<CommandResults["get_agent_state"]> => call("get_agent_state", {});
export const getAgentSteps = (): Promise<CommandResults["get_agent_steps"]> => call("get_agent_steps", {});
export const getAppInfo = (): Promise<CommandResults["get_app_info"]> => call("get_app_info", {});
export const getDefaultWorkspacePath = (): Promise<CommandResults["get_default_workspace_path"]> => call("get_default_workspace_path", {});
export const getDesktopStatus = (): Promise<CommandResults["get_desktop_status"]> => call("get_desktop_status", {});
export const getHardwareInfo = (args: CommandArgs["get_hardware_info"] = {}): Promise<CommandResults["get_hardware_info"]> =>
  call("get_hardware_info", args);
export const getHostWorkspacePath = (): Promise<CommandResults["get_host_workspace_path"]> => call("get_host_workspace_path", {});
export const getLanguageInfo = (): Promise<CommandResults["get_language_info"]> => call("get_language_info", {});
export const getLimitCatalog = (): Promise<CommandResults["get_limit_catalog"]> => call("get_limit_catalog", {});
export const getLlmStatus = (): Promise<CommandResults["get_llm_status"]> => call("get_llm_status", {});
export const getLocalApiToken = (): Promise<CommandResults["get_local_api_token"]> => call("get_local_api_token", {});
export const getLocalRecommendations = (args: CommandArgs["get_local_recommendations"] = {}): Promise<CommandResults["get_local_recommendations"]> =>
  call("get_local_recommendations", args);
export const getLocalStatus = (): Promise<CommandResults["get_local_status"]> => call("get_local_status", {});
export const getMemoryDefaultPath = (): Promise<CommandResults["get_memory_default_path"]> => call("get_memory_default_path", {});
export const getMemoryOverview = (): Promise<CommandResults["get_memory_overview"]> => call("get_memory_overview", {});
export const getMemoryUpkeepStatus = (): Promise<CommandResults["get_memory_upkeep_status"]> => call("get_memory_upkeep_status", {});
export const getModelCard = (args: CommandArgs["get_model_card"]): Promise<CommandResults["get_model_card"]> =>
  call("get_model_card", args);
export const getModelWatch = (): Promise<CommandResults["get_model_watch"]> => call("get_model_watch", {});
export const getProfile = (): Promise<CommandResults["get_profile"]> => call("get_profile", {});
export const getRateLimits = (): Promise<CommandResults["get_rate_limits"]> => call("get_rate_limits", {});
export const getSandboxLimits = (): Promise<CommandResults["get_sandbox_limits"]> => call("get_sandbox_limits", {});
export const getSandboxStatus = (): Promise<CommandResults["get_sandbox_status"]> => call("get_sandbox_status", {});
export const getSandboxUsage = (): Promise<CommandResults["get_sandbox_usage"]> => call("get_sandbox_usage", {});
export const getSettings = (): Promise<CommandResults["get_settings"]> => call("get_settings", {});
export const getSpendStatus = (): Promise<CommandResults["get_spend_status"]> => call("get_spend_status", {});
export const getStagedFiles = (): Promise<CommandResults["get_staged_files"]> => call("get_staged_files", {});
export const getTierAvailability = (): Promise<CommandResults["get_tier_availability"]> => call("get_tier_availability", {});
export const getToolsStatus = (): Promise<CommandResults["get_tools_status"]> => call("get_tools_status", {});
export const getToolsets = (): Promise<CommandResults["get_toolsets"]> => call("get_toolsets", {});
export const getUpdateStatus = (): Promise<CommandResults["get_update_status"]> => call("get_update_status", {});
export const getVirtualization = (): Promise<CommandResults["get_virtualization"]> => call("get_virtualization", {});
export const getWslStatus = (): Promise<CommandResults["get_wsl_status"]> => call("get_wsl_status", {});
export const healDesktop = (): Promise<CommandResults["heal_desktop"]> => call("heal_desktop", {});
export const heartbeatAssist = (args: CommandArgs["heartbeat_assist"]): Promise<CommandResults["heartbeat_assist"]> =>
  call("heartbeat_assist", args);
export const heartbeatFinished = (args: CommandArgs["heartbeat_finished"]): Promise<CommandResults["heartbeat_finished"]> =>
  call("heartbeat_finished", args);
export const heartbeatRunNow = (args: CommandArgs["heartbeat_run_now"]): Promise<CommandResults["heartbeat_run_now"]> =>
  call("heartbeat_run_now", args);
export const heartbeatStarted = (args: CommandArgs["heartbeat_started"]): Promise<CommandResults["heartbeat_started"]> =>
  call("heartbeat_started", args);
export const initWorkspace = (): Promise<CommandResults["init_workspace"]> => call("init_workspace", {});
export const installUpdate = (): Promise<CommandResults["install_update"]> => call("install_update", {});
export const installWsl = (args: CommandArgs["install_wsl"] = {}): Promise<CommandResults["install_wsl"]> =>
  call("install_wsl", args);
export const launchUninstaller = (): Promise<CommandResults["launch_uninstaller"]> => call("launch_uninstaller", {});
export const listActivity = (): Promise<CommandResults["list_activity"]> => call("list_activity", {});
export const listChats = (): Promise<CommandResults["list_chats"]> => call("list_chats", {});
export const listCodeDrafts = (): Promise<CommandResults["list_code_drafts"]> => call("list_code_drafts", {});
export const listFreeModels = (args: CommandArgs["list_free_models"] = {}): Promise<CommandResults["list_free_models"]> =>
  call("list_free_models", args);
export const listHeartbeats = (): Promise<CommandResults["list_heartbeats"]> => call("list_heartbeats", {});
export const listNotices = (): Promise<CommandResults["list_notices"]> => call("list_notices", {});
export const listPaidModels = (args: CommandArgs["list_paid_models"]): Promise<CommandResults["list_paid_models"]> =>
  call("list_paid_models", args);
export const listProjects = (): Promise<CommandResults["list_projects"]> => call("list_projects", {});
export const listSandboxDir = (args: CommandArgs["list_sandbox_dir"]): Promise<CommandResults["list_sandbox_dir"]> =>
  call("list_sandbox_dir", args);
export const listSkills = (): Promise<CommandResults["list_skills"]> => call("list_skills", {});
export const listStyles = (): Promise<CommandResults["list_styles"]> => call("list_styles", {});
export const mcpDamagedFiles = (): Promise<CommandResults["mcp_damaged_files"]> => call("mcp_damaged_files", {});
export const mediaPreview = (args: CommandArgs["media_preview"]): Promise<CommandResults["media_preview"]> =>
  call("media_preview", args);
export const meshDownload = (args: CommandArgs["mesh_download"]): Promise<CommandResults["mesh_download"]> =>
  call("mesh_download", args);
export const meshForecast = (): Promise<CommandResults["mesh_forecast"]> => call("mesh_forecast", {});
export const meshHostStats = (): Promise<CommandResults["mesh_host_stats"]> => call("mesh_host_stats", {});
export const meshInstalled = (): Promise<CommandResults["mesh_installed"]> => call("mesh_installed", {});
export const meshLeave = (): Promise<CommandResults["mesh_leave"]> => call("mesh_leave", {});
export const meshStatus = (): Promise<CommandResults["mesh_status"]> => call("mesh_status", {});
export const micPrivacy = (): Promise<CommandResults["mic_privacy"]> => call("mic_privacy", {});
export const openHostWorkspace = (): Promise<CommandResults["open_host_workspace"]> => call("open_host_workspace", {});
export const openLogsFolder = (): Promise<CommandResults["open_logs_folder"]> => call("open_logs_folder", {});
export const openNoticeFolder = (args: CommandArgs["open_notice_folder"]): Promise<CommandResults["open_notice_folder"]> =>
  call("open_notice_folder", args);
export const openSystemSettings = (args: CommandArgs["open_system_settings"]): Promise<CommandResults["open_system_settings"]> =>
  call("open_system_settings", args);
export const openThirdPartyNotices = (): Promise<CommandResults["open_third_party_notices"]> => call("open_third_party_notices", {});
export const pauseAgentTask = (): Promise<CommandResults["pause_agent_task"]> => call("pause_agent_task", {});
export const problemReportPreview = (args: CommandArgs["problem_report_preview"]): Promise<CommandResults["problem_report_preview"]> =>
  call("problem_report_preview", args);
export const problemReportSend = (args: CommandArgs["problem_report_send"]): Promise<CommandResults["problem_report_send"]> =>
  call("problem_report_send", args);
export const provisionSandbox = (): Promise<CommandResults["provision_sandbox"]> => call("provision_sandbox", {});
export const rateSkills = (args: CommandArgs["rate_skills"]): Promise<CommandResults["rate_skills"]> =>
  call("rate_skills", args);
export const readMemoryNote = (args: CommandArgs["read_memory_note"]): Promise<CommandResults["read_memory_note"]> =>
  call("read_memory_note", args);
export const realtimeAvailable = (): Promise<CommandResults["realtime_available"]> => call("realtime_available", {});
export const realtimeConnect = (args: CommandArgs["realtime_connect"]): Promise<CommandResults["realtime_connect"]> =>
  call("realtime_connect", args);
export const rejectStagedFile = (args: CommandArgs["reject_staged_file"]): Promise<CommandResults["reject_staged_file"]> =>
  call("reject_staged_file", args);
export const renewLocalApiToken = (): Promise<CommandResults["renew_local_api_token"]> => call("renew_local_api_token", {});
export const reportError = (args: CommandArgs["report_error"]): Promise<CommandResults["report_error"]> =>
  call("report_error", args);
export const resumeAfterUser = (): Promise<CommandResults["resume_after_user"]> => call("resume_after_user", {});
export const resumeAgentTask = (): Promise<CommandResults["resume_agent_task"]> => call("resume_agent_task", {});
export const revealMemoryFolder = (): Promise<CommandResults["reveal_memory_folder"]> => call("reveal_memory_folder", {});
export const routeLearned = (): Promise<CommandResults["route_learned"]> => call("route_learned", {});
export const runMemoryUpkeep = (): Promise<CommandResults["run_memory_upkeep"]> => call("run_memory_upkeep", {});
export const sandboxEngineInfo = (): Promise<CommandResults["sandbox_engine_info"]> => call("sandbox_engine_info", {});
export const sandboxMoveToVm = (): Promise<CommandResults["sandbox_move_to_vm"]> => call("sandbox_move_to_vm", {});
export const saveChat = (args: CommandArgs["save_chat"]): Promise<CommandResults["save_chat"]> =>
  call("save_chat", args);
export const saveCodeDraft = (args: CommandArgs["save_code_draft"]): Promise<CommandResults["save_code_draft"]> =>
  call("save_code_draft", args);
export const saveDiagnosis = (args: CommandArgs["save_diagnosis"]): Promise<CommandResults["save_diagnosis"]> =>
  call("save_diagnosis", args);
export const saveHeartbeat = (args: CommandArgs["save_heartbeat"]): Promise<CommandResults["save_heartbeat"]> =>
  call("save_heartbeat", args);
export const saveOpenrouterKey = (args: CommandArgs["save_openrouter_key"]): Promise<CommandResults["save_openrouter_key"]> =>
  call("save_openrouter_key", args);
export const saveProfile = (args: CommandArgs["save_profile"]): Promise<CommandResults["save_profile"]> =>
  call("save_profile", args);
export const saveSettings = (args: CommandArgs["save_settings"]): Promise<CommandResults["save_settings"]> =>
  call("save_settings", args);
export const saveSkill = (args: CommandArgs["save_skill"]): Promise<CommandResults["save_skill"]> =>
  call("save_skill", args);
export const saveStyle = (args: CommandArgs["save_style"]): Promise<CommandResults["save_style"]> =>
  call("save_style", args);
export const searchChats = (args: CommandArgs["search_chats"]): Promise<CommandResults["search_chats"]> =>
  call("search_chats", args);
export const searchMemoryNotes = (args: CommandArgs["search_memory_notes"]): Promise<CommandResults["search_memory_notes"]> =>
  call("search_memory_notes", args);
export const setChatChoice = (args: CommandArgs["set_chat_choice"]): Promise<CommandResults["set_chat_choice"]> =>
  call("set_chat_choice", args);
export const setKeyCapture = (args: CommandArgs["set_key_capture"]): Promise<CommandResults["set_key_capture"]> =>
  call("set_key_capture", args);
export const setLanguage = (args: CommandArgs["set_language"]): Promise<CommandResults["set_language"]> =>
  call("set_language", args);
export const setLocalEnabled = (args: CommandArgs["set_local_enabled"]): Promise<CommandResults["set_local_enabled"]> =>
  call("set_local_enabled", args);
export const setLocalModel = (args: CommandArgs["set_local_model"]): Promise<CommandResults["set_local_model"]> =>
  call("set_local_model", args);
export const setProjectModel = (args: CommandArgs["set_project_model"]): Promise<CommandResults["set_project_model"]> =>
  call("set_project_model", args);
export const setSandboxDisk = (args: CommandArgs["set_sandbox_disk"]): Promise<CommandResults["set_sandbox_disk"]> =>
  call("set_sandbox_disk", args);
export const setSandboxLimits = (args: CommandArgs["set_sandbox_limits"]): Promise<CommandResults["set_sandbox_limits"]> =>
  call("set_sandbox_limits", args);
export const setSandboxTools = (args: CommandArgs["set_sandbox_tools"]): Promise<CommandResults["set_sandbox_tools"]> =>
  call("set_sandbox_tools", args);
export const setSettings = (args: CommandArgs["set_settings"]): Promise<CommandResults["set_settings"]> =>
  call("set_settings", args);
export const setTalkImage = (args: CommandArgs["set_talk_image"]): Promise<CommandResults["set_talk_image"]> =>
  call("set_talk_image", args);
export const setUiTheme = (args: CommandArgs["set_ui_theme"]): Promise<CommandResults["set_ui_theme"]> =>
  call("set_ui_theme", args);
export const setWorkspacePath = (args: CommandArgs["set_workspace_path"]): Promise<CommandResults["set_workspace_path"]> =>
  call("set_workspace_path", args);
export const setupLocalModel = (args: CommandArgs["setup_local_model"] = {}): Promise<CommandResults["setup_local_model"]> =>
  call("setup_local_model", args);
export const sideQuestion = (args: CommandArgs["side_question"]): Promise<CommandResults["side_question"]> =>
  call("side_question", args);
export const skillInstall = (args: CommandArgs["skill_install"]): Promise<CommandResults["skill_install"]> =>
  call("skill_install", args);
export const skillPreview = (args: CommandArgs["skill_preview"]): Promise<CommandResults["skill_preview"]> =>
  call("skill_preview", args);
export const skillRatings = (): Promise<CommandResults["skill_ratings"]> => call("skill_ratings", {});
export const skillSubmit = (args: CommandArgs["skill_submit"]): Promise<CommandResults["skill_submit"]> =>
  call("skill_submit", args);
export const skillsRestore = (args: CommandArgs["skills_restore"]): Promise<CommandResults["skills_restore"]> =>
  call("skills_restore", args);
export const skillsReview = (args: CommandArgs["skills_review"]): Promise<CommandResults["skills_review"]> =>
  call("skills_review", args);
export const skillsReviewApply = (args: CommandArgs["skills_review_apply"]): Promise<CommandResults["skills_review_apply"]> =>
  call("skills_review_apply", args);
export const skillsReviewEstimate = (): Promise<CommandResults["skills_review_estimate"]> => call("skills_review_estimate", {});
export const skillsTrash = (): Promise<CommandResults["skills_trash"]> => call("skills_trash", {});
export const skipAnnouncedStep = (): Promise<CommandResults["skip_announced_step"]> => call("skip_announced_step", {});
export const skipUpdate = (args: CommandArgs["skip_update"]): Promise<CommandResults["skip_update"]> =>
  call("skip_update", args);
export const speakLocal = (args: CommandArgs["speak_local"]): Promise<CommandResults["speak_local"]> =>
  call("speak_local", args);
export const speakServer = (args: CommandArgs["speak_server"]): Promise<CommandResults["speak_server"]> =>
  call("speak_server", args);
export const speechProvider = (): Promise<CommandResults["speech_provider"]> => call("speech_provider", {});
export const speedUpAgentTask = (): Promise<CommandResults["speed_up_agent_task"]> => call("speed_up_agent_task", {});
export const startAgentTask = (args: CommandArgs["start_agent_task"]): Promise<CommandResults["start_agent_task"]> =>
  call("start_agent_task", args);
export const startDesktop = (): Promise<CommandResults["start_desktop"]> => call("start_desktop", {});
export const startDictation = (): Promise<CommandResults["start_dictation"]> => call("start_dictation", {});
export const startOllama = (): Promise<CommandResults["start_ollama"]> => call("start_ollama", {});
export const startOpenrouterOauth = (): Promise<CommandResults["start_openrouter_oauth"]> => call("start_openrouter_oauth", {});
export const steerTask = (args: CommandArgs["steer_task"]): Promise<CommandResults["steer_task"]> =>
  call("steer_task", args);
export const stopDesktop = (): Promise<CommandResults["stop_desktop"]> => call("stop_desktop", {});
export const stopHelper = (args: CommandArgs["stop_helper"]): Promise<CommandResults["stop_helper"]> =>
  call("stop_helper", args);
export const switchProject = (args: CommandArgs["switch_project"]): Promise<CommandResults["switch_project"]> =>
  call("switch_project", args);
export const takeLinks = (): Promise<CommandResults["take_links"]> => call("take_links", {});
export const testOpenrouterConnection = (args: CommandArgs["test_openrouter_connection"] = {}): Promise<CommandResults["test_openrouter_connection"]> =>
  call("test_openrouter_connection", args);
export const testProviderKey = (args: CommandArgs["test_provider_key"]): Promise<CommandResults["test_provider_key"]> =>
  call("test_provider_key", args);
export const testRouting = (args: CommandArgs["test_routing"]): Promise<CommandResults["test_routing"]> =>
  call("test_routing", args);
export const transcribeAudio = (args: CommandArgs["transcribe_audio"]): Promise<CommandResults["transcribe_audio"]> =>
  call("transcribe_audio", args);
export const undoDesktopEdits = (): Promise<CommandResults["undo_desktop_edits"]> => call("undo_desktop_edits", {});
export const undoLastTask = (): Promise<CommandResults["undo_last_task"]> => call("undo_last_task", {});
export const undoMemoryUpkeep = (): Promise<CommandResults["undo_memory_upkeep"]> => call("undo_memory_upkeep", {});
export const updateProject = (args: CommandArgs["update_project"]): Promise<CommandResults["update_project"]> =>
  call("update_project", args);
export const updateSandboxPrograms = (): Promise<CommandResults["update_sandbox_programs"]> => call("update_sandbox_programs", {});
export const uploadTarToFolder = (args: CommandArgs["upload_tar_to_folder"]): Promise<CommandResults["upload_tar_to_folder"]> =>
  call("upload_tar_to_folder", args);
export const uploadToFolder = (args: CommandArgs["upload_to_folder"]): Promise<CommandResults["upload_to_folder"]> =>
  call("upload_to_folder", args);
export const uploadToSandbox = (args: CommandArgs["upload_to_sandbox"]): Promise<CommandResults["upload_to_sandbox"]> =>
  call("upload_to_sandbox", args);
export const userMcpRead = (): Promise<CommandResults["user_mcp_read"]> => call("user_mcp_read", {});
export const userMcpSave = (args: CommandArgs["user_mcp_save"]): Promise<CommandResults["user_mcp_save"]> =>
  call("user_mcp_save", args);
export const velkAiStatus = (): Promise<CommandResults["velk_ai_status"]> => call("velk_ai_status", {});
export const verifySetup = (args: CommandArgs["verify_setup"]): Promise<CommandResults["verify_setup"]> =>
  call("verify_setup", args);
export const writeMemoryNote = (args: CommandArgs["write_memory_note"]): Promise<CommandResults["write_memory_note"]> =>
  call("write_memory_note", args);
