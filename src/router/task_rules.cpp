/*
 * Sorts a prompt by keyword rules alone, into a class, a task kind and an estimate of how
 * demanding it is. rules() compiles the patterns once, and class_of, kind_of and rule_estimate ask
 * them in a fixed order in which the first fitting answer wins. A Probe carries the results for
 * one prompt through these steps so that they share the work. Length is measured by
 * weighted_length, and a long text with a short instruction is judged by that instruction through
 * read_only_instruction.
 */
#include "router/task_rules.hpp"

#include "helpers/regex.hpp"
#include "helpers/unicode.hpp"
#include "llm_client/texts.hpp"
#include "util/log.hpp"

#include <array>
#include <cstdlib>
#include <optional>
#include <vector>

namespace velk::router {

namespace {

// Runs for each pattern when rules() is first called, so a broken pattern ends the process at the
// first prompt that is judged.
helpers::Regex build(const std::string& pattern) {
  auto r = helpers::Regex::compile(pattern);
  if (!r) {
    // A fixed pattern that does not compile is a programming error.
    util::logf("ROUTER", "Regel nicht übersetzbar: {}", r.error());
    std::abort();
  }
  return *r;
}

// A Latin keyword must start the text or follow something other than a letter, digit or
// underscore, so "decode" does not count as "code". Its end stays open unless the pattern has a
// \b, which lets "programm" match longer words. Chinese keywords may stand anywhere, as that text
// has no spaces between words.
helpers::Regex keyword_rule(std::string_view latin, std::string_view chinese) {
  return build("(?i)(?:^|[^\\p{L}\\p{N}_])(?:" + std::string(latin) + ")|" + std::string(chinese));
}

// rules() fills these members by position, and they share one type, so the compiler does not
// notice a swap. A new member needs its pattern at the same place in the list there.
struct Rules {
  helpers::Regex code, code_file, desktop, reasoning, creative, research, build, architecture, quick, steps;
  helpers::Regex translate, summarize, debug, math, data, document, media, image, write, project_target;
  helpers::Regex list_item, length_request;
};

// The static object is initialised once, even with several threads, and its members keep their
// addresses, which Probe relies on to recognise a rule.
const Rules& rules() {
  static const Rules r{
      keyword_rule(
          R"RX(code\b|coden|programm|skript|script|funktion|function|función|bug|debug|refactor|python|javascript|typescript|rust\b|java\b|c\+\+|golang|php|html|css|sql|api\b|compil|kompil|git\b|repo|unit.?test|klasse\b|class\b|clase\b|endpoint|backend|frontend|regex|stacktrace|exception|traceback|programa|depura|website|webseite|homepage|landing.?page|página web|sitio web|fonction|funzion|débog|debog|bogue|site web|sito web|pagina web|page web|programma\b)RX",
          "代码|编程|程序|脚本|函数|调试|网站|网页|接口|报错"),
      build(R"RX((?i)\b[\w\-/]+\.(rs|py|js|ts|tsx|jsx|java|cpp|c|h|go|php|rb|cs|kt|swift|sql|sh|html|css|toml|yaml|yml)\b|```)RX"),
      keyword_rule(
          R"RX(öffne|oeffne|fenster|desktop|klick|screenshot|bildschirm|bild an|foto an|image\b|window|click|open\b|abre|ventana|pantalla|haz clic|captura|ouvre|ouvrir|fenêtre|écran|clique|capture d|apri\b|aprire|finestra|schermo|clicca|schermata)RX",
          "打开|窗口|桌面|点击|截图|屏幕"),
      keyword_rule(
          R"RX(analys|análisis|beweis|prove\b|proof|demuestra|berechn|calcula|mathe|math|strateg|estrategia|plane\b|plan\b|planifica|vergleich|compare|compara|warum|why\b|por qué|abwäg|trade.?off|bewerte|evaluate|evalúa|analiz|analizz|preuve|démontre|dimostra|calcul|calcol|stratég|pourquoi|perché|perche\b|confront|évalue|valuta\b|pianifica|planifie)RX",
          "分析|证明|计算|数学|策略|计划|比较|为什么|评估"),
      keyword_rule(
          R"RX(geschichte|gedicht|story|poem|poema|cuento|slogan|marketing|blog|werbe|kreativ|creative|creativ|brief\b|letter\b|carta\b|liedtext|lyrics|rede\b|speech|discurso|histoire|poème|poesia|storia|racconto|lettre\b|lettera|discours|discorso|créati|canzone|chanson)RX",
          "故事|诗|口号|营销|博客|创意|演讲|歌词"),
      keyword_rule(
          R"RX(recherch|research|investiga|suche im (internet|netz|web)|search the web|busca en internet|finde heraus|find out|averigua|aktuell|latest|news\b|nachrichten|noticias|preis(e|vergleich)|price|precio|web-?recherche|ricerca|cherche sur|cerca su|cerca in rete|actualité|notizie|prix\b|prezz|dernières|ultime|trouve\b|scopri)RX",
          "搜索|查一下|查找|调研|最新|新闻|价格"),
      keyword_rule(
          R"RX(bau(e|t)? (mir )?(eine?n? )?(website|webseite|app|programm|spiel|tool)|build (me )?(an? )?(website|app|program|game|tool)|crea(r|me)? (una? )?(web|app|aplicación|programa|juego)|installier|install\b|instala|einricht|set ?up|configur|deploy|veröffentlich|crée(-moi)? (une? )?(site|app|application|programme|jeu|outil)|crea(mi)? (una? )?(sito|app|applicazione|programma|gioco|strumento)|installe|installa\b|déploie|pubblica)RX",
          "做一个|做个|建一个|创建|开发一个|安装|配置|部署"),
      keyword_rule(
          R"RX(architektur|architecture|arquitectura|multi.?file|mehrere dateien|several files|varios archivos|refactoring|refaktor|migrier|migrat|migra\b|from scratch|von grund auf|desde cero|ganze (app|anwendung|codebase)|whole (app|codebase)|system.?design|sicherheitsaudit|security audit|auditoría|deep (dive|reasoning)|tiefgehend|formal(er|e)? beweis|formal proof|optimier\w* (die )?performance|optimize (the )?performance|architettura|plusieurs fichiers|più file|migrer|migrazion|depuis zéro|da zero|audit de sécurité|audit di sicurezza|toute l.application|intera (app|applicazione))RX",
          "架构|多个文件|重构|迁移|从零|整个应用|整个代码库|系统设计|安全审计|性能优化"),
      keyword_rule(
          R"RX(json|yaml|csv|format(iere|ier|ea)?|übersetz|translate|traduc|zusammenfass|summari[sz]e|resum|korrigier|correct\b|corrige|rechtschreib|spelling|ortograf|prüfe dieses|check this|revisa este|umrechn|convert\b|convierte|definition|definier|define\b|was ist|what is|qué es|wie spät|what time|qué hora|tradui|résum|riassum|correggi|orthograph|convertis|converti\b|défini|definisc|qu.est-ce que|cos.è|che cos|quelle heure|che ore)RX",
          "翻译|总结|概括|纠正|拼写|转换|定义|是什么|几点"),
      keyword_rule(
          R"RX(und dann|danach|anschließend|außerdem|and then|afterwards|after that|y luego|después|además|et puis|ensuite|en plus|e poi|dopo\b|inoltre)RX",
          "然后|接着|之后|另外|此外"),
      keyword_rule(R"RX(übersetz|translat|traduc|tradui|tradu)RX", "翻译|译成"),
      keyword_rule(
          R"RX(zusammenfass|fasse\b|fass .*zusammen|summar|sum up|tl;?dr|resum|résum|riassum|sintetizz|kurzfassung|das wichtigste aus)RX",
          "总结|概括|摘要"),
      keyword_rule(
          R"RX(bug|debug|fehler(meldung|suche)?|error|exception|stacktrace|traceback|crash|absturz|stürzt|geht nicht|funktioniert nicht|doesn.t work|not working|depura|no funciona|erreur|ne marche pas|débog|errore|non funziona|corrige|correggi|fix\b|behebe|repari)RX",
          "报错|错误|调试|崩溃|不工作|修复"),
      keyword_rule(
          R"RX(beweis|prove\b|proof|demuestra|démontre|dimostra|berechn|calcula|calcul|calcol|mathe|math|gleichung|equation|ecuaci|équation|equazion|integral|ableitung|derivat|wahrscheinlich|probabilit|logik|logic|lógica|logique|logica)RX",
          "证明|计算|数学|方程|积分|导数|概率|逻辑"),
      keyword_rule(
          R"RX(csv|excel|xlsx|tabelle aus|spreadsheet|hoja de cálculo|tableur|foglio di calcolo|diagramm|chart|gráfico|graphique|grafico|auswert|analysiere die (daten|zahlen|umsätze)|analy[sz]e (the|this) data|datos|données|dati\b|pivot|statistik aus)RX",
          "表格|数据|图表|统计"),
      keyword_rule(
          R"RX(word-?dokument|docx|pdf|powerpoint|pptx|präsentation|presentation|presentación|présentation|presentazione|folien|slides|diapositiva|lebenslauf|resume\b|cv\b|curriculum|bewerbung|rechnung|invoice|factura|facture|fattura|vertrag|contract|contrato|contrat|contratto|formular|form\b|dokument|document|documento)RX",
          "文档|演示|幻灯片|简历|发票|合同"),
      keyword_rule(
          R"RX(video|audio|musik|music|música|musique|musica|schneid|cut the|podcast|zorvo|bildbearbeit|photo edit|edita la foto|retouche|ritocc|foto bearbeit|ton\b|sound|sonido|suono|son\b)RX",
          "视频|音频|音乐|剪辑|修图"),
      keyword_rule(
          R"RX((erstell|generier|mal|zeichne|create|generate|draw|paint|make|genera|crea|dibuja|dessine|génère|disegna)\w* (mir |me |moi |mi )?(ein(e|en)? |an? |una? |un(e)? |uno |un')?(bild|image|picture|logo|illustration|foto|photo|imagen|immagine|dessin|disegno|icon|symbol)|text.?to.?image|ki-?bild|ai image)RX",
          "生成.{0,8}(图片|图像|标志)|画.{0,6}图"),
      keyword_rule(
          R"RX(schreib|write|escrib|écri|scriv|verfass|formulier|draft|redact|rédige|redigi|mail|e-?mail|correo|courriel|brief\b|letter\b|carta\b|lettre\b|lettera|text für|post für|caption)RX",
          "写|撰写|邮件|信"),
      keyword_rule(
          R"RX((site|sito|app|application|applicazione|aplicación|programme|programma|programa|jeu|gioco|juego|spiel|game|tool|outil|strumento|herramienta|webseite|website|homepage)\b)RX",
          "网站|应用|程序|游戏"),
      build(R"RX((?m)^\s*(?:\d+[.)]|[-*•])\s+\S)RX"),
      build(
          R"RX((?i)\b(?:[5-9]\d{2}|\d{1,3}[.,]?\d{3})\s*(?:wörter|worte|words|palabras|mots|parole|zeichen|characters|字)|\b\d+\s*(?:seiten|pages|páginas|pagine)\b|ausführlich|umfassend|detailliert|in depth|in-depth|comprehensive|detailed|exhaustiv|detallad|détaillé|approfondi|dettagliat|详细|深入)RX"),
  };
  return r;
}

// A search that fails counts as no match.
std::size_t count_matches(const helpers::Regex& r, std::string_view text) {
  auto all = r.find_all(text);
  return all ? all->size() : 0;
}

// Counts without overlap. The part must not be empty, because the search moves on by its length.
std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Covers kana and Hangul syllables as well as Chinese characters.
bool is_cjk(char32_t c) {
  return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x20000 && c <= 0x2FA1F);
}

// An unknown name gives an empty reason and no error, so the names passed by rule_estimate have to
// match the rows.
std::string rule_text(std::string_view name) {
  struct Row {
    std::string_view name, en, de, es;
  };
  static constexpr Row kRows[] = {
      {"read", "Rules: a text that only has to be read → a model with a long context, no expensive one",
       "Regeln: Text nur lesen (zusammenfassen, übersetzen) → Modell mit langem Kontext, kein teures",
       "Reglas: un texto que solo hay que leer → modelo con contexto largo, no uno caro"},
      {"architecture", "Rules: architecture, refactoring or deep analysis → strongest model",
       "Regeln: Architektur, Refactoring oder tiefe Analyse → stärkstes Modell",
       "Reglas: arquitectura, refactorización o análisis profundo → modelo más potente"},
      {"extensive", "Rules: very extensive task → strongest model", "Regeln: sehr umfangreiche Aufgabe → stärkstes Modell",
       "Reglas: tarea muy extensa → modelo más potente"},
      {"small", "Rules: small, self-contained job → the fastest fitting model",
       "Regeln: kleine, abgeschlossene Aufgabe → schnellstes passendes Modell",
       "Reglas: tarea pequeña y cerrada → el modelo adecuado más rápido"},
      {"normal", "Rules: normal task → good free model", "Regeln: normale Aufgabe → gutes kostenloses Modell",
       "Reglas: tarea normal → buen modelo gratuito"},
      {"steps", "Rules: several steps → cloud model", "Regeln: mehrere Schritte → Cloud-Modell",
       "Reglas: varios pasos → modelo en la nube"},
      {"programming", "Rules: programming → coding model", "Regeln: Programmieren → Coding-Modell",
       "Reglas: programación → modelo de código"},
      {"desktop", "Rules: work on the desktop → a model that sees the screen",
       "Regeln: Arbeit am Desktop → Modell, das den Bildschirm sieht",
       "Reglas: trabajo en el escritorio → modelo que ve la pantalla"},
      {"web", "Rules: research on the web → cloud model", "Regeln: Recherche im Web → Cloud-Modell",
       "Reglas: búsqueda en la web → modelo en la nube"},
  };
  for (const auto& r : kRows)
    if (r.name == name) return llm_client::three_language_text(std::string(r.en), std::string(r.de), std::string(r.es));
  return {};
}

// Splits at the separator, trims the parts and drops blank ones. The parts are views into the
// prompt and must not outlive it.
std::vector<std::string_view> parts_of(std::string_view prompt, std::string_view sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // A start equal to the size is allowed: it arises when the prompt ends with the separator, and
  // yields an empty part that is dropped.
  while (start <= prompt.size()) {
    std::size_t at = prompt.find(sep, start);
    std::string_view part = helpers::trim(prompt.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (!part.empty()) out.push_back(part);
    if (at == std::string_view::npos) break;
    start = at + sep.size();
  }
  return out;
}

bool read_only_words(std::string_view part) {
  std::string l = helpers::to_lower(part);
  // "verfasse" asks for new text but contains "fasse" from the list below, so it has to be ruled
  // out first.
  if (l.find("verfass") != std::string::npos) return false;
  static constexpr std::string_view kWords[] = {
      "zusammenfass", "fasse",  "übersetz", "uebersetz", "korrekturles", "rechtschreib", "kürze", "kuerze",
      "tl;dr",        "tldr",   "summar",   "summaris",  "translat",     "proofread",    "shorten", "resum",
      "traduc",       "traduz", "corrige la ortograf", "résum", "tradui", "relis", "riassum", "tradu", "sintetizz",
      "总结",          "概括",    "翻译",       "摘要",        "校对"};
  for (auto w : kWords)
    if (l.find(w) != std::string::npos) return true;
  return false;
}

}  // namespace

// Counts characters, not bytes, and a CJK character as three, so such text reaches the length
// limits with a third of the characters. "翻译 ok" weighs 3 + 3 + 1 + 1 + 1 = 9.
std::size_t weighted_length(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    char32_t c = helpers::decode_char(text, i, len);
    n += is_cjk(c) ? 3 : 1;
    // The loop ends only if decode_char reports a length of at least one, for malformed bytes too.
    i += len;
  }
  return n;
}

