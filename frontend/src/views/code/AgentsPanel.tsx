// The sub-agents of a code folder: the built-in ones, the user's own and the project's, with a form
// for a new definition and removal of the files. A project's own definition takes part in turns
// only once the user trusts it; until then it is marked as waiting.
import { useCallback, useEffect, useState } from "react";
import { errorText, useSubmit } from "./Forms";
import { call } from "./model";
import { useWorkspaceText } from "./workspaceTexts";

export interface AgentView {
  name: string;
  description: string;
  source: string;
  read_only: boolean;
  tools: string[] | null;
  model: string;
  prompt: string;
  trusted?: boolean;
}

/** The tool names of the form's field: comma-separated, blanks dropped. */
export function toolList(text: string): string[] {
  return text
    .split(",")
    .map((t) => t.trim())
    .filter((t) => t !== "");
}

function NewAgentForm({ folder, onSaved }: { folder: string; onSaved: () => void }) {
  const wt = useWorkspaceText();
  const [name, setName] = useState("");
  const [description, setDescription] = useState("");
  const [tools, setTools] = useState("");
  const [model, setModel] = useState("");
  const [prompt, setPrompt] = useState("");
  const [scope, setScope] = useState<"project" | "user">("project");
  const { busy, error, submit } = useSubmit(async () => {
    if (!name.trim()) return;
    await call("agent_save", { folder, name: name.trim(), description, tools: toolList(tools), model, prompt, scope });
    setName("");
    setDescription("");
    setTools("");
    setModel("");
    setPrompt("");
    onSaved();
  });
  return (
    <form className="code-form" onSubmit={submit} data-testid="agent-new">
      <input className="input" value={name} onChange={(e) => setName(e.target.value)} placeholder={wt("agentName")} aria-label={wt("agentName")} data-testid="agent-name" />
      <input className="input" value={description} onChange={(e) => setDescription(e.target.value)} placeholder={wt("agentDescription")} aria-label={wt("agentDescription")} />
      <input className="input" value={tools} onChange={(e) => setTools(e.target.value)} placeholder={wt("agentTools")} aria-label={wt("agentTools")} data-testid="agent-tools" />
      <input className="input" value={model} onChange={(e) => setModel(e.target.value)} placeholder={wt("agentModel")} aria-label={wt("agentModel")} />
      <textarea className="input" value={prompt} onChange={(e) => setPrompt(e.target.value)} placeholder={wt("agentPrompt")} aria-label={wt("agentPrompt")} rows={3} data-testid="agent-prompt" />
      <select className="input" value={scope} onChange={(e) => setScope(e.target.value as "project" | "user")} aria-label={wt("scopeProject")}>
        <option value="project">{wt("scopeProject")}</option>
        <option value="user">{wt("scopeUser")}</option>
      </select>
      <button type="submit" className="btn btn-small btn-primary" disabled={busy || !name.trim()}>
        {wt("saveAgent")}
      </button>
      {error && <p className="code-error">{error}</p>}
    </form>
  );
}

export function AgentsPanel({ folder }: { folder: string }) {
  const wt = useWorkspaceText();
  const [agents, setAgents] = useState<AgentView[] | null>(null);
  const [error, setError] = useState<string | null>(null);

  const load = useCallback(async () => {
    try {
      const list = await call<AgentView[]>("agents", { folder });
      setAgents(Array.isArray(list) ? list : []);
    } catch (err) {
      setError(errorText(err));
      setAgents([]);
    }
  }, [folder]);
  useEffect(() => {
    setError(null);
    void load();
  }, [load]);

  const remove = async (source: string) => {
    try {
      setError(null);
      await call("agent_delete", { folder, source });
      await load();
    } catch (err) {
      setError(errorText(err));
    }
  };

  return (
    <div className="code-agents" data-testid="agents-panel">
      <h3 className="code-subhead">{wt("agents")}</h3>
      <p className="code-muted">{wt("agentsBody")}</p>
      {error && (
        <p className="code-error" role="alert">
          {error}
        </p>
      )}
      {agents && (
        <ul className="rows code-rows">
          {agents.map((a) => (
            <li key={`${a.name}|${a.source}`} className="row" data-agent={a.name} data-trusted={a.trusted === false ? "no" : "yes"}>
              <span className="row-main">
                <span className="row-title">
                  {a.name}
                  {a.read_only && <span className="code-pill">{wt("readOnly")}</span>}
                  {a.trusted === false && <span className="code-pill code-mcp-waiting">{wt("untrusted")}</span>}
                </span>
                <span className="row-sub">
                  {a.description}
                  {" · "}
                  {a.source === "" ? wt("builtin") : a.source}
                </span>
              </span>
              {a.source !== "" && (
                <button type="button" className="btn btn-small" onClick={() => void remove(a.source)} data-action="remove">
                  {wt("remove")}
                </button>
              )}
            </li>
          ))}
        </ul>
      )}
      <NewAgentForm folder={folder} onSaved={() => void load()} />
    </div>
  );
}
