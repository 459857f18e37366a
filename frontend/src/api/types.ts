// Records exchanged with the core. Only the members the page reads are typed; the core may send
// more, which pass through untouched.

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

export interface ChatTurn {
  prompt: string;
  answer: string;
}

export interface Connectors {
  mail_enabled?: boolean;
  mail_address?: string;
  mail_user?: string;
  mail_password?: string;
  imap_host?: string;
  imap_port?: number;
  smtp_host?: string;
  smtp_port?: number;
  calendar_enabled?: boolean;
  caldav_url?: string;
  calendar_user?: string;
  calendar_password?: string;
  ics_url?: string;
  github_mcp?: boolean;
  [key: string]: unknown;
}

export interface AppSettings {
  language?: string;
  ui_theme?: string;
  routing_mode?: string;
  chat_model?: string;
  chat_effort?: string;
  autonomy?: string;
  max_steps?: number;
  answer_style?: string;
  next_suggestions?: boolean;
  notifications?: boolean;
  close_to_tray?: boolean;
  phone_confirm?: boolean;
  phone_confirm_asked?: boolean;
  hover_help?: boolean;
  user_name?: string;
  workspace_path?: string;
  settings_version?: number;
  connectors?: Connectors;
  api_keys?: Record<string, string>;
  [key: string]: unknown;
}

export interface AppInfo {
  name: string;
  version: string;
  build: string;
  data_dir: string;
  workspace_dir: string;
  log_file: string;
  uninstaller_available: boolean;
}

export interface LanguageInfo {
  system: string;
  resolved: string;
}

/** A file of the data folder that a store could not read (list_notices): kept until dismissed. */
export interface StoreNotice {
  id: string;
  /** What the file held: "settings", "chat", "projects", "heartbeats", "code_session", … */
  store: string;
  file: string;
  /** Where its bytes are kept; empty when no copy could be made. */
  copy: string;
  error: string;
  at: number;
  /** What could not be read and where the copy is, in the user's language. */
  text: string;
  /** The store runs on its fallback: the sync sends nothing of the file until its good copy is back. */
  marked?: boolean;
  /** The cloud's good copy took the file's place (the text says so). */
  restored?: boolean;
}

export interface Project {
  id: string;
  name: string;
  description?: string;
  vault?: string;
  created?: number;
  active?: boolean;
  is_default?: boolean;
  notes?: number;
  model?: string;
  effort?: string;
  private?: boolean;
}

export interface ActivityEntry {
  id: string;
  ts: number;
  kind: string;
  status: string;
  title: string;
  chat?: string;
  session?: string;
  cost?: number;
  place?: string;
  cost_assumed?: boolean;
}

export interface Schedule {
  kind: "weekly" | "interval" | string;
  days?: number[];
  time?: string;
  minutes?: number;
}

export interface Heartbeat {
  id: string;
  project: string;
  name: string;
  prompt: string;
  enabled: boolean;
  schedule: Schedule;
  created?: number;
  last_run?: number | null;
  next_run?: number | null;
  runs?: number;
  model?: string;
  effort?: string;
  notify?: string;
  [key: string]: unknown;
}

export interface Verdict {
  [key: string]: unknown;
}

export interface AgentStatus {
  status: string;
  run: string;
  task: string;
  step: number;
  max_steps: number;
  last_thought: string;
  answer: string;
  guidance?: string | null;
  model: string;
  project_id?: string;
  project?: string;
  chat: string;
  question?: string | null;
  question_kind?: string | null;
  undo_files?: number;
  tokens?: number;
  cost_usd?: number | null;
  cost_assumed?: boolean;
  can_speed_up?: boolean;
  talk_task?: string | null;
  [key: string]: unknown;
}

export interface AgentStep {
  step: number;
  kind: string;
  thought: string;
  tool: string;
  input: string;
  output: string;
  ok: boolean;
  model: string;
  /** The answer that proposed this step came from another computer on the compute mesh. */
  peer?: boolean;
  timestamp: string;
  run?: string;
}

export interface DesktopStatus {
  state: string;
  message?: string;
  viewer_url?: string;
  width?: number;
  height?: number;
  current_url?: string;
  current_title?: string;
  [key: string]: unknown;
}

// A chat as the page stores it. The store reads only "id" and "updated"; search also reads
// "project", "title", "tags", "turns" and "heartbeat".
export interface StoredChat {
  id: string;
  title: string;
  project: string;
  created: number;
  updated: number;
  turns: StoredTurn[];
  tags?: string[];
  heartbeat?: string;
  [key: string]: unknown;
}

/** A question the agent asked during a run, with the user's answer once given. */
export interface AskedQuestion {
  question: string;
  kind: string | null;
  answer: string | null;
}

export interface StoredTurn extends ChatTurn {
  /** Matches the turn across computers when a chat changed on both is merged. Chats saved before
   *  turns had ids get one on loading. */
  id?: string;
  ts: number;
  questions?: AskedQuestion[];
  run?: string;
  status?: string;
  steps?: AgentStep[];
  model?: string;
  /** The run has ended and the answer is final. */
  done?: boolean;
  /** Why the task could not start, in the user's words. */
  error?: string;
}

export interface ChatSearchHit {
  id: string;
  title: string;
  updated: number;
  snippet: string;
}
