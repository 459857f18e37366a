// A code turn's words in the six interface languages: the state of each step, and the texts the
// core writes about a step, a turn or an MCP server's failure, which it sends as a key with its
// values ("said") beside the English. A key this window does not know shows the English the core sent with it.
import { useI18n, type LangCode } from "../../i18n";

const en = {
  "state.running": "running",
  "state.pending": "waiting for you",
  "state.done": "done",
  "state.error": "error",
  "state.denied": "refused",
  "state.answered": "answered",
  "state.approved": "approved",
  "state.rejected": "rejected",
  "state.starting": "starting",
  "state.streaming": "writing",
  code_stopped_by_user: "Stopped by you.",
  code_turn_stopped: "Stopped.",
  code_plan_refusal: "In plan mode nothing is changed yet: the agent presents its plan first.",
  code_deny_rule: "Blocked by the project’s deny rule “{0}” (.velk/settings.json or .claude/settings.json).",
  code_deny_rules: "This command is blocked by the project’s deny rules (.velk/settings.json or .claude/settings.json).",
  code_git_settings_refusal:
    "This path belongs to the project’s git settings (its configuration, hooks, the settings of submodules or worktrees): tasks cannot change them, they are read-only in the sandbox. A change you want is made by a shell line with git (git remote add, git config, git submodule add …), which VELK asks you about before it runs.",
  code_same_call_refused: "Refused: the same call for the third time in a row.",
  code_going_in_circles: "The agent was going round in circles – stopped. Tell it how to go on.",
  code_hook_ended_turn: "A hook of the project ended the turn.",
  code_step_limit: "Step limit of this turn reached – send a message to continue.",
  code_noted_in_memory: "Noted in VELK.md (project memory).",
  code_unsupported_rules: "These permission rules of the project are not supported by VELK and have no effect: {0}",
  code_hook_refused_message: "A hook refused the message: {0}",
  mcp_no_answer: "The server gave no answer to {0} within {1} s.",
  mcp_server_ended: "The server ended.",
  mcp_server_ended_with: "The server ended: {0}",
  mcp_stopped: "Stopped before the server answered.",
  code_mcp_no_answer: "MCP {0}: the server gave no answer to {1} within {2} s.",
  code_mcp_server_ended: "MCP {0}: the server ended.",
  code_mcp_server_ended_with: "MCP {0}: the server ended: {1}",
  code_mcp_stopped: "MCP {0}: stopped before the server answered.",
};
type Texts = typeof en;
export type StepTextKey = keyof Texts;

const de: Texts = {
  "state.running": "läuft",
  "state.pending": "wartet auf dich",
  "state.done": "erledigt",
  "state.error": "Fehler",
  "state.denied": "abgelehnt",
  "state.answered": "beantwortet",
  "state.approved": "freigegeben",
  "state.rejected": "zurückgewiesen",
  "state.starting": "startet",
  "state.streaming": "schreibt",
  code_stopped_by_user: "Von dir angehalten.",
  code_turn_stopped: "Angehalten.",
  code_plan_refusal: "Im Planmodus wird noch nichts geändert: der Agent legt zuerst seinen Plan vor.",
  code_deny_rule: "Gesperrt durch die Sperrregel „{0}“ des Projekts (.velk/settings.json oder .claude/settings.json).",
  code_deny_rules: "Die Sperrregeln des Projekts sperren diesen Befehl (.velk/settings.json oder .claude/settings.json).",
  code_git_settings_refusal:
    "Dieser Pfad gehört zu den git-Einstellungen des Projekts (Konfiguration, Hooks, Einstellungen der Submodule oder Worktrees): Aufgaben können sie nicht ändern, sie sind in der Sandbox schreibgeschützt. Eine Änderung, die du willst, macht eine Shell-Zeile mit git (git remote add, git config, git submodule add …), nach der VELK dich fragt, bevor sie läuft.",
  code_same_call_refused: "Abgelehnt: derselbe Aufruf zum dritten Mal hintereinander.",
  code_going_in_circles: "Der Agent drehte sich im Kreis – angehalten. Sag ihm, wie es weitergehen soll.",
  code_hook_ended_turn: "Ein Hook des Projekts hat den Durchgang beendet.",
  code_step_limit: "Schrittgrenze dieses Durchgangs erreicht – schick eine Nachricht, um weiterzumachen.",
  code_noted_in_memory: "In VELK.md (Projektgedächtnis) notiert.",
  code_unsupported_rules: "Diese Berechtigungsregeln des Projekts kennt VELK nicht, sie wirken nicht: {0}",
  code_hook_refused_message: "Ein Hook hat die Nachricht abgelehnt: {0}",
  mcp_no_answer: "Der Server hat auf {0} nicht innerhalb von {1} s geantwortet.",
  mcp_server_ended: "Der Server hat sich beendet.",
  mcp_server_ended_with: "Der Server hat sich beendet: {0}",
  mcp_stopped: "Angehalten, bevor der Server antwortete.",
  code_mcp_no_answer: "MCP {0}: Der Server hat auf {1} nicht innerhalb von {2} s geantwortet.",
  code_mcp_server_ended: "MCP {0}: Der Server hat sich beendet.",
  code_mcp_server_ended_with: "MCP {0}: Der Server hat sich beendet: {1}",
  code_mcp_stopped: "MCP {0}: angehalten, bevor der Server antwortete.",
};

