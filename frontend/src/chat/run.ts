// The live state of the agent's one running task as the chat view shows it, folded from the
// "agent-event" stream. Pure functions so the folding can be tested without a page.
import type { AgentEvent } from "../api/subscriptions";
import type { AgentStatus, AgentStep, AskedQuestion } from "../api/types";

export const BUSY_WORDS = ["running", "waiting", "paused", "asking"] as const;
export const END_WORDS = ["completed", "failed", "cancelled"] as const;

export function isBusy(status: string): boolean {
  return (BUSY_WORDS as readonly string[]).includes(status);
}

export function isEnd(status: string): boolean {
  return (END_WORDS as readonly string[]).includes(status);
}

export interface RunState {
  /** The chat that started the run. */
  chat: string | null;
  run: string;
  status: string;
  steps: AgentStep[];
  answer: string;
  /** The answer is complete (an "answer" event or an end status carried it). */
  final: boolean;
  thought: string;
  tool: string;
  question: string | null;
  questionKind: string | null;
  guidance: string | null;
  model: string;
  suggestions: string[];
  /** The input of the tool that runs now. */
  toolInput: string;
  /** Questions of this run, oldest first, with the answers given. */
  questions: AskedQuestion[];
  /** A risky step announced before it runs. */
  announce: { cls: string; what: string; secs: number } | null;
  /** Files the run recorded for undo. */
  undoFiles: number;
  /** Helper agents of a team or delegate call while it runs. */
  helpers: HelperRow[];
  /** The run's own check of its answer ("checking", "passed", "unconfirmed"), when it made one. */
  verification: Verification | null;
  /** The task a spoken turn offers to start ("START:"), when it offers one. */
  talkTask: string | null;
  /** A faster model could take over the wait right now. */
  canSpeedUp: boolean;
  /** How the model's context was used at the latest request: its limit and the prompt's tokens. */
  context: ContextFill | null;
}

export interface ContextFill {
  limit: number;
  used: number;
}

/** The status's token use by part, summed; none without a limit. */
function contextOf(v: unknown): ContextFill | null {
  if (!v || typeof v !== "object") return null;
  const c = v as Record<string, unknown>;
  const n = (k: string) => (typeof c[k] === "number" && Number.isFinite(c[k]) ? (c[k] as number) : 0);
  const limit = n("limit");
  if (limit <= 0) return null;
  return { limit, used: ["system", "conversation", "tools", "summary", "memory", "skills", "mcp"].reduce((sum, k) => sum + n(k), 0) };
}

export interface HelperRow {
  task: string;
  state: string;
  line: string;
}

function helpersOf(v: unknown): HelperRow[] {
  if (!Array.isArray(v)) return [];
  return v
    .filter((h): h is Record<string, unknown> => !!h && typeof h === "object")
    .map((h) => ({ task: str(h.task), state: str(h.state), line: str(h.line) }));
}

export interface Verification {
  cycle: number;
  total: number;
  state: string;
  note: string;
}

function readVerification(v: unknown): Verification | null {
  if (!v || typeof v !== "object") return null;
  const r = v as Record<string, unknown>;
  if (typeof r.state !== "string" || r.state === "") return null;
  return {
    cycle: typeof r.cycle === "number" ? r.cycle : 0,
    total: typeof r.total === "number" ? r.total : 0,
    state: r.state,
    note: typeof r.note === "string" ? r.note : "",
  };
}

export function idleRun(): RunState {
  return {
    chat: null,
    run: "",
    status: "idle",
    steps: [],
    answer: "",
    final: false,
    thought: "",
    tool: "",
    question: null,
    questionKind: null,
    guidance: null,
    model: "",
    suggestions: [],
    toolInput: "",
    questions: [],
    announce: null,
    undoFiles: 0,
    helpers: [],
    verification: null,
    talkTask: null,
    canSpeedUp: false,
    context: null,
  };
}

/** The user answered the open question: it is kept with its answer. */
export function answerRun(state: RunState, answer: string): RunState {
  const questions = state.questions.slice();
  for (let i = questions.length - 1; i >= 0; i--) {
    if (questions[i].answer === null) {
      questions[i] = { ...questions[i], answer };
      break;
    }
  }
  return { ...state, questions };
}

/** The page asked the core to start a task for this chat; events will fill in the rest. */
export function startRun(chat: string): RunState {
  return { ...idleRun(), chat, status: "running" };
}

function str(v: unknown): string {
  return typeof v === "string" ? v : "";
}