namespace {

// One prompt under the rules: each rule, the class, the weighted length and the instruction part
// are worked out at most once, however often the class, the kind and the estimate ask.
class Probe {
 public:
  explicit Probe(std::string_view text) : text_(text) {}
  std::string_view text() const { return text_; }

  // Looks a result up by the rule's address, so the rule must live as long as the probe, as the
  // members of rules() do.
  bool has(const helpers::Regex& rule) {
    for (std::size_t i = 0; i < used_; ++i)
      if (seen_[i].first == &rule) return seen_[i].second;
    bool hit = rule.search(text_);
    // The 24 slots hold the 22 rules with room to spare. With more rules than slots the results
    // would stay right, but those left over would be searched again each time.
    if (used_ < seen_.size()) seen_[used_++] = {&rule, hit};
    return hit;
  }
  std::size_t weighted() {
    if (!weighted_) weighted_ = weighted_length(text_);
    return *weighted_;
  }
  const std::optional<std::string_view>& instruction() {
    // A flag of its own is needed because nullopt is a valid result, meaning that the prompt has
    // no such instruction.
    if (!instruction_done_) {
      instruction_ = read_only_instruction(text_);
      instruction_done_ = true;
    }
    return instruction_;
  }
  const std::string& cls();

 private:
  // A view: the prompt has to outlive the probe.
  std::string_view text_;
  std::array<std::pair<const helpers::Regex*, bool>, 24> seen_{};
  std::size_t used_ = 0;
  std::optional<std::size_t> weighted_;
  bool instruction_done_ = false;
  std::optional<std::string_view> instruction_;
  std::optional<std::string> cls_;
};

// The probe just saves repeated searches; with a null probe the same tests run directly on the
// text. The order sets the priority, so a prompt with both code and creative words is "code".
std::string class_of(std::string_view text, Probe* probe) {
  const Rules& r = rules();
  auto has = [&](const helpers::Regex& rule) { return probe ? probe->has(rule) : rule.search(text); };
  if (has(r.code) || has(r.code_file)) return "code";
  if (has(r.desktop)) {
    std::string l = helpers::to_lower(text);
    // The desktop rule also matches the "open" in "open source". Without that phrase the match
    // stands as it is.
    if (l.find("open source") == std::string::npos && l.find("open-source") == std::string::npos) return "vision";
    // Takes the phrase out and tests what is left. "open source window manager" is still "vision"
    // because of "window", while "compare open source licences" goes on and becomes "reasoning".
    for (std::string_view w : {"open source", "open-source"})
      for (std::size_t at = l.find(w); at != std::string::npos; at = l.find(w, at + 1)) l.replace(at, w.size(), " ");
    // Searched directly, since the probe would return its stored result for the unchanged prompt.
    if (r.desktop.search(l)) return "vision";
  }
  if (has(r.reasoning)) return "reasoning";
  if (has(r.creative)) return "creative";
  // With no keyword to go by, length decides: "hallo" weighs 5 and is "quick", and from 60 on it
  // is "general".
  return (probe ? probe->weighted() : weighted_length(text)) >= 60 ? "general" : "quick";
}

// class_of calls has() and weighted() on the probe but not cls(), so this does not recurse.
const std::string& Probe::cls() {
  if (!cls_) cls_ = class_of(text_, this);
  return *cls_;
}

// Names the task by the first test that fits, so moving a test changes the result for prompts that
// match several rules.
std::string kind_of(Probe& p) {
  const Rules& r = rules();
  std::string_view prompt = p.text();
  std::size_t n = p.weighted();
  // In a long prompt the material itself could match nearly any rule, so just the instruction is
  // asked. One that neither translates nor summarises, such as a request to proofread, counts as
  // "writing".
  if (n > 400) {
    if (const auto& instruction = p.instruction()) {
      if (r.translate.search(*instruction)) return "translate";
      if (r.summarize.search(*instruction)) return "summarize";
      return "writing";
    }
  }
  const std::string& cls = p.cls();
  // Comes before the class is used, so a request for a picture keeps this kind even if it also has
  // code words.
  if (p.has(r.image)) return "image_gen";
  if (cls == "code") {
    // Within code the order matters too: a request to fix a bug in a large project is
    // "code_debug", because the debug test comes before the build and length tests.
    if (p.has(r.architecture)) return "architecture";
    if (p.has(r.debug)) return "code_debug";
    if (p.has(r.build)) return "code_project";
    if (n > 800) return "code_project";
    if (p.has(r.steps)) return "code_project";
    return "code_small";
  }
  // Catches projects without a code word: "build me a game" has the class "quick", yet its kind is
  // "code_project".
  if (p.has(r.build) && p.has(r.project_target)) return p.has(r.architecture) ? "architecture" : "code_project";
  if (p.has(r.architecture)) return "architecture";
  if (p.has(r.translate)) return "translate";
  if (p.has(r.summarize)) return "summarize";
  bool data = p.has(r.data);
  // Data wins over the desktop: "open the excel file" has the class "vision" but is a "data" task.
  if (cls == "vision" && !data) return "desktop";
  if (data) return "data";
  bool research = p.has(r.research);
  // A prompt that also asks for research is not a document task and goes on to the tests below.
  if (p.has(r.document) && !research) return "document";
  if (p.has(r.math)) return "math";
  if (research || prompt.find("http://") != std::string_view::npos || prompt.find("https://") != std::string_view::npos)
    return "research";
  if (p.has(r.media)) return "media";
  if (cls == "creative") return "writing";
  if (p.has(r.write)) return "writing";
  return "chat";
}

}  // namespace

