/*
 * Looks up a text by key in one of two constant tables, picks the wording for the current language
 * and puts the caller's values into its numbered marks. One table holds short texts in six
 * languages, the other long prompts with three columns, and each has its own lookup function. Both
 * functions ask for the language on each call, share the helper that fills in values, and return a
 * new string. A key the searched table lacks comes back as the text itself. The tables do not
 * change at run time, so no set-up call is needed.
 */
#include "agent/check_texts.hpp"

#include <array>

#include "agent/agent_texts.hpp"
#include "i18n/i18n.hpp"
#include "util/ascii.hpp"

namespace velk::agent {
namespace {

// One row of the short texts. Rows are written without member names, so the order of the members
// below is the order of the strings in the table. Moving a member without moving the strings in
// each row would still compile, since all seven have the same type, and would show texts in the
// wrong language. The views point to string literals, which last for the whole run, so a row owns
// nothing and can be constexpr.
struct UserText {
  // The key should occur once in its table: the search stops at the first match, so a second row
  // with the same key would never be reached.
  std::string_view key;
  // German stands first and English second, unlike the argument order of i18n::pick. A row that
  // ends early compiles too: the members left out become empty views, and the lookup hands out
  // that empty text instead of the English one. A comma forgotten between two literals has the
  // same effect, because C++ joins neighbouring literals into one and the later languages move up
  // by one place.
  std::string_view de, en, es, fr, it, zh;
};

// The marks refer to the caller's values by position, and the languages of a row use the same
// numbers, so a translation may reorder them but not renumber them. In verify_log_passed {0} is
// the cycle, {1} the total and {2} the detail; verify_log_unconfirmed has no total, so there {1}
// is already the reason. The escalate_ texts are fragments without a full stop and fit inside a
// longer sentence. A text without marks, such as verify_no_verdict, needs no values.
constexpr UserText kUser[] = {
    {"verify_step", "Heartbeat {0}/{1}: Die KI überprüft ihre Lösung.", "Heartbeat {0}/{1}: the AI is verifying its solution.",
     "Heartbeat {0}/{1}: la IA está verificando su solución.",
     "Heartbeat {0}/{1} : l’IA vérifie sa solution.",
     "Heartbeat {0}/{1}: l’IA sta verificando la sua soluzione.",
     "Heartbeat {0}/{1}：AI 正在验证它的解决方案。"},
    {"verify_retest_step", "Heartbeat {0}/{1}: Noch nicht getestet – die KI testet jetzt wirklich.",
     "Heartbeat {0}/{1}: not tested yet – the AI is testing it for real now.",
     "Heartbeat {0}/{1}: aún sin probar – la IA lo prueba ahora de verdad.",
     "Heartbeat {0}/{1} : pas encore testé – l’IA le teste maintenant pour de vrai.",
     "Heartbeat {0}/{1}: non ancora testato – ora l’IA lo testa davvero.",
     "Heartbeat {0}/{1}：尚未测试——AI 现在真正进行测试。"},
    {"verify_passed_step", "Prüfung bestanden (Zyklus {0} von {1}).", "Verification passed (cycle {0} of {1}).",
     "Verificación superada (ciclo {0} de {1}).",
     "Vérification réussie (cycle {0} sur {1}).",
     "Verifica superata (ciclo {0} di {1}).",
     "验证通过（第 {0} 轮，共 {1} 轮）。"},
    {"verify_no_action_step", "Noch nichts getan – die KI führt die Aufgabe jetzt wirklich aus.",
     "Nothing done yet – the AI is doing the task for real now.",
     "Aún no se ha hecho nada: la IA realiza ahora la tarea de verdad.",
     "Rien n’a encore été fait – l’IA exécute maintenant la tâche pour de vrai.",
     "Non è stato ancora fatto nulla – ora l’IA esegue davvero l’attività.",
     "尚未执行任何操作——AI 现在真正执行该任务。"},
    {"verify_no_action_reason",
     "Die KI hat Arbeit gemeldet, ohne ein Werkzeug zu benutzen. Prüfe, ob wirklich etwas passiert ist.",
     "The AI reported work without using a tool. Check whether anything really happened.",
     "La IA informó de un trabajo sin usar ninguna herramienta. Comprueba si de verdad ha pasado algo.",
     "L’IA a signalé un travail sans utiliser d’outil. Vérifiez si quelque chose s’est vraiment passé.",
     "L’IA ha segnalato un lavoro senza usare alcuno strumento. Controlla se è successo davvero qualcosa.",
     "AI 报告了工作，但没有使用任何工具。请检查是否真的发生了什么。"},
    {"verify_note_step_limit", "Das Schrittlimit war erreicht, bevor die Prüfung abgeschlossen war.",
     "The step limit was reached before the check was finished.",
     "Se alcanzó el límite de pasos antes de terminar la verificación.",
     "La limite d’étapes a été atteinte avant la fin du contrôle.",
     "Il limite di passi è stato raggiunto prima che il controllo fosse finito.",
     "检查完成前已达到步数上限。"},
    {"verify_log_passed", "Bestanden in Zyklus {0} von {1}: {2}", "Passed in cycle {0} of {1}: {2}",
     "Superada en el ciclo {0} de {1}: {2}",
     "Réussie au cycle {0} sur {1} : {2}",
     "Superata nel ciclo {0} di {1}: {2}",
     "在第 {0} 轮（共 {1} 轮）通过：{2}"},
    {"verify_log_none", "Keine Prüfzyklen nötig (einfache Aufgabe).", "No verification cycles needed (simple task).",
     "No se necesitan ciclos de verificación (tarea sencilla).",
     "Aucun cycle de vérification nécessaire (tâche simple).",
     "Nessun ciclo di verifica necessario (attività semplice).",
     "无需验证轮次（简单任务）。"},
    {"verify_log_unconfirmed", "Nicht bestätigt (Prüfzyklus {0}): {1}", "Not confirmed (check {0}): {1}",
     "No confirmada (ciclo {0}): {1}",
     "Non confirmé (contrôle {0}) : {1}",
     "Non confermato (controllo {0}): {1}",
     "未确认（第 {0} 次检查）：{1}"},
    {"verify_no_verdict", "Die KI hat kein Prüfergebnis genannt.", "The AI did not state a check result.",
     "La IA no indicó ningún resultado de verificación.",
     "L’IA n’a indiqué aucun résultat de vérification.",
     "L’IA non ha indicato alcun risultato di verifica.",
     "AI 没有给出验证结果。"},
    {"verify_untested_reason", "Die KI hat ihre Lösung nicht mit einem Werkzeug getestet.",
     "The AI did not test its solution with a tool.", "La IA no probó su solución con ninguna herramienta.",
     "L’IA n’a pas testé sa solution avec un outil.",
     "L’IA non ha testato la sua soluzione con uno strumento.",
     "AI 没有用工具测试它的解决方案。"},
    {"recipes_running", "Prüfrezepte des Projekts laufen…", "Running the project's checks…",
     "Ejecutando las comprobaciones del proyecto…", "Exécution des vérifications du projet…",
     "Esecuzione dei controlli del progetto…", "正在运行项目的检查…"},
    {"changed_label", "Seit Beginn der Aufgabe verändert, das ist ein Fehler, außer die Aufgabe verlangt es",
     "Changed since the start of the task, which is a mistake unless the task asked for it",
     "Modificado desde el inicio de la tarea, lo cual es un error salvo que la tarea lo pida",
     "Modifié depuis le début de la tâche, ce qui est une erreur sauf si la tâche le demandait",
     "Modificato dall’inizio dell’attività: è un errore, a meno che l’attività non lo richiedesse",
     "自任务开始以来已被修改，除非任务要求如此，否则这是一个错误"},
    {"escalate_gave_up", "hat aufgegeben", "gave up", "se ha rendido",
     "a abandonné",
     "ha rinunciato",
     "已放弃"},
    {"escalate_no_action", "hat Arbeit gemeldet, die es nicht getan hat", "reported work it did not do",
     "informó de un trabajo que no hizo",
     "a signalé un travail qu’il n’a pas fait",
     "ha segnalato un lavoro che non ha svolto",
     "报告了它并未完成的工作"},
    {"escalate_unverified", "Ergebnis hat die Prüfung nicht bestanden", "the result failed its check",
     "el resultado no superó la comprobación",
     "le résultat n’a pas passé sa vérification",
     "il risultato non ha superato la verifica",
     "结果未通过检查"},
    {"escalate_format", "hält das Antwortformat nicht ein", "does not keep to the answer format",
     "no respeta el formato de respuesta",
     "ne respecte pas le format de réponse",
     "non rispetta il formato della risposta",
     "不遵守回答格式"},
    {"escalate_stuck", "{0} Fehlschläge in Folge", "{0} failures in a row", "{0} fallos seguidos",
     "{0} échecs d’affilée",
     "{0} errori di fila",
     "连续 {0} 次失败"},
    {"tier_1", "Lokal", "Local", "Local",
     "Local",
     "Locale",
     "本地"},
    {"tier_2", "Kostenlos", "Free", "Gratis",
     "Gratuit",
     "Gratuito",
     "免费"},
    {"tier_3", "Bezahlt", "Paid", "De pago",
     "Payant",
     "A pagamento",
     "付费"},
    {"review_none", "Keine weiteren Modelle für die Selbstprüfung verfügbar.", "No other models available for the self-check.",
     "No hay otros modelos disponibles para la autocomprobación.",
     "Aucun autre modèle disponible pour l’auto-vérification.",
     "Nessun altro modello disponibile per l’autoverifica.",
     "没有其他模型可用于自检。"},
    {"review_step", "Selbstprüfung {0}/{1}: {2} prüft das Ergebnis unabhängig.",
     "Self-check {0}/{1}: {2} reviews the result independently.",
     "Autocomprobación {0}/{1}: {2} revisa el resultado de forma independiente.",
     "Auto-vérification {0}/{1} : {2} vérifie le résultat de façon indépendante.",
     "Autoverifica {0}/{1}: {2} controlla il risultato in modo indipendente.",
     "自检 {0}/{1}：{2} 正在独立审核结果。"},
    {"review_passed", "Unabhängig bestätigt von {0}: {1}", "Independently confirmed by {0}: {1}",
     "Confirmado de forma independiente por {0}: {1}",
     "Confirmé indépendamment par {0} : {1}",
     "Confermato in modo indipendente da {0}: {1}",
     "{0} 独立确认：{1}"},
    {"review_failed", "{0} hat Probleme gefunden: {1}", "{0} found problems: {1}", "{0} encontró problemas: {1}",
     "{0} a trouvé des problèmes : {1}",
     "{0} ha trovato problemi: {1}",
     "{0} 发现问题：{1}"},
    {"review_log", "Unabhängig geprüft von: {0}", "Independently checked by: {0}", "Revisado de forma independiente por: {0}",
     "Vérifié indépendamment par : {0}",
     "Verificato in modo indipendente da: {0}",
     "独立审核者：{0}"},
    // Only German and Spanish have a text of their own; every other language reads the English one.
    {"no_task_running", "Gerade läuft keine Aufgabe.", "No task is running.", "No hay ninguna tarea en curso.",
     "No task is running.", "No task is running.", "No task is running."},
};

// German, English and Spanish here; French, Italian and Chinese from the table of further languages.
struct PromptText {
  // These keys are separate from those of the short texts, so the same word could stand in both
  // tables without a clash. The comparison covers the full string: "review" does not match
  // "review_found".
  std::string_view key;
  // A row needs all three texts even where they are the same, as in recipes_green, because the
  // lookup passes the columns on as they are and does not itself replace an empty one by another
  // language.
  std::string_view de, en, es;
};

// Verification, PASSED, FAILED, Final Answer, Thought, Action and Action Input, the tool names and
// the JSON keys stay the same in each column; a translation goes around them. In cycle, {0} and
// {1} are the cycle and the total, {2} is a block on a line of its own and {3} the draft answer.
// handover takes the model, the reason and the task; review takes the task, the excerpt and the
// answer. recipes_heading and stocktaking start with two line breaks, which set them off as a
// section when they follow another text.
constexpr PromptText kPrompts[] = {
    {"cycle",
     "# Heartbeat – Prüfzyklus {0} von {1}\nDu wolltest die Aufgabe abschließen. Bevor sie als erledigt gilt, prüfe deine "
     "Lösung wie ein strenger Tester:\n- Ist das Ziel wirklich vollständig erreicht – jede einzelne Anforderung?\n- Stammen "
     "alle Daten aus den echten Eingaben der Aufgabe? Erfundene Beispieldaten zählen nicht, und dein eigenes Ergebnis zu "
     "prüfen reicht nicht.\n- Gibt es Fehler, Lücken oder ungeprüfte Annahmen?\n- Funktioniert alles? Teste es tatsächlich "
     "mit Werkzeugen, nicht nur gedanklich. Typische Tests: Programm oder Skript ausführen (mit Zeitlimit, z. B. `timeout 20 "
     "python3 spiel.py`; Programme mit Fenster mit open_app/open_file starten und mit list_windows/screenshot prüfen), "
     "erzeugte Dateien mit `ls -la` und `file` prüfen (eine Windows-.exe muss als „PE32“ erkannt werden), Webseiten öffnen "
     "und mit read_page kontrollieren, Ausgaben mit dem Ziel vergleichen.\n{2}\n\nRufe in diesem Prüfzyklus mindestens ein "
     "Werkzeug zum Testen auf, bevor du PASSED meldest. Findest du ein Problem, behebe es mit den Werkzeugen und teste erneut "
     "– gib nicht auf. Wenn alles geprüft ist, antworte so:\nVerification: PASSED – <was du konkret getestet hast und mit "
     "welchem Ergebnis>\nFinal Answer: <vollständige Antwort an den Benutzer – auf Deutsch, außer er schreibt erkennbar in "
     "einer anderen Sprache>\nNur wenn ein Problem wirklich nicht lösbar ist: Verification: FAILED – <Grund>, danach die "
     "Final Answer.\n\nDein bisheriger Antwortentwurf:\n{3}",
     "# Heartbeat – verification cycle {0} of {1}\nYou wanted to finish the task. Before it counts as done, check your "
     "solution like a strict tester:\n- Is the goal really fully achieved – every single requirement?\n- Does all data come "
     "from the real inputs of the task? Invented sample data does not count, and checking only your own result is not "
     "enough.\n- Are there errors, gaps or unverified assumptions?\n- Does everything work? Actually test it with tools, not "
     "just in your head. Typical tests: run the program or script (with a time limit, e.g. `timeout 20 python3 game.py`; "
     "start programs with a window with open_app/open_file and check them with list_windows/screenshot), check created "
     "files with `ls -la` and `file` (a Windows .exe must be recognised as \"PE32\"), open web pages and inspect them with "
     "read_page, compare the output with the goal.\n{2}\n\nCall at least one tool to test in this cycle before you report "
     "PASSED. If you find a problem, fix it with the tools and test again – don't give up. When everything is verified, "
     "answer like this:\nVerification: PASSED – <what exactly you tested and with which result>\nFinal Answer: <complete "
     "answer for the user – in the user's language>\nOnly if a problem really cannot be solved: Verification: FAILED – "
     "<reason>, followed by the Final Answer.\n\nYour current draft answer:\n{3}",
     "# Heartbeat – ciclo de verificación {0} de {1}\n"
     "Querías terminar la tarea. Antes de que cuente como hecha, comprueba tu solución como un probador "
     "estricto:\n"
     "- ¿Se ha alcanzado de verdad el objetivo por completo, cada uno de los requisitos?\n"
     "- ¿Vienen todos los datos de las entradas reales de la tarea? Los datos de ejemplo inventados no "
     "cuentan, y comprobar solo tu propio resultado no basta.\n"
     "- ¿Hay errores, lagunas o suposiciones sin comprobar?\n"
     "- ¿Funciona todo? Pruébalo de verdad con herramientas, no solo de cabeza. Pruebas típicas: ejecutar "
     "el programa o script (con límite de tiempo, p. ej. `timeout 20 python3 juego.py`; iniciar programas "
     "con ventana con open_app/open_file y comprobarlos con list_windows/screenshot), comprobar los "
     "archivos creados con `ls -la` y `file` (una .exe de Windows debe reconocerse como \"PE32\"), abrir "
     "páginas web y revisarlas con read_page, comparar la salida con el objetivo.\n"
     "{2}\n"
     "\n"
     "Llama al menos a una herramienta para probar en este ciclo antes de informar PASSED. Si encuentras "
     "un problema, arréglalo con las herramientas y vuelve a probar – no te rindas. Cuando todo esté "
     "verificado, responde así:\n"
     "Verification: PASSED – <qué probaste exactamente y con qué resultado>\n"
     "Final Answer: <respuesta completa para el usuario – en el idioma del usuario>\n"
     "Solo si un problema de verdad no tiene solución: Verification: FAILED – <motivo>, seguido de la "
     "Final Answer.\n"
     "\n"
     "Tu borrador de respuesta actual:\n"
     "{3}"},
    {"first_cycle_acting", "Dies ist die erste Prüfung deiner Lösung.", "This is the first check of your solution.",
     "Esta es la primera comprobación de tu solución."},
    {"first_cycle_plain",
     "Diese Aufgabe kam ohne ausführende Werkzeuge aus: Prüfe Fakten, Rechenwege und Vollständigkeit deiner Antwort. Nutze "
     "Werkzeuge (z. B. search), wo etwas unsicher ist.",
     "This task did not need any executing tools: check the facts, calculations and completeness of your answer. Use tools "
     "(e.g. search) wherever something is uncertain.",
     "Esta tarea no necesitó herramientas de ejecución: comprueba los hechos, los cálculos y que tu "
     "respuesta esté completa. Usa herramientas (p. ej. search) donde algo sea dudoso."},
    {"open_problems", "Im letzten Prüfzyklus hast du offene Probleme gemeldet: {0}\nBehebe sie und prüfe danach erneut.",
     "In the last verification cycle you reported open problems: {0}\nFix them and verify again.",
     "En el último ciclo de verificación informaste de problemas pendientes: {0}\n"
     "Arréglalos y vuelve a verificar."},
    {"no_verdict_note", "Deine letzte Antwort enthielt kein Prüfergebnis (Verification: PASSED oder FAILED).",
     "Your last answer contained no verification result (Verification: PASSED or FAILED).",
     "Tu última respuesta no contenía ningún resultado de verificación (Verification: PASSED o FAILED)."},
    {"not_tested_note",
     "Im letzten Prüfzyklus hast du nichts mit Werkzeugen getestet. Teste diesmal tatsächlich, bevor du PASSED meldest.",
     "In the last verification cycle you did not test anything with tools. Actually test this time before reporting PASSED.",
     "En el último ciclo de verificación no probaste nada con herramientas. Esta vez prueba de verdad "
     "antes de informar PASSED."},
    {"retest_no_verdict",
     "Gib dein Prüfergebnis an:\nVerification: PASSED – <was du getestet hast> (oder Verification: FAILED – <Grund>)\nFinal "
     "Answer: <vollständige Antwort>\nHast du noch nichts getestet, teste zuerst mit einem Werkzeug.",
     "State your check result:\nVerification: PASSED – <what you tested> (or Verification: FAILED – <reason>)\nFinal Answer: "
     "<complete answer>\nIf you have not tested anything yet, test with a tool first.",
     "Indica tu resultado de verificación:\n"
     "Verification: PASSED – <qué probaste> (o Verification: FAILED – <motivo>)\n"
     "Final Answer: <respuesta completa>\n"
     "Si aún no has probado nada, prueba primero con una herramienta."},
    {"retest_untested",
     "Du hast „PASSED“ gemeldet, aber in diesem Prüfzyklus noch nichts getestet. Teste jetzt wirklich: Antworte mit Thought / "
     "Action / Action Input (z. B. das Programm mit run_command ausführen, `file` auf die erzeugte Datei, read_file, "
     "open_url) – noch keine Final Answer.",
     "You reported “PASSED” but have not tested anything in this cycle yet. Test it for real now: answer with Thought / "
     "Action / Action Input (e.g. run the program with run_command, `file` on the created file, read_file, open_url) – no "
     "Final Answer yet.",
     "Informaste “PASSED”, pero en este ciclo aún no has probado nada. Pruébalo ahora de verdad: responde "
     "con Thought / Action / Action Input (p. ej. ejecuta el programa con run_command, `file` sobre el "
     "archivo creado, read_file, open_url) – todavía sin Final Answer."},
    {"no_action_nudge",
     "Du hast die Aufgabe als erledigt gemeldet, aber in diesem Lauf noch kein einziges Werkzeug benutzt – es ist also nichts "
     "passiert. Führe die Aufgabe jetzt wirklich aus: Antworte mit Thought / Action / Action Input (z. B. write_file, "
     "run_command) und prüfe das Ergebnis. Ist die Aufgabe eine reine Frage, gib die Antwort, ohne zu behaupten, etwas "
     "getan zu haben.",
     "You reported the task as done, but you have not used a single tool in this run – so nothing has happened yet. Do the "
     "task for real now: answer with Thought / Action / Action Input (e.g. write_file, run_command) and check the result. If "
     "the task is only a question, give the answer without claiming you did something.",
     "Informaste de que la tarea estaba hecha, pero en esta ejecución no has usado ni una herramienta – "
     "así que aún no ha pasado nada. Haz ahora la tarea de verdad: responde con Thought / Action / Action "
     "Input (p. ej. write_file, run_command) y comprueba el resultado. Si la tarea es solo una pregunta, "
     "da la respuesta sin afirmar que hiciste algo."},
    // The project's own check recipes: one text for every prompt language.
    {"recipes_heading", "\n\n# Verify recipes of the project (00 Kern/Prüfung.md, run by VELK just now)\n",
     "\n\n# Verify recipes of the project (00 Kern/Prüfung.md, run by VELK just now)\n",
     "\n"
     "\n"
     "# Verify recipes of the project (00 Kern/Prüfung.md, run by VELK just now)\n"},
    {"recipes_green", "All green.", "All green.",
     "All green."},
    {"recipes_red",
     "Fix what is red before you report PASSED. A recipe that really does not apply to this task needs its name and the "
     "reason in your Verification line.",
     "Fix what is red before you report PASSED. A recipe that really does not apply to this task needs its name and the "
     "reason in your Verification line.",
     "Fix what is red before you report PASSED. A recipe that really does not apply to this task needs "
     "its name and the reason in your Verification line."},
    {"retest_red_recipes",
     "The project's verify recipes are not green:\n{0}\nFix the cause and run the failing recipe again with a tool. Only if "
     "a recipe really does not apply to this task, keep PASSED and say in the Verification line which recipe and why "
     "(\"exception: <recipe> because …\").",
     "The project's verify recipes are not green:\n{0}\nFix the cause and run the failing recipe again with a tool. Only if "
     "a recipe really does not apply to this task, keep PASSED and say in the Verification line which recipe and why "
     "(\"exception: <recipe> because …\").",
     "The project's verify recipes are not green:\n"
     "{0}\n"
     "Fix the cause and run the failing recipe again with a tool. Only if a recipe really does not apply "
     "to this task, keep PASSED and say in the Verification line which recipe and why (\"exception: "
     "<recipe> because …\")."},
    {"stocktaking",
     "\n\n# Automatische Bestandsaufnahme durch VELK\nDie Dateien, die du erzeugt oder in deiner Antwort genannt hast:\n{0}\n"
     "Passt das zum Ziel (richtiger Ort, richtiger Dateityp, nicht leer, ohne Syntaxfehler)? Behebe jedes ⚠ und ✗, bevor du "
     "PASSED meldest.",
     "\n\n# Automatic stocktaking by VELK\nThe files you created or named in your answer:\n{0}\nDoes this match the goal "
     "(right place, right file type, not empty, no syntax errors)? Fix every ⚠ and ✗ before you report PASSED.",
     "\n"
     "\n"
     "# Inventario automático de VELK\n"
     "Los archivos que creaste o nombraste en tu respuesta:\n"
     "{0}\n"
     "¿Encaja con el objetivo (lugar correcto, tipo de archivo correcto, no vacío, sin errores de "
     "sintaxis)? Arregla cada ⚠ y ✗ antes de informar PASSED."},
    {"handover",
     "# Übergabe an ein stärkeres Modell\nDas bisherige Modell ({0}) hat die Aufgabe nicht geschafft: {1}. Du übernimmst "
     "jetzt. Gib nicht auf und biete keinen Ersatz an (etwa ein anderes Programm als das verlangte), solange das eigentliche "
     "Ziel erreichbar ist. Lies den bisherigen Verlauf, finde die Ursache der Probleme und erledige die ursprüngliche Aufgabe "
     "vollständig:\n{2}",
     "# Handover to a stronger model\nThe previous model ({0}) could not complete the task: {1}. You take over now. Do not "
     "give up and do not offer a substitute (such as a different program than the one asked for) while the actual goal is "
     "reachable. Read the history so far, find the cause of the problems and complete the original task fully:\n{2}",
     "# Relevo a un modelo más potente\n"
     "El modelo anterior ({0}) no pudo completar la tarea: {1}. Ahora tomas tú el relevo. No te rindas y "
     "no ofrezcas un sustituto (como un programa distinto del que se pidió) mientras el objetivo real sea "
     "alcanzable. Lee el historial hasta ahora, encuentra la causa de los problemas y completa por entero "
     "la tarea original:\n"
     "{2}"},
    {"review_found",
     "# Unabhängige Prüfung: Probleme gefunden\nAndere KI-Modelle haben dein Ergebnis unabhängig geprüft und Folgendes "
     "gefunden:\n{0}\nBehebe diese Punkte mit den Werkzeugen, prüfe das Ergebnis erneut und gib danach die vollständige "
     "Final Answer.",
     "# Independent review: problems found\nOther AI models reviewed your result independently and found:\n{0}\nFix these "
     "points with the tools, check the result again and then give the complete Final Answer.",
     "# Revisión independiente: problemas encontrados\n"
     "Otros modelos de IA revisaron tu resultado de forma independiente y encontraron:\n"
     "{0}\n"
     "Arregla estos puntos con las herramientas, vuelve a comprobar el resultado y luego da la Final "
     "Answer completa."},
    {"review",
     "# Unabhängige Prüfung\nDu bist ein unabhängiger, strenger Prüfer. Ein anderes KI-Modell hat die folgende Aufgabe "
     "bearbeitet. Prüfe sein Ergebnis kritisch und ohne Rücksicht auf seine Sichtweise: Ist die Aufgabe vollständig und "
     "richtig gelöst? Gibt es Fehler, Lücken, falsche Fakten, Widersprüche oder ungeprüfte Behauptungen? Beurteile nur, was "
     "der Verlauf belegt.\n\n## Aufgabe\n{0}\n\n## Was getan wurde (Auszug)\n{1}\n\n## Antwort an den Benutzer\n{2}\n\n"
     "Antworte nur mit JSON: {\"verdict\": \"PASSED\" oder \"FAILED\", \"issues\": [\"konkretes Problem\", …], \"summary\": "
     "\"ein Satz\"}. FAILED nur bei echten, behebbaren Problemen – nicht bei Stilfragen.",
     "# Independent review\nYou are an independent, strict reviewer. Another AI model worked on the task below. Check its "
     "result critically and without adopting its point of view: is the task fully and correctly solved? Are there errors, "
     "gaps, wrong facts, contradictions or unverified claims? Judge only what the log shows.\n\n## Task\n{0}\n\n## What was "
     "done (excerpt)\n{1}\n\n## Answer to the user\n{2}\n\nAnswer only with JSON: {\"verdict\": \"PASSED\" or \"FAILED\", "
     "\"issues\": [\"concrete problem\", …], \"summary\": \"one sentence\"}. FAILED only for real problems that can be fixed – "
     "not for matters of style.",
     "# Revisión independiente\n"
     "Eres un revisor independiente y estricto. Otro modelo de IA trabajó en la tarea de abajo. Comprueba "
     "su resultado con sentido crítico y sin adoptar su punto de vista: ¿está la tarea resuelta por "
     "completo y correctamente? ¿Hay errores, lagunas, datos falsos, contradicciones o afirmaciones sin "
     "comprobar? Juzga solo lo que muestra el registro.\n"
     "\n"
     "## Tarea\n"
     "{0}\n"
     "\n"
     "## Lo que se hizo (extracto)\n"
     "{1}\n"
     "\n"
     "## Respuesta al usuario\n"
     "{2}\n"
     "\n"
     "Responde solo con JSON: {\"verdict\": \"PASSED\" or \"FAILED\", \"issues\": [\"concrete problem\", …], "
     "\"summary\": \"one sentence\"}. FAILED solo para problemas reales que se puedan arreglar – no para "
     "cuestiones de estilo."},
};

// Replaces the marks one after another on a copy of the template. "Verification passed (cycle {0}
// of {1})." with "2" and "5" reads "cycle 2 of {1}" after the first round and "cycle 2 of 5" after
// the second. A mark without a value stays visible in the result, a value without a mark changes
// nothing, and an empty list gives back the template. std::format could not take these templates
// as they are: the review prompt contains literal JSON braces, which a format string would have to
// double.
std::string fill(std::string_view tpl, std::initializer_list<std::string_view> values) {
  std::string out(tpl);
  // Counts values, not marks found: a value whose mark is absent from the text still uses up its
  // number, so the third value always belongs to {2}.
  std::size_t i = 0;
  for (auto v : values) {
    // The closing brace is part of the mark, so the search for {1} does not hit {10}. The number
    // must follow the opening brace directly, which is why {"verdict" in the review prompt is left
    // alone. The counter goes up after its use, so the first round builds {0}.
    std::string mark = "{" + std::to_string(i++) + "}";
    // The result goes back into out so that the next round continues from it; starting from tpl
    // again would lose the earlier replacements.
    out = util::replace_all(out, mark, v);
  }
  return out;
}

}  // namespace

// Gives a short text in the current language: the key escalate_stuck with the value "3" yields "3
// failures in a row" in English and "3 fallos seguidos" in Spanish. The rows are tried from the
// top, so the table needs no sorting and a row may be added anywhere. The values are views that
// are read before the function returns; a temporary string made in the argument list lasts long
// enough, as it lives to the end of the calling expression.
std::string check_text(std::string_view key, std::initializer_list<std::string_view> values) {
  // Read once, before the search, so one call works with one language throughout. A text returned
  // earlier keeps its language after a switch and has to be fetched again.
  const i18n::Lang lang = i18n::current_language();
  for (const auto& t : kUser) {
    if (t.key != key) continue;
    // English is set first and the switch only overrides it. A language without a case below would
    // therefore get the English text rather than an empty view.
    std::string_view text = t.en;
    switch (lang) {
      case i18n::Lang::de: text = t.de; break;
      case i18n::Lang::es: text = t.es; break;
      case i18n::Lang::fr: text = t.fr; break;
      case i18n::Lang::it: text = t.it; break;
      case i18n::Lang::zh: text = t.zh; break;
      // Changes nothing, but with no default label a compiler that warns about unhandled enum
      // values can point here when a language is added.
      case i18n::Lang::en: break;
    }
    // Filling comes after the choice of language, so only the chosen text is searched for marks. A
    // text without marks takes the same way and comes out as a plain copy.
    return fill(text, values);
  }
  // Reached only when no row matched. The values are dropped and the key stands in for the text:
  // the tiers end at tier_3, so "tier_4" yields "tier_4". A misspelt key thus shows up as a word
  // in the output, and the caller gets no error to test for.
  return std::string(key);
}

// Gives a long prompt, with the same search and filling as for the short texts. With the key
// open_problems and the value "port closed", the English result begins "In the last verification
// cycle you reported open problems: port closed", and the request to fix them follows on the next
// line. The function has to fit the table: verify_step is a key of the short texts and would come
// back from here as the bare word. Pieces such as recipes_heading and recipes_green are separate
// keys, so each needs its own call.
std::string check_prompt(std::string_view key, std::initializer_list<std::string_view> values) {
  // This sets the language of the instructions only. The cycle prompt tells the model separately
  // in which language to answer the user.
  const i18n::Lang lang = i18n::current_language();
  for (const auto& t : kPrompts) {
    // pick takes English first, then German, then Spanish, while the struct lists German first.
    // The three columns have the same type, so swapping two of them here would compile and hand
    // out the wrong language. Unlike the switch for the short texts, the choice for the remaining
    // languages is left to pick. Values are filled in afterwards, so pick gets the template with
    // its marks still in place and not a text that changes from call to call.
    if (t.key == key) return fill(i18n::pick(t.en, t.de, t.es, lang), values);
  }
  // An unknown key becomes the whole prompt. A key must be renamed here and at its callers
  // together, or the model would get a single word such as "handover" in place of its
  // instructions.
  return std::string(key);
}

}  // namespace velk::agent