const es: Texts = {
  "state.running": "en curso",
  "state.pending": "esperándote",
  "state.done": "hecho",
  "state.error": "error",
  "state.denied": "rechazado",
  "state.answered": "respondido",
  "state.approved": "aprobado",
  "state.rejected": "descartado",
  "state.starting": "iniciando",
  "state.streaming": "escribiendo",
  code_stopped_by_user: "Detenido por ti.",
  code_turn_stopped: "Detenido.",
  code_plan_refusal: "En el modo plan aún no se cambia nada: el agente presenta primero su plan.",
  code_deny_rule: "Bloqueado por la regla de bloqueo «{0}» del proyecto (.velk/settings.json o .claude/settings.json).",
  code_deny_rules: "Las reglas de bloqueo del proyecto bloquean este comando (.velk/settings.json o .claude/settings.json).",
  code_git_settings_refusal:
    "Esta ruta es parte de la configuración de git del proyecto (configuración, hooks, ajustes de submódulos o worktrees): las tareas no pueden cambiarla, es de solo lectura en el sandbox. Un cambio que quieras lo hace una línea de shell con git (git remote add, git config, git submodule add …), sobre la que VELK te pregunta antes de que se ejecute.",
  code_same_call_refused: "Rechazado: la misma llamada por tercera vez seguida.",
  code_going_in_circles: "El agente daba vueltas en círculo: detenido. Dile cómo seguir.",
  code_hook_ended_turn: "Un hook del proyecto terminó el turno.",
  code_step_limit: "Límite de pasos de este turno alcanzado: envía un mensaje para continuar.",
  code_noted_in_memory: "Anotado en VELK.md (memoria del proyecto).",
  code_unsupported_rules: "VELK no admite estas reglas de permisos del proyecto, no tienen efecto: {0}",
  code_hook_refused_message: "Un hook rechazó el mensaje: {0}",
  mcp_no_answer: "El servidor no respondió a {0} en {1} s.",
  mcp_server_ended: "El servidor terminó.",
  mcp_server_ended_with: "El servidor terminó: {0}",
  mcp_stopped: "Detenido antes de que el servidor respondiera.",
  code_mcp_no_answer: "MCP {0}: el servidor no respondió a {1} en {2} s.",
  code_mcp_server_ended: "MCP {0}: el servidor terminó.",
  code_mcp_server_ended_with: "MCP {0}: el servidor terminó: {1}",
  code_mcp_stopped: "MCP {0}: detenido antes de que el servidor respondiera.",
};

