// What the model library says of each family the program knows, in the six languages. The
// library's own text is English: a page in another language shows the family's text from this
// table, or none for a family it does not hold.
import type { LangCode } from "../../../i18n";

type Described = Record<Exclude<LangCode, "en">, string>;

const FAMILIES: Record<string, Described> = {
  "qwen3.8": {
    de: "Qwen3.8 – große Fortschritte beim Programmieren, Recherchieren und bei agentischen Aufgaben.",
    es: "Qwen3.8 – grandes avances en programación, investigación y tareas agénticas.",
    fr: "Qwen3.8 – de grands progrès en programmation, en recherche et dans les tâches agentiques.",
    it: "Qwen3.8 – grandi progressi nella programmazione, nella ricerca e nei compiti agentici.",
    zh: "Qwen3.8 – 在编程、研究和智能体任务上大幅提升。",
  },
  "qwen3.6": {
    de: "Qwen3.6 – stärker beim agentischen Programmieren und beim Schlussfolgern.",
    es: "Qwen3.6 – mejor en programación agéntica y razonamiento.",
    fr: "Qwen3.6 – plus fort en programmation agentique et en raisonnement.",
    it: "Qwen3.6 – più forte nella programmazione agentica e nel ragionamento.",
    zh: "Qwen3.6 – 智能体编程和推理能力更强。",
  },
  "qwen3.5": {
    de: "Qwen 3.5 – multimodale Open-Source-Familie.",
    es: "Qwen 3.5 – familia multimodal de código abierto.",
    fr: "Qwen 3.5 – famille multimodale open source.",
    it: "Qwen 3.5 – famiglia multimodale open source.",
    zh: "Qwen 3.5 – 多模态开源模型系列。",
  },
  gemma4: {
    de: "Gemma 4 – Spitzenleistung in jeder Größe, versteht Bilder und Audio.",
    es: "Gemma 4 – rendimiento de vanguardia en cada tamaño, entiende imágenes y audio.",
    fr: "Gemma 4 – des performances de pointe à chaque taille, comprend les images et l’audio.",
    it: "Gemma 4 – prestazioni di punta in ogni dimensione, comprende immagini e audio.",
    zh: "Gemma 4 – 各种规模都有顶尖表现，能理解图像和音频。",
  },
  "nemotron-3.5-lightning": {
    de: "NVIDIA Nemotron 3.5 Lightning – offenes MoE-Modell mit 30 Mrd. Parametern.",
    es: "NVIDIA Nemotron 3.5 Lightning – modelo MoE abierto de 30 000 millones de parámetros.",
    fr: "NVIDIA Nemotron 3.5 Lightning – modèle MoE ouvert de 30 milliards de paramètres.",
    it: "NVIDIA Nemotron 3.5 Lightning – modello MoE aperto da 30 miliardi di parametri.",
    zh: "NVIDIA Nemotron 3.5 Lightning – 开放的 300 亿参数 MoE 模型。",
  },
  "granite4.2": {
    de: "IBM Granite 4.2 – zuverlässig bei Aufgaben im Unternehmen.",
    es: "IBM Granite 4.2 – fiable para tareas empresariales.",
    fr: "IBM Granite 4.2 – fiable pour les tâches d’entreprise.",
    it: "IBM Granite 4.2 – affidabile per le attività aziendali.",
    zh: "IBM Granite 4.2 – 可靠地完成企业任务。",
  },
  "ministral-3": {
    de: "Ministral 3 – für Edge-Geräte, versteht Bilder.",
    es: "Ministral 3 – para dispositivos periféricos, entiende imágenes.",
    fr: "Ministral 3 – pour les appareils en périphérie, comprend les images.",
    it: "Ministral 3 – per dispositivi periferici, comprende le immagini.",
    zh: "Ministral 3 – 适用于边缘设备，能理解图像。",
  },
  "lfm2.5": {
    de: "LFM2.5-8B-A1B – schnelles Edge-Modell für Werkzeugaufrufe.",
    es: "LFM2.5-8B-A1B – modelo periférico rápido para llamadas a herramientas.",
    fr: "LFM2.5-8B-A1B – modèle rapide pour appareils en périphérie, fait pour les appels d’outils.",
    it: "LFM2.5-8B-A1B – modello periferico veloce per le chiamate agli strumenti.",
    zh: "LFM2.5-8B-A1B – 用于工具调用的快速边缘模型。",
  },
};

/** A model's description in the page's language: the library's own in English. */
export function modelDescription(lang: LangCode, tag: string, library: string): string {
  if (lang === "en") return library;
  return FAMILIES[tag.slice(0, tag.indexOf(":") < 0 ? tag.length : tag.indexOf(":"))]?.[lang] ?? "";
}
