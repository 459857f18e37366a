// Texts of crash reports, problem reports and the system's sound pages, in the six languages.
// English is the reference.
import type { LangCode } from "./lang";

export const reportsEn = {
  "reports.title": "Crash and problem reports",
  "reports.crash": "Send crash reports",
  "reports.crashHint":
    "When VELK fails, a short report without your keys, name, home folder or e-mail addresses goes to the maker. Nothing is sent while this is off.",
  "reports.problem": "Report a problem",
  "reports.problemHint": "Describe what went wrong. Before anything is sent you see exactly what the report contains.",
  "reports.placeholder": "What happened, and what did you expect?",
  "reports.preview": "Show what will be sent",
  "reports.previewTitle": "This is exactly what will be sent",
  "reports.text": "Your description",
  "reports.details": "Diagnostic details",
  "reports.send": "Send report",
  "reports.sending": "Sending…",
  "reports.sent": "Thank you. Your report was sent as number {0}.",
  "systemPages.title": "Sound and microphone",
  "systemPages.hint": "Opens the system's sound settings, for example to pick the microphone VELK listens to.",
  "systemPages.sound": "Sound settings",
  "systemPages.microphone": "Microphone settings",
} as const;

export type ReportsKey = keyof typeof reportsEn;
type ReportsCatalogue = Record<ReportsKey, string>;

const de: ReportsCatalogue = {
  "reports.title": "Absturz- und Problemberichte",
  "reports.crash": "Absturzberichte senden",
  "reports.crashHint":
    "Wenn VELK abstürzt, geht ein kurzer Bericht ohne deine Schlüssel, deinen Namen, deinen Benutzerordner und E-Mail-Adressen an den Hersteller. Solange dies aus ist, wird nichts gesendet.",
  "reports.problem": "Problem melden",
  "reports.problemHint": "Beschreibe, was schiefging. Bevor etwas gesendet wird, siehst du genau, was der Bericht enthält.",
  "reports.placeholder": "Was ist passiert, und was hast du erwartet?",
  "reports.preview": "Anzeigen, was gesendet wird",
  "reports.previewTitle": "Genau das wird gesendet",
  "reports.text": "Deine Beschreibung",
  "reports.details": "Diagnosedaten",
  "reports.send": "Bericht senden",
  "reports.sending": "Wird gesendet…",
  "reports.sent": "Danke. Dein Bericht wurde als Nummer {0} gesendet.",
  "systemPages.title": "Ton und Mikrofon",
  "systemPages.hint": "Öffnet die Toneinstellungen des Systems, etwa um das Mikrofon zu wählen, auf das VELK hört.",
  "systemPages.sound": "Toneinstellungen",
  "systemPages.microphone": "Mikrofoneinstellungen",
};

const es: ReportsCatalogue = {
  "reports.title": "Informes de errores y problemas",
  "reports.crash": "Enviar informes de errores",
  "reports.crashHint":
    "Cuando VELK falla, se envía al fabricante un breve informe sin tus claves, tu nombre, tu carpeta personal ni direcciones de correo. Mientras esté desactivado no se envía nada.",
  "reports.problem": "Informar de un problema",
  "reports.problemHint": "Describe qué salió mal. Antes de enviar nada verás exactamente lo que contiene el informe.",
  "reports.placeholder": "¿Qué ocurrió y qué esperabas?",
  "reports.preview": "Mostrar lo que se enviará",
  "reports.previewTitle": "Esto es exactamente lo que se enviará",
  "reports.text": "Tu descripción",
  "reports.details": "Datos de diagnóstico",
  "reports.send": "Enviar informe",
  "reports.sending": "Enviando…",
  "reports.sent": "Gracias. Tu informe se envió con el número {0}.",
  "systemPages.title": "Sonido y micrófono",
  "systemPages.hint": "Abre los ajustes de sonido del sistema, por ejemplo para elegir el micrófono que escucha VELK.",
  "systemPages.sound": "Ajustes de sonido",
  "systemPages.microphone": "Ajustes del micrófono",
};