function mergeStep(steps: AgentStep[], step: AgentStep): AgentStep[] {
  // Checks record several steps of one kind and tool under one step number (each cycle, each
  // reviewer); they differ in what they report.
  const same = (s: AgentStep) =>
    s.step === step.step && s.kind === step.kind && s.tool === step.tool && (step.kind !== "verify" || s.output === step.output);
  const i = steps.findIndex(same);
  const next = i >= 0 ? steps.map((s, j) => (j === i ? step : s)) : [...steps, step];
  return next.sort((a, b) => a.step - b.step);
}

export function applyAgentEvent(state: RunState, ev: AgentEvent): RunState {
  const data = (ev.data ?? {}) as Record<string, unknown>;
  switch (ev.kind) {
    case "status": {
      const s = data as unknown as AgentStatus;
      const chat = str(s.chat);
      if (state.chat && chat && chat !== state.chat) return state;
      const run = str(s.run);
      const fresh = run !== "" && run !== state.run && state.run !== "";
      const base = fresh ? { ...idleRun(), chat: state.chat } : state;
      const status = str(s.status) || base.status;
      const answer = str(s.answer);
      const end = isEnd(status);
      const question = typeof s.question === "string" && s.question !== "" ? s.question : null;
      const kind = typeof s.question_kind === "string" && s.question_kind !== "" ? s.question_kind : null;
      let questions = base.questions;
      const open = questions.length > 0 && questions[questions.length - 1].answer === null ? questions[questions.length - 1] : null;
      if (question && (!open || open.question !== question)) questions = [...questions, { question, kind, answer: null }];
      return {
        ...base,
        chat: base.chat ?? (chat || null),
        run: run || base.run,
        status,
        thought: str(s.last_thought) || base.thought,
        question: typeof s.question === "string" && s.question !== "" ? s.question : null,
        questionKind: typeof s.question_kind === "string" && s.question_kind !== "" ? s.question_kind : null,
        guidance: typeof s.guidance === "string" && s.guidance !== "" ? s.guidance : null,
        model: str(s.model) || base.model,
        answer: answer !== "" ? answer : base.answer,
        final: base.final || (end && answer !== ""),
        tool: end ? "" : base.tool,
        questions,
        announce: end ? null : base.announce,
        undoFiles: typeof s.undo_files === "number" ? s.undo_files : base.undoFiles,
        helpers: helpersOf(s.helpers),
        verification: "verification" in s ? readVerification(s.verification) : base.verification,
        talkTask: typeof s.talk_task === "string" && s.talk_task.trim() !== "" ? s.talk_task : end ? null : base.talkTask,
        canSpeedUp: s.can_speed_up === true && !end,
        context: "context" in s ? contextOf(s.context) : base.context,
      };
    }
    case "step": {
      const step = data as unknown as AgentStep;
      if (typeof step.step !== "number") return state;
      if (state.run && step.run && step.run !== state.run) return state;
      return { ...state, steps: mergeStep(state.steps, step), tool: "", toolInput: "" };
    }
    case "begin": {
      if (state.run && str(data.run) && str(data.run) !== state.run) return state;
      return { ...state, tool: str(data.tool), toolInput: str(data.input) };
    }
    case "delta": {
      if (state.final || typeof data.answer !== "string") return state;
      return { ...state, answer: data.answer };
    }
    case "answer": {
      if (typeof data.answer !== "string") return state;
      return { ...state, answer: data.answer, final: true };
    }
    case "announce": {
      if (data.done === true) return { ...state, announce: null };
      if (typeof data.secs !== "number" || typeof data.class !== "string") return state;
      return { ...state, announce: { cls: data.class, what: str(data.what), secs: data.secs } };
    }
    case "suggestions": {
      const chat = str(data.chat);
      if (state.chat && chat && chat !== state.chat) return state;
      const list = Array.isArray(data.suggestions)
        ? data.suggestions.filter((x): x is string => typeof x === "string" && x.trim() !== "")
        : [];
      return { ...state, suggestions: list.slice(0, 3) };
    }
    default:
      return state;
  }
}

/** What the emergency stop ended, once the core reports it done; null for its start or anything else. */
export interface StopOutcome {
  task: boolean;
  code: number;
  processes: number;
  /** Processes of the tasks still running after the stop (0: every task's container was checked empty). */
  survivors: number;
  /** The whole desktop session ended (a task had held it), and a fresh one starts. */
  session: boolean;
}

export function stopOutcome(payload: unknown): StopOutcome | null {
  if (!payload || typeof payload !== "object") return null;
  const p = payload as Record<string, unknown>;
  if (p.phase !== "done" || !p.stopped || typeof p.stopped !== "object") return null;
  const s = p.stopped as Record<string, unknown>;
  const count = (v: unknown) => (typeof v === "number" && Number.isFinite(v) && v >= 0 ? v : 0);
  return {
    task: s.task === true,
    code: count(s.code),
    processes: count(s.processes),
    survivors: count(s.survivors),
    session: s.session === true,
  };
}