const fr: Texts = {
  "state.running": "en cours",
  "state.pending": "vous attend",
  "state.done": "terminé",
  "state.error": "erreur",
  "state.denied": "refusé",
  "state.answered": "répondu",
  "state.approved": "approuvé",
  "state.rejected": "écarté",
  "state.starting": "démarrage",
  "state.streaming": "rédaction",
  code_stopped_by_user: "Arrêté par vous.",
  code_turn_stopped: "Arrêté.",
  code_plan_refusal: "En mode plan, rien n’est encore modifié : l’agent présente d’abord son plan.",
  code_deny_rule: "Bloqué par la règle d’interdiction « {0} » du projet (.velk/settings.json ou .claude/settings.json).",
  code_deny_rules: "Les règles d’interdiction du projet bloquent cette commande (.velk/settings.json ou .claude/settings.json).",
  code_git_settings_refusal:
    "Ce chemin fait partie des réglages git du projet (sa configuration, ses hooks, les réglages des sous-modules ou des worktrees) : les tâches ne peuvent pas les modifier, ils sont en lecture seule dans le bac à sable. Une modification que vous souhaitez passe par une ligne de shell avec git (git remote add, git config, git submodule add …), sur laquelle VELK vous interroge avant qu’elle ne s’exécute.",
  code_same_call_refused: "Refusé : le même appel pour la troisième fois de suite.",
  code_going_in_circles: "L’agent tournait en rond – arrêté. Dites-lui comment continuer.",
  code_hook_ended_turn: "Un hook du projet a mis fin au tour.",
  code_step_limit: "Limite d’étapes de ce tour atteinte – envoyez un message pour continuer.",
  code_noted_in_memory: "Noté dans VELK.md (mémoire du projet).",
  code_unsupported_rules: "Ces règles d’autorisation du projet ne sont pas prises en charge par VELK et n’ont aucun effet : {0}",
  code_hook_refused_message: "Un hook a refusé le message : {0}",
  mcp_no_answer: "Le serveur n’a pas répondu à {0} en {1} s.",
  mcp_server_ended: "Le serveur s’est arrêté.",
  mcp_server_ended_with: "Le serveur s’est arrêté : {0}",
  mcp_stopped: "Arrêté avant la réponse du serveur.",
  code_mcp_no_answer: "MCP {0} : le serveur n’a pas répondu à {1} en {2} s.",
  code_mcp_server_ended: "MCP {0} : le serveur s’est arrêté.",
  code_mcp_server_ended_with: "MCP {0} : le serveur s’est arrêté : {1}",
  code_mcp_stopped: "MCP {0} : arrêté avant la réponse du serveur.",
};

const it: Texts = {
  "state.running": "in corso",
  "state.pending": "ti aspetta",
  "state.done": "fatto",
  "state.error": "errore",
  "state.denied": "rifiutato",
  "state.answered": "risposto",
  "state.approved": "approvato",
  "state.rejected": "respinto",
  "state.starting": "avvio",
  "state.streaming": "scrive",
  code_stopped_by_user: "Fermato da te.",
  code_turn_stopped: "Fermato.",
  code_plan_refusal: "In modalità piano non si cambia ancora nulla: l’agente presenta prima il suo piano.",
  code_deny_rule: "Bloccato dalla regola di divieto «{0}» del progetto (.velk/settings.json o .claude/settings.json).",
  code_deny_rules: "Le regole di divieto del progetto bloccano questo comando (.velk/settings.json o .claude/settings.json).",
  code_git_settings_refusal:
    "Questo percorso fa parte delle impostazioni git del progetto (configurazione, hook, impostazioni di sottomoduli o worktree): le attività non possono modificarle, nella sandbox sono di sola lettura. Una modifica che vuoi la fa una riga di shell con git (git remote add, git config, git submodule add …), su cui VELK ti chiede prima che venga eseguita.",
  code_same_call_refused: "Rifiutato: la stessa chiamata per la terza volta di fila.",
  code_going_in_circles: "L’agente girava in tondo – fermato. Digli come proseguire.",
  code_hook_ended_turn: "Un hook del progetto ha concluso il turno.",
  code_step_limit: "Limite di passi di questo turno raggiunto – invia un messaggio per continuare.",
  code_noted_in_memory: "Annotato in VELK.md (memoria del progetto).",
  code_unsupported_rules: "Queste regole di permesso del progetto non sono supportate da VELK e non hanno effetto: {0}",
  code_hook_refused_message: "Un hook ha rifiutato il messaggio: {0}",
  mcp_no_answer: "Il server non ha risposto a {0} entro {1} s.",
  mcp_server_ended: "Il server è terminato.",
  mcp_server_ended_with: "Il server è terminato: {0}",
  mcp_stopped: "Fermato prima che il server rispondesse.",
  code_mcp_no_answer: "MCP {0}: il server non ha risposto a {1} entro {2} s.",
  code_mcp_server_ended: "MCP {0}: il server è terminato.",
  code_mcp_server_ended_with: "MCP {0}: il server è terminato: {1}",
  code_mcp_stopped: "MCP {0}: fermato prima che il server rispondesse.",
};

