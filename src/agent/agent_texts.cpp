/*
 * Turns a text key into a finished sentence in one of six languages. The texts sit in a constant
 * table ordered by key; ui_text takes the current interface language and passes on to ui_text_in,
 * which finds the row by binary search, picks the language's column and fills in the values. The
 * order the search depends on is checked at compile time, so a misplaced row stops the build
 * instead of failing at run time. The table is never written, and the one changing input is the
 * current language, read anew on each call. prompt_german reads the same setting but chooses the
 * language for models, not for the user.
 */
#include "agent/agent_texts.hpp"

#include <algorithm>
#include <array>

namespace velk::agent {
namespace {

// One row of the table. Both members are views of string literals, which live as long as the
// program, so a row owns nothing and the whole table can be constexpr. To add a text, insert a row
// at its sorted place with all six languages, and use the same placeholder numbers in each of
// them, because callers pass one list of values whatever the language is.
struct Entry {
  // Compared byte by byte, so case and underscores count. A renamed key has to move to its new
  // place in the table, and callers still using the old name get that name back as their text.
  std::string_view key;
  // The position is the language: ui_text_in uses the numeric value of i18n::Lang as the index, so
  // this order and the order of the enumerators must agree. A row with fewer than six texts still
  // compiles and leaves the last columns empty, while a seventh text is an error. Long texts are
  // split into adjacent literals that the compiler joins, so a comma lost between two languages
  // merges them and moves the later ones one column forward, for example Italian into the French
  // place.
  std::array<std::string_view, 6> texts;  // de, en, es, fr, it, zh
};

// Sorted by key (checked below).
constexpr Entry kTexts[] = {
    {"agent_busy",
     {"Der Agent arbeitet bereits an einer Aufgabe.", "The agent is already working on a task.",
      "El agente ya está trabajando en una tarea.", "L’agent travaille déjà sur une tâche.",
      "L’agente sta già lavorando a un’attività.", "代理已在处理任务。"}},
    {"ask_title",
     {"VELK hat eine Frage", "VELK has a question", "VELK tiene una pregunta", "VELK a une question",
      "VELK ha una domanda", "VELK 有问题"}},
    {"cannot_continue",
     {"**Ich kann gerade nicht weiterarbeiten.**\n\n{0}\n\nÖffne Einstellungen → KI, um das zu beheben.",
      "**I can't continue right now.**\n\n{0}\n\nOpen Settings → AI to fix this.",
      "**Ahora mismo no puedo continuar.**\n\n{0}\n\nAbre Ajustes → IA para solucionarlo.",
      "**Je ne peux pas continuer pour le moment.**\n\n{0}\n\nOuvre Paramètres → IA pour corriger cela.",
      "**Al momento non posso continuare.**\n\n{0}\n\nApri Impostazioni → IA per risolvere.",
      "**我现在无法继续。**\n\n{0}\n\n请打开 设置 → AI 进行修复。"}},
    {"chat_picture_dropped",
     {"Das Bild wurde nicht mitgeschickt: {0} sieht keine Bilder.", "The picture was not sent: {0} does not see pictures.",
      "La imagen no se envió: {0} no ve imágenes.", "L’image n’a pas été envoyée : {0} ne voit pas les images.",
      "L’immagine non è stata inviata: {0} non vede le immagini.", "图片没有发送：{0} 看不到图片。"}},
    {"chat_picture_dropped_shared",
     {"Das Bild wurde nicht mitgeschickt: Im geteilten Netz sieht gerade kein Modell Bilder.",
      "The picture was not sent: no model in the shared network sees pictures right now.",
      "La imagen no se envió: ahora ningún modelo de la red compartida ve imágenes.",
      "L’image n’a pas été envoyée : aucun modèle du réseau partagé ne voit les images pour le moment.",
      "L’immagine non è stata inviata: al momento nessun modello della rete condivisa vede le immagini.",
      "图片没有发送：共享网络中目前没有能看图片的模型。"}},
    {"choosing_model",
     {"Wähle das passende Modell …", "Choosing the right model …", "Eligiendo el modelo adecuado …",
      "Choix du modèle adapté …", "Scelta del modello adatto …", "正在选择合适的模型……"}},
    {"cost_again",
     {"Diese Aufgabe hat schon {0} $ gekostet, geschätzt waren {1} $. Soll ich weitermachen?",
      "This task has cost ${0} so far; the estimate was ${1}. Shall I go on?",
      "Esta tarea ya ha costado {0} $; la estimación era de {1} $. ¿Sigo?",
      "Cette tâche a déjà coûté {0} $ ; l’estimation était de {1} $. Je continue ?",
      "Questa attività è già costata {0} $; la stima era di {1} $. Continuo?",
      "此任务目前已花费 ${0}，预估为 ${1}。要继续吗？"}},
    {"cost_question",
     {"Diese Aufgabe kostet mit {1} voraussichtlich etwa {0} $. Soll ich starten? (Ja – oder „günstiger“, dann mit "
      "einem kostenlosen Modell)",
      "With {1} this task will probably cost about ${0}. Shall I start? (Yes – or “cheaper” to use a free model)",
      "Con {1} esta tarea costará probablemente unos {0} $. ¿Empiezo? (Sí – o «más barato» para usar un modelo "
      "gratuito)",
      "Avec {1}, cette tâche coûtera probablement environ {0} $. Je commence ? (Oui – ou « moins cher » pour un "
      "modèle gratuit)",
      "Con {1} questa attività costerà probabilmente circa {0} $. Inizio? (Sì – oppure «più economico» per un "
      "modello gratuito)",
      "使用 {1} 完成此任务预计约需 ${0}。要开始吗？（是——或回复“更便宜”改用免费模型）"}},
    {"cost_refused",
     {"Angehalten: Die Aufgabe wurde deutlich teurer als geschätzt, und du wolltest nicht weitermachen.",
      "Stopped: the task became much dearer than estimated and you did not want to go on.",
      "Detenido: la tarea salió mucho más cara de lo estimado y no quisiste continuar.",
      "Arrêté : la tâche est devenue bien plus chère que prévu et tu n’as pas voulu continuer.",
      "Fermato: l’attività è diventata molto più costosa del previsto e non hai voluto continuare.",
      "已停止：任务费用远超预估，你选择不再继续。"}},
    {"done_title",
     {"VELK ist fertig", "VELK is done", "VELK ha terminado", "VELK a terminé", "VELK ha finito", "VELK 已完成"}},
    {"empty_prompt",
     {"Die Nachricht ist leer.", "The message is empty.", "El mensaje está vacío.", "Le message est vide.",
      "Il messaggio è vuoto.", "消息为空。"}},
    {"label_auto",
     {"Automatisch", "Automatic", "Automático", "Automatique", "Automatico", "自动"}},
    {"label_explicit",
     {"Von dir gewähltes Modell", "Model picked by you", "Modelo elegido por ti", "Modèle choisi par toi",
      "Modello scelto da te", "你选择的模型"}},
    {"label_fast",
     {"Automatisch (schnell): ein schnelles Modell", "Automatic (fast): a fast model",
      "Automático (rápido): un modelo rápido", "Automatique (rapide) : un modèle rapide",
      "Automatico (veloce): un modello veloce", "自动（快速）：一个快速的模型"}},
    {"label_same",
     {"Gleiches Modell wie bisher in diesem Chat", "Same model as earlier in this chat",
      "El mismo modelo que antes en este chat", "Le même modèle que plus tôt dans ce chat",
      "Lo stesso modello usato prima in questa chat", "与此聊天之前相同的模型"}},
    {"lesson_learned",
     {"Lektion gelernt: {0}", "Lesson learned: {0}", "Lección aprendida: {0}", "Leçon apprise : {0}",
      "Lezione imparata: {0}", "已记住教训：{0}"}},
    {"model_unreachable",
     {"Das Sprachmodell war über längere Zeit nicht erreichbar.\n\nLetzter Fehler: {0}",
      "The language model was unreachable for a long time.\n\nLast error: {0}",
      "El modelo de lenguaje no estuvo disponible durante mucho tiempo.\n\nÚltimo error: {0}",
      "Le modèle de langage est resté longtemps injoignable.\n\nDernière erreur : {0}",
      "Il modello linguistico è rimasto a lungo irraggiungibile.\n\nUltimo errore: {0}",
      "语言模型长时间无法访问。\n\n最后的错误：{0}"}},
    {"no_open_question",
     {"Gerade gibt es keine offene Frage der KI.", "The AI has no open question right now.",
      "La IA no tiene ninguna pregunta pendiente.", "L’IA n’a aucune question en attente.",
      "L’IA non ha domande aperte.", "AI 目前没有待回答的问题。"}},
    {"not_running",
     {"Gerade läuft keine Aufgabe.", "No task is running.", "No hay ninguna tarea en curso.", "No task is running.",
      "No task is running.", "No task is running."}},
    {"nothing_to_undo",
     {"Es gibt nichts rückgängig zu machen.", "There is nothing to undo.", "No hay nada que deshacer.",
      "There is nothing to undo.", "There is nothing to undo.", "There is nothing to undo."}},
    {"picture_dropped",
     {"Das Kamerabild wurde nicht mitgeschickt: {0} sieht keine Bilder.",
      "The camera picture was not sent: {0} does not see pictures.",
      "La imagen de la cámara no se envió: {0} no ve imágenes.",
      "L’image de la caméra n’a pas été envoyée : {0} ne voit pas les images.",
      "L’immagine della fotocamera non è stata inviata: {0} non vede le immagini.",
      "摄像头画面没有发送：{0} 看不到图片。"}},
    {"picture_dropped_shared",
     {"Das Kamerabild wurde nicht mitgeschickt: Im geteilten Netz sieht gerade kein Modell Bilder.",
      "The camera picture was not sent: no model in the shared network sees pictures right now.",
      "La imagen de la cámara no se envió: ahora ningún modelo de la red compartida ve imágenes.",
      "L’image de la caméra n’a pas été envoyée : aucun modèle du réseau partagé ne voit les images pour le moment.",
      "L’immagine della fotocamera non è stata inviata: al momento nessun modello della rete condivisa vede le immagini.",
      "摄像头画面没有发送：共享网络中目前没有能看图片的模型。"}},
    {"picture_unreadable",
     {"Das Bild lässt sich nicht lesen (PNG, JPEG, WebP oder GIF).",
      "The picture cannot be read (PNG, JPEG, WebP or GIF).",
      "No se puede leer la imagen (PNG, JPEG, WebP o GIF).",
      "L’image est illisible (PNG, JPEG, WebP ou GIF).",
      "Impossibile leggere l’immagine (PNG, JPEG, WebP o GIF).",
      "无法读取图片（PNG、JPEG、WebP 或 GIF）。"}},
    {"project_not_found",
     {"Das Projekt wurde nicht gefunden.", "The project was not found.", "No se encontró el proyecto.",
      "Le projet est introuvable.", "Progetto non trovato.", "未找到项目。"}},
    {"reading_memory",
     {"Lese Gedächtnis …", "Reading memory …", "Leyendo la memoria …", "Lecture de la mémoire …",
      "Lettura della memoria …", "正在读取记忆……"}},
    {"reason_no_evaluation",
     {"Ohne Vorab-Bewertung", "Without evaluation", "Sin evaluación previa", "Sans évaluation préalable",
      "Senza valutazione preliminare", "未经预先评估"}},
    {"repeated_error_seen",
     {"Derselbe Fehler kam dreimal – der Agent sucht jetzt die gemeinsame Ursache.",
      "The same error came back three times – the agent now looks for the common cause.",
      "El mismo error apareció tres veces: el agente busca ahora la causa común.",
      "La même erreur est revenue trois fois – l’agent cherche maintenant la cause commune.",
      "Lo stesso errore è tornato tre volte – l’agente ora cerca la causa comune.",
      "同一错误已出现三次——代理正在查找共同原因。"}},
    {"retry_in",
     {"{0} – neuer Versuch in {1} s", "{0} – retrying in {1} s", "{0} – nuevo intento en {1} s",
      "{0} – nouvel essai dans {1} s", "{0} – nuovo tentativo tra {1} s", "{0} – {1} 秒后重试"}},
    {"route_evaluated_by",
     {"Bewertung durch {0}", "Evaluated by {0}", "Evaluado por {0}", "Évalué par {0}", "Valutato da {0}",
      "由 {0} 评估"}},
    {"route_reason",
     {"Begründung: {0}", "Reason: {0}", "Motivo: {0}", "Raison : {0}", "Motivo: {0}", "原因：{0}"}},
    {"route_step",
     {"Stufe {0} – {1}", "Tier {0} – {1}", "Nivel {0} – {1}", "Niveau {0} – {1}", "Livello {0} – {1}",
      "级别 {0} – {1}"}},
    {"speed_up_reason",
     {"Du wolltest ein schnelleres Modell.", "You asked for a faster model.", "Pediste un modelo más rápido.",
      "Tu as demandé un modèle plus rapide.", "Hai chiesto un modello più veloce.", "你要求使用更快的模型。"}},
    {"step_limit",
     {"Ich habe das Schrittlimit von {0} erreicht, bevor das Ziel vollständig erledigt war.\n\nLetzter Stand: {1}\n\n"
      "Du kannst das Limit unter Einstellungen → Agent erhöhen (0 = unbegrenzt) und die Aufgabe erneut starten – "
      "meine Lektionen bleiben im Gedächtnis.",
      "I reached the step limit of {0} before the goal was fully completed.\n\nLast state: {1}\n\nYou can raise the "
      "limit under Settings → Agent (0 = unlimited) and start the task again – my lessons stay in memory.",
      "He alcanzado el límite de {0} pasos antes de completar el objetivo.\n\nÚltimo estado: {1}\n\nPuedes aumentar "
      "el límite en Ajustes → Agente (0 = ilimitado) y volver a iniciar la tarea: mis lecciones permanecen en la "
      "memoria.",
      "J’ai atteint la limite de {0} étapes avant d’avoir terminé l’objectif.\n\nDernier état : {1}\n\nTu peux "
      "augmenter la limite dans Paramètres → Agent (0 = illimité) et relancer la tâche – mes leçons restent en "
      "mémoire.",
      "Ho raggiunto il limite di {0} passi prima di completare l’obiettivo.\n\nUltimo stato: {1}\n\nPuoi aumentare il "
      "limite in Impostazioni → Agente (0 = illimitato) e riavviare l’attività – le mie lezioni restano in memoria.",
      "在完全完成目标之前，我已达到 {0} 步的上限。\n\n最后状态：{1}\n\n你可以在 设置 → 智能体 中提高上限（0 = "
      "不限），然后重新开始任务——我的经验会保留在记忆中。"}},
    {"stop_body",
     {"Alle Aufgaben der KI sind abgebrochen. Maus und Tastatur gehören dir.",
      "Everything the AI was doing is cancelled. Mouse and keyboard are yours.",
      "Todo lo que hacía la IA se ha cancelado. El ratón y el teclado son tuyos.",
      "Tout ce que faisait l’IA est annulé. La souris et le clavier sont à toi.",
      "Tutto ciò che l’IA stava facendo è annullato. Mouse e tastiera sono tuoi.",
      "AI 正在做的一切都已取消。鼠标和键盘交还给你。"}},
    {"stop_body_survivors",
     {"{0} Prozesse der KI-Aufgaben ließen sich nicht beenden und laufen noch. Maus und Tastatur gehören dir.",
      "{0} processes of the AI's tasks could not be ended and are still running. Mouse and keyboard are yours.",
      "{0} procesos de las tareas de la IA no se pudieron terminar y siguen en marcha. El ratón y el teclado son "
      "tuyos.",
      "{0} processus des tâches de l’IA n’ont pas pu être arrêtés et tournent encore. La souris et le clavier sont à "
      "toi.",
      "{0} processi delle attività dell’IA non si sono potuti terminare e sono ancora in esecuzione. Mouse e tastiera "
      "sono tuoi.",
      "AI 任务的 {0} 个进程无法结束，仍在运行。鼠标和键盘交还给你。"}},
    {"stop_body_survivors_one",
     {"{0} Prozess der KI-Aufgaben ließ sich nicht beenden und läuft noch. Maus und Tastatur gehören dir.",
      "{0} process of the AI's tasks could not be ended and is still running. Mouse and keyboard are yours.",
      "{0} proceso de las tareas de la IA no se pudo terminar y sigue en marcha. El ratón y el teclado son tuyos.",
      "{0} processus des tâches de l’IA n’a pas pu être arrêté et tourne encore. La souris et le clavier sont à toi.",
      "{0} processo delle attività dell’IA non si è potuto terminare ed è ancora in esecuzione. Mouse e tastiera sono "
      "tuoi.",
      "AI 任务的 {0} 个进程无法结束，仍在运行。鼠标和键盘交还给你。"}},
    {"stop_ended",
     {"Beendet: {0}.", "Ended: {0}.", "Terminado: {0}.", "Terminé : {0}.", "Terminato: {0}.", "已结束：{0}。"}},
    {"stop_ended_nothing",
     {"Es lief nichts.", "Nothing was running.", "No había nada en marcha.", "Rien ne tournait.",
      "Non era in corso nulla.", "没有正在运行的任务。"}},
    {"stop_part_code",
     {"{0} Code-Sitzungen", "{0} code sessions", "{0} sesiones de código", "{0} sessions de code",
      "{0} sessioni di codice", "{0} 个代码会话"}},
    {"stop_part_code_one",
     {"1 Code-Sitzung", "1 code session", "1 sesión de código", "1 session de code", "1 sessione di codice",
      "1 个代码会话"}},
    {"stop_part_processes",
     {"{0} Sandbox-Prozesse", "{0} sandbox processes", "{0} procesos del sandbox", "{0} processus du bac à sable",
      "{0} processi della sandbox", "{0} 个沙盒进程"}},
    {"stop_part_processes_one",
     {"1 Sandbox-Prozess", "1 sandbox process", "1 proceso del sandbox", "1 processus du bac à sable",
      "1 processo della sandbox", "1 个沙盒进程"}},
    {"stop_part_session",
     {"die Desktop-Sitzung der Sandbox mit allen Programmen darin, auch deinen (eine neue startet)",
      "the sandbox desktop session with every program in it, yours too (a fresh one starts)",
      "la sesión de escritorio del sandbox con todos sus programas, también los tuyos (se inicia una nueva)",
      "la session de bureau du bac à sable avec tous ses programmes, les tiens aussi (une nouvelle démarre)",
      "la sessione desktop della sandbox con tutti i suoi programmi, anche i tuoi (ne parte una nuova)",
      "沙盒桌面会话及其中的所有程序，包括你自己的（新的会话随即启动）"}},
    {"stop_part_task",
     {"die Chat-Aufgabe", "the chat task", "la tarea del chat", "la tâche du chat", "l’attività della chat",
      "聊天任务"}},
    {"stop_sep", {", ", ", ", ", ", ", ", ", ", "、"}},
    {"stop_title", {"VELK gestoppt", "VELK stopped", "VELK detenido", "VELK arrêté", "VELK fermato", "VELK 已停止"}},
    {"stopped_title",
     {"VELK hat gestoppt", "VELK stopped", "VELK se ha detenido", "VELK s’est arrêté", "VELK si è fermato",
      "VELK 已停止"}},
    {"task_cancel_survivors",
     {"Aufgabe abgebrochen, aber {0} ihrer Prozesse ließen sich nicht beenden und laufen noch.",
      "Task cancelled, but {0} of its processes could not be ended and are still running.",
      "Tarea cancelada, pero {0} de sus procesos no se pudieron terminar y siguen en marcha.",
      "Tâche annulée, mais {0} de ses processus n’ont pas pu être arrêtés et tournent encore.",
      "Attività annullata, ma {0} dei suoi processi non si sono potuti terminare e sono ancora in esecuzione.",
      "任务已取消，但其中 {0} 个进程无法结束，仍在运行。"}},
    {"task_cancelled",
     {"Aufgabe abgebrochen.", "Task cancelled.", "Tarea cancelada.", "Tâche annulée.", "Attività annullata.",
      "任务已取消。"}},
    {"tier_free", {"Kostenlos", "Free", "Gratis", "Gratuit", "Gratuito", "免费"}},
    {"tier_local", {"Lokal", "Local", "Local", "Local", "Locale", "本地"}},
    {"tier_paid", {"Bezahlt", "Paid", "De pago", "Payant", "A pagamento", "付费"}},
};

// Tells whether each key is strictly greater than the one before it. Comparing neighbours is
// enough, since the order carries over from pair to pair. It is constexpr so that the
// static_assert below can run it during compilation, which costs nothing when the program runs.
// The order is that of the bytes, where an underscore comes before the lower-case letters:
// "task_cancel_survivors" stands before "task_cancelled", and "stop_title" before "stopped_title".
// A key that is the beginning of another comes first, as "stop_body" does before
// "stop_body_survivors".
constexpr bool sorted() {
  // Starts at the second row because each step looks back by one; a table with a single row passes
  // without a comparison.
  for (std::size_t i = 1; i < std::size(kTexts); ++i) {
    // Written as "not less" so that equal keys fail too. With "retry_in" entered twice, neither is
    // less than the other, the condition holds and the function returns false. A check that let
    // equal keys through would leave the second row unreachable, because the search stops at the
    // first match.
    if (!(kTexts[i - 1].key < kTexts[i].key)) return false;
  }
  return true;
}
// Guards the precondition of std::lower_bound. In an unsorted table the search could walk past a
// key that is there, and the user would then see the bare key instead of the sentence.
static_assert(sorted(), "agent text keys must be sorted and unique");

}  // namespace

// Looks up one row and returns a string of its own, so neither the key nor the values need to
// outlive the call. The values are texts, which means callers format amounts and counts
// beforehand. Since it takes the language as an argument and does not touch the current one, it
// can produce a text in a language other than that of the interface.
std::string ui_text_in(i18n::Lang lang, std::string_view key, std::initializer_list<std::string_view> values) {
  // Finds the first row whose key is not less than the wanted one, which is the match if there is
  // one and otherwise the next larger key. The comparison takes a row on the left and a plain key
  // on the right, the argument order lower_bound uses, so no Entry has to be built for the search.
  auto it = std::lower_bound(std::begin(kTexts), std::end(kTexts), key,
                             [](const Entry& e, std::string_view k) { return e.key < k; });
  // The end has to be tested first, as a key greater than all others, such as "zzz", gives an
  // iterator that must not be read. The second test catches keys that fall between rows:
  // "stop_tile" lands on "stop_title", differs from it and comes back unchanged. The values are
  // dropped in both cases.
  if (it == std::end(kTexts) || it->key != key) return std::string(key);
  // The numbers in the braces count the values from zero, and a translation may use them in any
  // order. "retry_in" with the values "timeout" and "30" gives "timeout – retrying in 30 s" in
  // English, while "cost_question" names {1}, the model, ahead of {0}, the amount. The index is
  // not checked by the array, so a new language needs its column in every row before its
  // enumerator reaches this line.
  return i18n::fill(it->texts[static_cast<std::size_t>(lang)], values);
}

// The usual way in for texts shown to the user. The result is a finished string, so a later change
// of language does not alter texts already produced; a run during which the language is switched
// can therefore leave notes in two languages.
std::string ui_text(std::string_view key, std::initializer_list<std::string_view> values) {
  return ui_text_in(i18n::current_language(), key, values);
}

// True for German alone; Spanish, French, Italian and Chinese interfaces all give false and so get
// the English texts for models. Code that builds a prompt in several parts should ask once and
// keep the answer, as a change of language between two calls would mix the two.
bool prompt_german() { return i18n::current_language() == i18n::Lang::de; }

}  // namespace velk::agent
