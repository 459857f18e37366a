/*
 * Holds the fixed table of Zorvo programs and answers questions about it: which row fits a typed
 * name, a toolset id or a file ending, and which toolsets need the launcher beside them. It also
 * recognises long-running style render commands by pattern and reads the package pins that are
 * built into the program. Lookups return pointers into vectors that live as long as the program,
 * so callers must not free them. There are two such vectors, one with the launcher and one
 * without, so the same program can have two addresses: compare rows by a field, not by pointer.
 */
#include "zorvo/apps.hpp"

#include "util/semver.hpp"

#include <algorithm>

#include "helpers/regex.hpp"
#include "helpers/unicode.hpp"
#include "zorvo/guides.hpp"

extern "C" {
// Declared without a length and later read as text up to its terminating zero. The definition
// needs C linkage too, or the names will not match when linking.
extern const char velk_zorv_package_pins[];  // package_pins.cpp
}

namespace velk::zorvo {
namespace {

// The table pins no package digest (the packages are not published yet): a digest comes from the
// build value VELK_ZORV_PACKAGES or the verified manifest, and without one the install refuses the
// download.
const std::vector<App> kTable = {
    {"pixelzorv", "PixelZorv", "0.18.0", "", "pixelzorv-cli",
     {"foto", "photo", "bild", "image", "imagen", "immagine", "tupian"},
     {"psd", "psb", "png", "jpg", "jpeg", "tif", "tiff", "webp", "bmp", "heic"},
     {"retusch", "freistell", "hintergrund entfern", "bild bearbeit", "foto bearbeit", "bildbearbeitung",
      "fotobearbeitung", "ebenenmaske", "photoshop", "retouch", "remove background", "remove the background",
      "photo edit", "edit photo", "edit the photo", "edit image", "edit the image", "image edit", "retocar",
      "editar foto", "editar imagen", "editar la foto", "quitar el fondo", "quitar fondo", "retoucher", "détourer",
      "supprimer l'arrière-plan", "modifier la photo", "modifier l'image", "ritocc", "scontorn", "rimuovi lo sfondo",
      "rimuovi sfondo", "modifica foto", "modifica la foto", "modifica immagine", "修图", "抠图", "去背景", "图片编辑",
      "编辑图片", "照片编辑", "编辑照片"},
     kGuidePixel, 120, "zorv-photo"},
    {"darkroomzorv", "DarkroomZorv", "0.16.0", "", "darkroomzorv-cli",
     {"raw", "entwickeln", "fotoserie", "develop", "revelar", "developper", "sviluppa"},
     {"dng", "cr2", "cr3", "nef", "arw", "orf", "rw2", "raf"},
     {"raw-foto", "raw foto", "raw entwick", "raw-entwicklung", "weißabgleich", "weissabgleich", "lightroom",
      "fotoserie", "fotokatalog", "raw photo", "white balance", "photo catalog", "photo library", "revelado raw",
      "balance de blancos", "développement raw", "balance des blancs", "sviluppo raw", "bilanciamento del bianco",
      "raw照片", "白平衡", "照片调色", "照片库"},
     kGuideDarkroom, 115, "zorv-raw"},
    {"curvezorv", "CurveZorv", "0.19.0", "", "curvezorv-cli",
     {"vektor", "vector", "vecteur", "vettore", "logo", "illustration"},
     {"svg", "eps", "ai"},
     {"vektorgrafik", "vektorisier", "logo erstell", "logo entwerf", "logo gestalt", "illustrator", "vector graphic",
      "vectorize", "vectorise", "design a logo", "create a logo", "make a logo", "gráfico vectorial", "vectorizar",
      "crear un logo", "diseñar un logo", "graphique vectoriel", "vectoriser", "créer un logo", "grafica vettoriale",
      "vettorializz", "crea un logo", "矢量图", "矢量化", "设计标志", "设计logo"},
     kGuideCurve, 134, "zorv-vector"},
    {"mockzorv", "MockZorv", "0.13.1", "", "mockzorv-cli",
     {"ui", "mockup", "figma", "wireframe", "prototyp", "prototype", "maqueta", "maquette"},
     {"fig", "mockzorv"},
     {"ui-design", "ui design", "mockup", "wireframe", "app-design", "klickdummy", "figma", "klickbarer prototyp",
      "clickable prototype", "diseño de interfaz", "maquette d'interface", "maquette ui", "progetto dell'interfaccia",
      "界面设计", "原型设计", "线框图"},
     kGuideMock, 98, "zorv-figure"},
    {"pagezorv", "PageZorv", "0.15.2", "", "pagezorv-cli",
     {"layout", "flyer", "magazin", "magazine", "folleto", "affiche", "volantino", "paiban"},
     {"idml", "epub", "pagezorv"},
     {"flyer", "broschüre", "plakat", "magazin gestalt", "indesign", "layout gestalt", "buchsatz", "brochure",
      "poster$", "magazine layout", "desktop publishing", "folleto", "cartel$", "affiche$", "dépliant", "volantino",
      "locandina", "宣传册", "海报", "排版"},
     kGuidePage, 119, "zorv-design"},
    {"textzorv", "TextZorv", "0.13.2", "", "textzorv-cli",
     {"word", "dokument", "document", "documento", "wendang"},
     {"docx", "doc", "odt", "rtf"},
     {"word-dokument", "word dokument", "word-datei", "word document", "word file", "documento word",
      "documento de word", "document word", "word文档"},
     kGuideText, 106, "zorv-writer"},
    {"slidezorv", "SlideZorv", "0.13.1", "", "slidezorv-cli",
     {"praesentation", "präsentation", "folien", "deck", "slides", "presentacion", "diapositives", "presentazione",
      "huandeng"},
     {"pptx", "ppt", "odp", "slidezorv"},
     {"präsentation", "powerpoint", "foliensatz", "presentation", "slide deck", "presentación", "diapositivas",
      "présentation", "diaporama", "presentazione", "演示文稿", "幻灯片"},
     kGuideSlide, 100, "zorv-slides"},
    {"cellzorv", "CellZorv", "0.14.2", "", "cellzorv-cli",
     {"tabelle", "excel", "sheet", "spreadsheet", "hoja", "tableur", "foglio", "biaoge"},
     {"xlsx", "xls", "ods", "csv", "tsv"},
     {"excel$", "excel-", "tabellenkalkulation", "spreadsheet", "hoja de cálculo", "hoja de calculo",
      "feuille de calcul", "tableur", "foglio di calcolo", "foglio elettronico", "电子表格"},
     kGuideCell, 47, "zorv-sheet"},
    {"paperzorv", "PaperZorv", "0.16.1", "", "paperzorv-cli",
     {"pdf"},
     {"pdf"},
     {"pdf bearbeit", "pdf schwärz", "pdf zusammenfüg", "pdf unterschreib", "pdf-formular", "pdf formular",
      "pdf komprimier", "edit pdf", "edit the pdf", "redact pdf", "merge pdf", "sign pdf", "pdf form", "compress pdf",
      "editar pdf", "editar el pdf", "combinar pdf", "firmar pdf", "modifier le pdf", "modifier un pdf", "fusionner",
      "signer le pdf", "modifica pdf", "modifica il pdf", "unire pdf", "firma pdf", "编辑pdf", "合并pdf", "签署pdf"},
     kGuidePaper, 107, "zorv-pdf"},
    {"clipzorv", "ClipZorv", "0.15.0", "", "clipzorv-cli",
     {"video", "schnitt", "film", "montage", "montaggio", "jianji"},
     {"mp4", "mov", "mkv", "webm", "avi", "m4v", "czproj"},
     {"video schneid", "videoschnitt", "video bearbeit", "videobearbeitung", "video kürz", "untertitel",
      "premiere pro", "edit video", "edit the video", "video edit", "cut video", "cut the video", "trim video",
      "trim the video", "subtitle", "editar vídeo", "editar video", "editar el vídeo", "cortar vídeo", "cortar video",
      "subtítulos", "subtitulos", "montage vidéo", "monter la vidéo", "couper la vidéo", "sous-titres",
      "montaggio video", "modifica video", "modifica il video", "taglia il video", "sottotitoli", "剪辑视频", "视频剪辑",
      "视频编辑", "字幕"},
     kGuideClip, 102, "zorv-film"},
    {"motionzorv", "MotionZorv", "0.19.0", "", "motionzorv-cli",
     {"effekt", "effect", "efecto", "effet", "effetto", "motion", "animation", "texiao"},
     {"mzproj", "aep", "lottie"},
     {"after effects", "motion graphic", "motion design", "videoeffekt", "animation erstell", "keyframe",
      "titelanimation", "visual effect", "vfx$", "lower third", "efectos de vídeo", "efectos de video",
      "gráficos en movimiento", "effets vidéo", "effets visuels", "effetti video", "effetti visivi", "视频特效",
      "动态图形", "特效"},
     kGuideMotion, 76, "zorv-effects"},
    {"wavezorv", "WaveZorv", "0.15.0", "", "wavezorv-cli",
     {"audio", "ton", "musik", "sound", "musica", "musique", "yinpin"},
     {"wzorv", "wav", "flac", "mp3", "ogg", "aiff", "opus"},
     {"audio schneid", "audio bearbeit", "tonspur", "abmisch", "podcast schneid", "pro tools", "edit audio",
      "edit the audio", "audio mix", "mixdown", "editar audio", "mezclar audio", "montage audio", "mixage audio",
      "modifica audio", "missaggio audio", "音频编辑", "编辑音频", "混音"},
     kGuideWave, 20, "zorv-audio"},
    {"planzorv", "PlanZorv", "0.15.1", "", "planzorv-cli",
     {"cad", "zeichnung", "plan", "drawing", "plano", "disegno", "tuzhi"},
     {"dxf", "dwg"},
     {"cad$", "cad-", "grundriss", "technische zeichnung", "bemaß", "autocad", "floor plan", "technical drawing",
      "plano técnico", "dibujo técnico", "plan technique", "dessin technique", "disegno tecnico", "planimetria", "工程图",
      "平面图", "图纸"},
     kGuidePlan, 70, "zorv-cad"},
    {kLauncher, "Zorvo Launcher", "0.13.0", "", kLauncher, {}, {}, {}, "", 13, kLauncher},
};

// Copies every row but the last, which has to be the launcher: a program added after it would drop
// out of this list and the launcher would slip in. It must also stay below kTable, because
// variables in one source file are initialised in the order they are defined.
const std::vector<App> kApps(kTable.begin(), kTable.end() - 1);

// Gives typed text and display names one common form, so that they can be compared with a plain
// equality test.
std::string lower(std::string_view s) { return helpers::to_lower(helpers::trim(s)); }

}  // namespace

// Includes the launcher row, unlike apps() below; use this one when the launcher itself matters.
const std::vector<App>& app_table() { return kTable; }
const std::vector<App>& apps() { return kApps; }

// Matches the whole text against a program's name, display name or command, not parts of it. For
// example " PixelZorv " becomes "pixelzorv" and finds the first row, while "photo" finds nothing,
// because the word lists in the rows are not consulted. The launcher cannot be found this way,
// since kApps leaves it out.
const App* find_app(std::string_view text) {
  const std::string wanted = lower(text);
  if (wanted.empty()) return nullptr;
  // Only the display name is lowered here. Name and command are compared as they stand in the
  // table, so they must be written in lower case there or they will never match.
  for (const auto& app : kApps)
    if (wanted == app.name || wanted == lower(app.display) || wanted == app.cli) return &app;
  return nullptr;
}

// Searches the full table, so the launcher's id is found as well. The id must match exactly:
// nothing is trimmed or lowered. An unknown id gives null.
const App* app_for_toolset(std::string_view toolset_id) {
  for (const auto& app : kTable)
    if (app.toolset == toolset_id) return &app;
  return nullptr;
}

const App* app_for_file_type(std::string_view path) {
  // Takes the last dot, so "a.tar.gz" is judged by "gz". A dot in a folder name, as in
  // "v1.2/readme", yields "2/readme", which matches no row.
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return nullptr;
  // The table lists endings in lower case and without the dot, so "Photo.PSD" is looked up as
  // "psd".
  const std::string ext = helpers::to_lower(path.substr(dot + 1));
  // The first row that lists the ending wins, so if two programs are ever given the same ending,
  // the table order decides.
  for (const auto& app : kApps)
    if (std::find(app.file_types.begin(), app.file_types.end(), ext) != app.file_types.end()) return &app;
  return nullptr;
}

// The list holds toolset ids such as "zorv-photo"; a program name or command in it would not
// count.
bool is_installed(const App& app, const std::vector<std::string>& installed) {
  return std::find(installed.begin(), installed.end(), app.toolset) != installed.end();
}

// Rebuilds the list so that the launcher stands once at the end when at least one program's
// toolset is present, and not at all otherwise. A list with the launcher, "zorv-pdf" and "x"
// becomes "zorv-pdf", "x", launcher; a list with the launcher alone becomes empty.
std::vector<std::string> with_launcher(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  bool app = false;
  for (const auto& id : ids) {
    // Any launcher already in the list is dropped first. This prevents a duplicate and removes a
    // launcher that no program needs any more.
    if (id == kLauncher) continue;
    // Other ids keep their order, including repeated ones and ids that belong to no program.
    out.push_back(id);
    // Once set, the flag stays set for the remaining ids. Scanning kApps and not kTable keeps the
    // launcher from counting as a reason for itself.
    for (const auto& a : kApps) app = app || a.toolset == id;
  }
  if (app) out.emplace_back(kLauncher);
  return out;
}

bool is_render_command(std::string_view command) {
  // Listing presets renders nothing, so this option anywhere in the text rules the whole command
  // out, before the pattern is tried.
  if (command.find("--list-presets") != std::string_view::npos) return false;
  // Compiled once, on the first call that gets this far. The middle part cannot cross a line
  // break, ";", "|" or "&", so the verb must belong to the same shell command: "clipzorv-cli
  // export a.czproj" matches, "clipzorv-cli info; x export y" does not. White space is required
  // after the verb, so a command that ends in "export" does not match.
  static const auto pattern = helpers::Regex::compile(
      R"(\b(?:clipzorv-cli\b[^\n;|&]*\hexport\s|motionzorv-cli\b[^\n;|&]*\hrender\s))");
  // If the pattern failed to compile, every command is reported as not rendering.
  return pattern && pattern->search(command);
}

bool version_newer(std::string_view a, std::string_view b) { return util::version_newer(a, b); }

// Reads comma-separated entries of the form name:version:digest. A malformed entry is skipped
// without a message and the others still count, so a typing error shows up later as a missing pin.
// Order and duplicates are kept.
std::vector<std::pair<std::string, PackagePin>> parse_package_pins(std::string_view text) {
  std::vector<std::pair<std::string, PackagePin>> out;
  // Upper case is not accepted, and names are not lowered first, so "PixelZorv-cli" as a name
  // drops its entry.
  const auto name_char = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; };
  const auto version_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+';
  };
  // Lower-case digits suffice because the digest is lowered before this test runs.
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  for (auto entry : helpers::split_on(text, ",")) {
    entry = helpers::trim(entry);
    auto parts = helpers::split_on(entry, ":");
    // Also disposes of the empty piece that a trailing comma leaves behind.
    if (parts.size() != 3) continue;
    const std::string_view name = helpers::trim(parts[0]), version = helpers::trim(parts[1]);
    const std::string sha = helpers::to_lower(helpers::trim(parts[2]));
    // The empty check is needed because all_of is true for an empty range; the version test below
    // has it for the same reason.
    if (name.empty() || !std::all_of(name.begin(), name.end(), name_char)) continue;
    if (version.empty() || !std::all_of(version.begin(), version.end(), version_char)) continue;
    // The digest must be exactly 64 hex digits, so "pixelzorv-cli:0.18.0:abc" is skipped.
    if (sha.size() != 64 || !std::all_of(sha.begin(), sha.end(), hex)) continue;
    // Name and version are copied into strings here, so the result stays valid after the input
    // text is gone.
    out.emplace_back(std::string(name), PackagePin{std::string(version), sha});
  }
  return out;
}

std::optional<PackagePin> pinned_package(std::string_view package) {
  // The built-in text is parsed on the first call and kept for the rest of the run; later calls
  // only search the result.
  static const auto pins = parse_package_pins(velk_zorv_package_pins);
  // The first entry with the name wins if the text pins a package twice. The caller gets its own
  // copy of the pin, or nothing when the name is not listed exactly.
  for (const auto& [name, pin] : pins)
    if (name == package) return pin;
  return std::nullopt;
}

}  // namespace velk::zorvo