// Without a probe, for callers that need the class alone.
std::string prompt_class(std::string_view text) { return class_of(text, nullptr); }

// Finds the short request that stands before or after a long text which only has to be read. The
// result is a view into the prompt, and nullopt means that the prompt is to be judged as a whole.
std::optional<std::string_view> read_only_instruction(std::string_view prompt) {
  auto parts = parts_of(prompt, "\n\n");
  // Single line breaks serve as borders only when blank lines do not give two parts.
  if (parts.size() < 2) parts = parts_of(prompt, "\n");
  if (parts.size() < 2) return std::nullopt;
  const Rules& r = rules();
  std::size_t whole = weighted_length(prompt);
  // The first and last parts are tried in this order; a request in the middle of the text is not
  // found.
  for (std::string_view part : {parts.front(), parts.back()}) {
    if (helpers::char_count(part) > 240) continue;
    // The whole prompt must weigh at least three times as much as the part. "Summarise this"
    // weighs 14, so the prompt has to reach 42.
    if (whole < 3 * weighted_length(part)) continue;
    if (!read_only_words(part)) continue;
    // A request that also asks for building, code, research or further steps is more than reading:
    // "translate this and then install it" is turned down. The rules see just this part, so words
    // in the material do not matter.
    if (r.build.search(part) || r.code.search(part) || r.research.search(part) || r.architecture.search(part) ||
        r.steps.search(part))
      continue;
    return part;
  }
  return std::nullopt;
}

