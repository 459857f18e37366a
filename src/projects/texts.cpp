/*
 * Looks up the user-visible project texts and fills in their placeholders. message() takes the
 * current interface language and passes on to message_in(), which asks the shared catalogue first,
 * then the table here, and in the end gives back the key. The table is constant and the functions
 * keep no state of their own, so the language can differ from call to call, as when
 * ProjectStore::load() names the default project in the language of its options.
 */
#include "projects/texts.hpp"

#include <array>

namespace velk::projects {
namespace {

// One row. A text's position is its language: message_in() uses the Lang value as the index, so
// the order here must match the enum and a Lang value must stay below 6. A row with too few texts
// still compiles and leaves the rest empty.
struct Text {
  std::string_view key;
  std::array<std::string_view, 6> texts;  // de, en, es, fr, it, zh
};

// Searched from the top by exact key, so the order is free and the first of two equal keys would
// win. Placeholders go by number: in project_folder_overlaps {0} is the folder and {1} the other
// project's name, in every language.
constexpr Text kTexts[] = {
    {"project_busy",
     {"Während eine Aufgabe läuft, kann das Projekt nicht gewechselt werden.",
      "The project cannot be switched while a task is running.",
      "No se puede cambiar de proyecto mientras se ejecuta una tarea.",
      "Impossible de changer de projet pendant qu’une tâche est en cours.",
      "Non è possibile cambiare progetto mentre è in corso un’attività.", "任务运行期间无法切换项目。"}},
    {"project_default_name", {"Allgemein", "General", "General", "Général", "Generale", "常规"}},
    {"project_default_protected",
     {"Das Standardprojekt kann nicht gelöscht werden.", "The default project cannot be deleted.",
      "El proyecto predeterminado no se puede eliminar.", "Le projet par défaut ne peut pas être supprimé.",
      "Il progetto predefinito non può essere eliminato.", "默认项目无法删除。"}},
    {"project_delete_failed",
     {"Das Gedächtnis konnte nicht gelöscht werden: {0}", "The knowledge base could not be deleted: {0}",
      "No se pudo eliminar la base de conocimiento: {0}",
      "La base de connaissances n’a pas pu être supprimée : {0}",
      "Impossibile eliminare la base di conoscenza: {0}", "无法删除知识库：{0}"}},
    {"project_folder_invalid",
     {"Ungültiger Ordner für das Gedächtnis: {0}", "Invalid folder for the knowledge base: {0}",
      "Carpeta no válida para la base de conocimiento: {0}",
      "Dossier non valide pour la base de connaissances : {0}",
      "Cartella non valida per la base di conoscenza: {0}", "知识库文件夹无效：{0}"}},
    {"project_folder_overlaps",
     {"Der Ordner {0} überschneidet sich mit dem Gedächtnis von „{1}“. Jedes Projekt braucht einen eigenen Ordner.",
      "The folder {0} overlaps with the knowledge base of “{1}”. Every project needs its own folder.",
      "La carpeta {0} se solapa con la base de conocimiento de «{1}». Cada proyecto necesita su propia carpeta.",
      "Le dossier {0} chevauche la base de connaissances de « {1} ». Chaque projet a besoin de son propre dossier.",
      "La cartella {0} si sovrappone alla base di conoscenza di «{1}». Ogni progetto ha bisogno della propria cartella.",
      "文件夹 {0} 与“{1}”的知识库重叠。每个项目都需要自己的文件夹。"}},
    {"project_name_empty",
     {"Bitte gib einen Projektnamen ein.", "Please enter a project name.", "Introduce un nombre de proyecto.",
      "Veuillez saisir un nom de projet.", "Inserisci un nome per il progetto.", "请输入项目名称。"}},
    {"project_name_taken",
     {"Ein Projekt namens „{0}“ gibt es bereits.", "A project named “{0}” already exists.",
      "Ya existe un proyecto llamado «{0}».", "Un projet nommé « {0} » existe déjà.",
      "Esiste già un progetto chiamato «{0}».", "名为“{0}”的项目已存在。"}},
    {"project_not_found",
     {"Das Projekt wurde nicht gefunden.", "The project was not found.", "No se encontró el proyecto.",
      "Le projet est introuvable.", "Il progetto non è stato trovato.", "未找到该项目。"}},
    {"project_save_failed",
     {"Projekte konnten nicht gespeichert werden: {0}", "Projects could not be saved: {0}",
      "No se pudieron guardar los proyectos: {0}", "Les projets n’ont pas pu être enregistrés : {0}",
      "Impossibile salvare i progetti: {0}", "无法保存项目：{0}"}},
};

}  // namespace

std::string message_in(i18n::Lang lang, std::string_view key, std::initializer_list<std::string_view> values) {
  // The shared catalogue wins where it has the key, so the texts live in one place once it does.
  if (auto shared = i18n::text(key, lang)) return i18n::fill(*shared, values);
  for (const auto& t : kTexts) {
    // With `project_save_failed`, Lang::en and the value `disk full` this gives `Projects could
    // not be saved: disk full`.
    if (t.key == key) return i18n::fill(t.texts[static_cast<std::size_t>(lang)], values);
  }
  // An unknown key comes back as itself and the values are dropped, so the caller still has some
  // text to show.
  return std::string(key);
}

std::string message(std::string_view key, std::initializer_list<std::string_view> values) {
  return message_in(i18n::current_language(), key, values);
}

}  // namespace velk::projects
