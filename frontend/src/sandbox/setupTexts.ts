// Texts of the sandbox's set-up controls in the six interface languages.
import { useI18n, type LangCode } from "../i18n";

const en = {
  install: "Set up the sandbox",
  repair: "Repair the sandbox",
  running: "Setting up … this can take a while.",
  runtime: "What this computer needs",
  runtimeOk: "Everything the sandbox needs is installed.",
  runtimeMissing: "Missing: {0}",
  runtimeNoNamespaces: "User namespaces are switched off in the kernel.",
  installRuntime: "Install what is missing",
  virtualization: "Virtual machine acceleration: {0}",
  guard: "Network guard",
  guardApplied: "Active: the local network and this computer are out of reach.",
  guardPending: "Not applied yet; the sandbox's network stays off until it is.",
  guardFailed: "Could not be applied; the sandbox's network stays off. {0}",
  guardOff: "Managed by the container host.",
  moveToVm: "Move into the virtual machine",
  moveRunning: "Moving the sandbox into the virtual machine … this can take a while.",
  moveHint: "Your home folder and the programs you installed move along; the current sandbox stays in use until the move has worked.",
};
type Texts = typeof en;
export type SetupTextKey = keyof Texts;

const de: Texts = {
  install: "Sandbox einrichten",
  repair: "Sandbox reparieren",
  running: "Richte ein … das kann eine Weile dauern.",
  runtime: "Was dieser Computer braucht",
  runtimeOk: "Alles, was die Sandbox braucht, ist installiert.",
  runtimeMissing: "Es fehlt: {0}",
  runtimeNoNamespaces: "User-Namespaces sind im Kernel ausgeschaltet.",
  installRuntime: "Fehlendes installieren",
  virtualization: "Beschleunigung für virtuelle Maschinen: {0}",
  guard: "Netzwerkschutz",
  guardApplied: "Aktiv: das lokale Netz und dieser Computer sind unerreichbar.",
  guardPending: "Noch nicht angewendet; das Netz der Sandbox bleibt aus, bis er greift.",
  guardFailed: "Konnte nicht angewendet werden; das Netz der Sandbox bleibt aus. {0}",
  guardOff: "Wird vom Container-Host verwaltet.",
  moveToVm: "In die virtuelle Maschine umziehen",
  moveRunning: "Ziehe die Sandbox in die virtuelle Maschine um … das kann eine Weile dauern.",
  moveHint: "Dein Home-Ordner und die Programme, die du installiert hast, ziehen mit um; die jetzige Sandbox bleibt in Gebrauch, bis der Umzug gelungen ist.",
};

const es: Texts = {
  install: "Configurar la sandbox",
  repair: "Reparar la sandbox",
  running: "Configurando … puede tardar un rato.",
  runtime: "Lo que necesita este ordenador",
  runtimeOk: "Todo lo que necesita la sandbox está instalado.",
  runtimeMissing: "Falta: {0}",
  runtimeNoNamespaces: "Los espacios de nombres de usuario están desactivados en el kernel.",
  installRuntime: "Instalar lo que falta",
  virtualization: "Aceleración de máquinas virtuales: {0}",
  guard: "Protección de red",
  guardApplied: "Activa: la red local y este ordenador quedan fuera de alcance.",
  guardPending: "Aún no aplicada; la red de la sandbox sigue apagada hasta entonces.",
  guardFailed: "No se pudo aplicar; la red de la sandbox sigue apagada. {0}",
  guardOff: "La gestiona el host del contenedor.",
  moveToVm: "Trasladar a la máquina virtual",
  moveRunning: "Trasladando la sandbox a la máquina virtual … puede tardar un rato.",
  moveHint: "Tu carpeta personal y los programas que instalaste se trasladan también; la sandbox actual sigue en uso hasta que el traslado funcione.",
};