std::string task_kind(std::string_view prompt) {
  Probe p(prompt);
  return kind_of(p);
}

// From 500 words on a number counts as long, so "800 words" matches and "300 words" does not; for
// pages any number does.
bool wants_long_answer(std::string_view prompt) { return rules().length_request.search(prompt); }

// Gives the reason, the class, a level from 1 (small job) to 3 (strongest model) and a grade of
// the work from 1 to 10. For "hallo" the weight is 5, the class "quick" and the kind "chat", which
// ends in level 1, grade 1.
RuleEstimate rule_estimate(std::string_view prompt) {
  const Rules& r = rules();
  Probe p(prompt);
  std::size_t n = p.weighted();
  const std::string cls = p.cls();
  // Has to come before the architecture and length tests, which would otherwise send a long text
  // that is only to be read to level 3.
  if (n > 400) {
    if (const auto& instruction = p.instruction()) {
      std::string c = prompt_class(*instruction);
      // The instruction alone is often short enough for "quick", but the text that comes with it
      // is long.
      if (c == "quick") c = "general";
      return {rule_text("read"), c, 2, static_cast<std::uint8_t>(n > 12'000 ? 5 : 4)};
    }
  }
  if (p.has(r.architecture))
    return {rule_text("architecture"), cls, 3, static_cast<std::uint8_t>(n > 4000 ? 10 : 9)};
  // Code counts as extensive earlier than other text: at a weight of 1,600 a code prompt gets
  // level 3 with grade 8, while another prompt goes on to the tests below.
  if (n > 2500 || (cls == "code" && n > 1500))
    return {rule_text("extensive"), cls, 3, static_cast<std::uint8_t>(n > 4000 ? 9 : 8)};
  // Numbered or bulleted lines and words such as "and then" add up. The probe is asked first so
  // that the second count is skipped when there is nothing to find.
  std::size_t steps = count_matches(r.list_item, prompt) + (p.has(r.steps) ? count_matches(r.steps, prompt) : 0);
  std::size_t urls = count_of(prompt, "http://") + count_of(prompt, "https://");
  std::string kind = kind_of(p);
  bool build = p.has(r.build);
  bool research = p.has(r.research);
  bool normal;
  // These kinds are not small jobs, however short the prompt: "create a logo" gets level 2.
  if (kind == "data" || kind == "media" || kind == "image_gen" || kind == "desktop" || kind == "document") {
    normal = true;
  } else if (build || research || cls == "vision" || cls == "code" || steps >= 2 || urls > 0) {
    normal = true;
  } else if (n > 400 || p.has(r.length_request)) {
    // A short prompt can ask for a long answer, as in "Write 800 words about the history of Rome".
    normal = true;
  } else if (cls == "quick" || p.has(r.quick) || kind == "translate" || kind == "summarize" || kind == "writing") {
    normal = false;
  } else {
    // What is left has no sign of a small job, such as a proof, and gets level 2.
    normal = true;
  }
  if (!normal) {
    // The weight is at most 400 here, so the grade runs from 1 to 3: a weight of 200 gives 2, and
    // 350 gives 3.
    std::uint8_t c = static_cast<std::uint8_t>(1 + (n > 150 ? 1 : 0) + (n > 300 ? 1 : 0));
    // Code and vision prompts were taken as normal above, so "creative" is the one class besides
    // "quick" that passes through unchanged.
    std::string small_cls = (cls == "general" || cls == "reasoning") ? std::string("quick") : cls;
    return {rule_text("small"), small_cls, 1, c};
  }
  // Starts at 4 and adds a point each for web work, programming, several steps and length. The
  // three numbered lines about installing nginx match the build rule and have three steps, so they
  // get 4 + 1 + 1 = 6.
  int c = 4 + ((research || urls > 0) ? 1 : 0) + ((cls == "code" || build) ? 1 : 0) + (steps >= 2 ? 1 : 0) +
          (n > 1000 ? 1 : 0);
  std::string reason;
  // The reason names the first sign that applies, while the class stays as it was: a code prompt
  // with a web address gets the web reason and still has the class "code".
  if (research || urls > 0) {
    reason = rule_text("web");
  } else if (cls == "vision") {
    reason = rule_text("desktop");
  } else if (cls == "code" || build) {
    reason = rule_text("programming");
  } else if (steps >= 2) {
    reason = rule_text("steps");
  } else {
    reason = rule_text("normal");
  }
  // All four points would make 8, the lowest grade of an extensive task, so the cap keeps level 2
  // below level 3.
  return {reason, cls, 2, static_cast<std::uint8_t>(std::min(c, 7))};
}

}  // namespace velk::router