const fr: ReportsCatalogue = {
  "reports.title": "Rapports de plantage et de problème",
  "reports.crash": "Envoyer les rapports de plantage",
  "reports.crashHint":
    "Quand VELK plante, un court rapport sans vos clés, votre nom, votre dossier personnel ni vos adresses e-mail est envoyé à l’éditeur. Rien n’est envoyé tant que ceci est désactivé.",
  "reports.problem": "Signaler un problème",
  "reports.problemHint": "Décrivez ce qui n’a pas fonctionné. Avant tout envoi, vous voyez exactement le contenu du rapport.",
  "reports.placeholder": "Que s’est-il passé, et qu’attendiez-vous ?",
  "reports.preview": "Afficher ce qui sera envoyé",
  "reports.previewTitle": "Voici exactement ce qui sera envoyé",
  "reports.text": "Votre description",
  "reports.details": "Données de diagnostic",
  "reports.send": "Envoyer le rapport",
  "reports.sending": "Envoi…",
  "reports.sent": "Merci. Votre rapport a été envoyé sous le numéro {0}.",
  "systemPages.title": "Son et microphone",
  "systemPages.hint": "Ouvre les réglages du son du système, par exemple pour choisir le microphone qu’écoute VELK.",
  "systemPages.sound": "Paramètres du son",
  "systemPages.microphone": "Paramètres du microphone",
};

const it: ReportsCatalogue = {
  "reports.title": "Segnalazioni di arresti e problemi",
  "reports.crash": "Invia segnalazioni di arresto",
  "reports.crashHint":
    "Quando VELK si arresta, una breve segnalazione senza le tue chiavi, il tuo nome, la tua cartella personale o indirizzi e-mail va al produttore. Finché è disattivato non viene inviato nulla.",
  "reports.problem": "Segnala un problema",
  "reports.problemHint": "Descrivi cosa non ha funzionato. Prima dell’invio vedi esattamente cosa contiene la segnalazione.",
  "reports.placeholder": "Cosa è successo e cosa ti aspettavi?",
  "reports.preview": "Mostra cosa verrà inviato",
  "reports.previewTitle": "Questo è esattamente ciò che verrà inviato",
  "reports.text": "La tua descrizione",
  "reports.details": "Dati diagnostici",
  "reports.send": "Invia segnalazione",
  "reports.sending": "Invio in corso…",
  "reports.sent": "Grazie. La tua segnalazione è stata inviata con il numero {0}.",
  "systemPages.title": "Audio e microfono",
  "systemPages.hint": "Apre le impostazioni audio del sistema, ad esempio per scegliere il microfono che VELK ascolta.",
  "systemPages.sound": "Impostazioni audio",
  "systemPages.microphone": "Impostazioni del microfono",
};

const zh: ReportsCatalogue = {
  "reports.title": "崩溃报告与问题报告",
  "reports.crash": "发送崩溃报告",
  "reports.crashHint": "VELK 出错时，会向开发方发送一份简短报告，其中不含你的密钥、姓名、主文件夹或电子邮件地址。关闭时不会发送任何内容。",
  "reports.problem": "报告问题",
  "reports.problemHint": "描述出了什么问题。发送之前，你会看到报告的全部内容。",
  "reports.placeholder": "发生了什么？你原本期望什么？",
  "reports.preview": "显示将要发送的内容",
  "reports.previewTitle": "以下正是将要发送的内容",
  "reports.text": "你的描述",
  "reports.details": "诊断信息",
  "reports.send": "发送报告",
  "reports.sending": "正在发送……",
  "reports.sent": "谢谢。你的报告已发送，编号为 {0}。",
  "systemPages.title": "声音和麦克风",
  "systemPages.hint": "打开系统的声音设置，例如选择 VELK 使用的麦克风。",
  "systemPages.sound": "声音设置",
  "systemPages.microphone": "麦克风设置",
};

export const reportsTexts: Record<LangCode, ReportsCatalogue> = { en: reportsEn, de, es, fr, it, zh };