const fr: Texts = {
  install: "Configurer le bac à sable",
  repair: "Réparer le bac à sable",
  running: "Configuration en cours … cela peut prendre un moment.",
  runtime: "Ce dont cet ordinateur a besoin",
  runtimeOk: "Tout ce dont le bac à sable a besoin est installé.",
  runtimeMissing: "Manquant : {0}",
  runtimeNoNamespaces: "Les espaces de noms utilisateur sont désactivés dans le noyau.",
  installRuntime: "Installer ce qui manque",
  virtualization: "Accélération des machines virtuelles : {0}",
  guard: "Protection réseau",
  guardApplied: "Active : le réseau local et cet ordinateur sont hors d’atteinte.",
  guardPending: "Pas encore appliquée ; le réseau du bac à sable reste coupé jusque-là.",
  guardFailed: "N’a pas pu être appliquée ; le réseau du bac à sable reste coupé. {0}",
  guardOff: "Gérée par l’hôte du conteneur.",
  moveToVm: "Déplacer dans la machine virtuelle",
  moveRunning: "Déplacement du bac à sable dans la machine virtuelle … cela peut prendre un moment.",
  moveHint: "Votre dossier personnel et les programmes que vous avez installés suivent ; le bac à sable actuel reste en service jusqu’à la réussite du déplacement.",
};

const it: Texts = {
  install: "Configura la sandbox",
  repair: "Ripara la sandbox",
  running: "Configurazione in corso … può richiedere un po’.",
  runtime: "Ciò che serve a questo computer",
  runtimeOk: "Tutto ciò che serve alla sandbox è installato.",
  runtimeMissing: "Manca: {0}",
  runtimeNoNamespaces: "Gli spazi dei nomi utente sono disattivati nel kernel.",
  installRuntime: "Installa ciò che manca",
  virtualization: "Accelerazione delle macchine virtuali: {0}",
  guard: "Protezione di rete",
  guardApplied: "Attiva: la rete locale e questo computer sono irraggiungibili.",
  guardPending: "Non ancora applicata; la rete della sandbox resta spenta fino ad allora.",
  guardFailed: "Impossibile applicarla; la rete della sandbox resta spenta. {0}",
  guardOff: "Gestita dall’host del container.",
  moveToVm: "Sposta nella macchina virtuale",
  moveRunning: "Spostamento della sandbox nella macchina virtuale … può richiedere un po’.",
  moveHint: "La tua cartella home e i programmi che hai installato si spostano con essa; la sandbox attuale resta in uso finché lo spostamento non è riuscito.",
};

const zh: Texts = {
  install: "设置沙盒",
  repair: "修复沙盒",
  running: "正在设置……这可能需要一段时间。",
  runtime: "此计算机需要的组件",
  runtimeOk: "沙盒所需的一切均已安装。",
  runtimeMissing: "缺少：{0}",
  runtimeNoNamespaces: "内核中的用户命名空间已关闭。",
  installRuntime: "安装缺少的组件",
  virtualization: "虚拟机加速：{0}",
  guard: "网络防护",
  guardApplied: "已启用：本地网络和此计算机无法访问。",
  guardPending: "尚未应用；在此之前沙盒网络保持关闭。",
  guardFailed: "无法应用；沙盒网络保持关闭。{0}",
  guardOff: "由容器主机管理。",
  moveToVm: "迁移到虚拟机",
  moveRunning: "正在将沙盒迁移到虚拟机……这可能需要一段时间。",
  moveHint: "你的主文件夹和你安装的程序会一起迁移；在迁移成功之前，当前沙盒继续使用。",
};

const CATALOGUES: Record<LangCode, Texts> = { en, de, es, fr, it, zh };

export function setupText(lang: LangCode, key: SetupTextKey, ...params: (string | number)[]): string {
  const text = CATALOGUES[lang]?.[key] ?? en[key];
  return text.replace(/\{(\d+)\}/g, (m, i: string) => {
    const v = params[Number(i)];
    return v === undefined ? m : String(v);
  });
}

export function useSetupText(): (key: SetupTextKey, ...params: (string | number)[]) => string {
  const { lang } = useI18n();
  return (key, ...params) => setupText(lang, key, ...params);
}

export const SETUP_LANGS = Object.keys(CATALOGUES) as LangCode[];
export const SETUP_KEYS = Object.keys(en) as SetupTextKey[];
export function setupCatalogue(lang: LangCode): Texts {
  return CATALOGUES[lang];
}