const zh: Texts = {
  "state.running": "运行中",
  "state.pending": "等你决定",
  "state.done": "完成",
  "state.error": "出错",
  "state.denied": "已拒绝",
  "state.answered": "已回答",
  "state.approved": "已批准",
  "state.rejected": "已驳回",
  "state.starting": "启动中",
  "state.streaming": "书写中",
  code_stopped_by_user: "已被你停止。",
  code_turn_stopped: "已停止。",
  code_plan_refusal: "计划模式下还不会更改任何内容：代理会先提出计划。",
  code_deny_rule: "被项目的禁止规则“{0}”阻止（.velk/settings.json 或 .claude/settings.json）。",
  code_deny_rules: "项目的禁止规则阻止了此命令（.velk/settings.json 或 .claude/settings.json）。",
  code_git_settings_refusal:
    "此路径属于项目的 git 设置（其配置、钩子、子模块或工作树的设置）：任务无法更改它们，它们在沙盒中是只读的。你想要的更改由一行使用 git 的 shell 命令完成（git remote add、git config、git submodule add …），VELK 会在其运行前询问你。",
  code_same_call_refused: "已拒绝：同一调用连续第三次。",
  code_going_in_circles: "代理在原地打转——已停止。告诉它如何继续。",
  code_hook_ended_turn: "项目的一个钩子结束了本轮。",
  code_step_limit: "已达到本轮的步数上限——发送一条消息以继续。",
  code_noted_in_memory: "已记入 VELK.md（项目记忆）。",
  code_unsupported_rules: "VELK 不支持项目的这些权限规则，它们不起作用：{0}",
  code_hook_refused_message: "一个钩子拒绝了这条消息：{0}",
  mcp_no_answer: "服务器未在 {1} 秒内响应 {0}。",
  mcp_server_ended: "服务器已结束。",
  mcp_server_ended_with: "服务器已结束：{0}",
  mcp_stopped: "在服务器响应之前已停止。",
  code_mcp_no_answer: "MCP {0}：服务器未在 {2} 秒内响应 {1}。",
  code_mcp_server_ended: "MCP {0}：服务器已结束。",
  code_mcp_server_ended_with: "MCP {0}：服务器已结束：{1}",
  code_mcp_stopped: "MCP {0}：在服务器响应之前已停止。",
};

const TEXTS: Record<LangCode, Texts> = { en, de, es, fr, it, zh };

export const LANGS_WITH_STEP_TEXTS = Object.keys(TEXTS) as LangCode[];
export const STEP_TEXT_KEYS = Object.keys(en) as StepTextKey[];

export interface Said {
  key: string;
  args?: string[];
}

function fill(text: string, args: readonly string[]): string {
  return text.replace(/\{(\d+)\}/g, (whole, n: string) => args[Number(n)] ?? whole);
}

function known(key: string): key is StepTextKey {
  return Object.prototype.hasOwnProperty.call(en, key);
}

/** A step's state ("done", "error", …) as the language says it; an unknown state as it came. */
export function stepState(lang: LangCode, state: string): string {
  const key = `state.${state}`;
  return known(key) ? (TEXTS[lang] ?? en)[key] : state;
}

/** What the core said, in the language; without a key the window knows, the English it sent. */
export function saidText(lang: LangCode, said: Said | null | undefined, english: string): string {
  if (!said || !known(said.key)) return english;
  return fill((TEXTS[lang] ?? en)[said.key], said.args ?? []);
}

export function useStepText() {
  const { lang } = useI18n();
  return {
    state: (state: string) => stepState(lang, state),
    said: (said: Said | null | undefined, english: string) => saidText(lang, said, english),
  };
}
