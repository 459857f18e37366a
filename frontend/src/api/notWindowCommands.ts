// Commands of the core that the window never calls, each with who calls it instead. Every other
// command has a control or a view of the window that calls it; a test holds the two together.
import type { CommandName } from "./commands";

export const NOT_WINDOW_COMMANDS: Readonly<Partial<Record<CommandName, string>>> = {
  heartbeat_started:
    "The core runs heartbeats itself: its heartbeat runner records the start of a run in the store when the scheduler finds it due.",
  heartbeat_finished:
    "The core's heartbeat runner records the end of a run, its status and its cost when the agent's task ends.",
  set_sandbox_disk:
    "Nothing on Linux: the sandbox lives in the data folder and grows with it, so the window shows no disk size to set and the command answers a bridge caller with that reason.",
};
