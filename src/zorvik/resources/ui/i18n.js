// The page's own texts in both languages, and the switch between them.
// Texts the program's locale catalog holds (setup components) are looked up
// there first; everything else comes from this table.

const TEXTS = {
  ar: {
    "app.title": "زورفيك - وكيلك الذكي",
    "nav.chat": "المحادثة",
    "nav.conversations": "المحادثات",
    "nav.health": "الحالة والإعداد",
    "nav.about": "حول",
    "language.switch": "English",
    "chat.mode": "الوضع",
    "chat.research": "بحث معمّق",
    "chat.send": "إرسال",
    "chat.placeholder": "اكتب رسالتك هنا… (Enter للإرسال، Shift+Enter لسطر جديد)",
    "chat.you": "أنت",
    "chat.assistant": "زورفيك",
    "chat.thinking": "يفكّر…",
    "chat.copy": "نسخ",
    "chat.copied": "نُسخ",
    "chat.failed_call": "تعذر الاتصال بزورفيك: {message}",
    "mode.auto": "ذكي - تلقائي",
    "mode.local": "محلي سريع",
    "mode.deep-local": "محلي عميق",
    "mode.cloud": "سحابي اختياري",
    "conversations.new": "محادثة جديدة",
    "conversations.load": "فتح",
    "conversations.rename": "إعادة تسمية",
    "conversations.delete": "حذف",
    "conversations.export": "تصدير",
    "conversations.empty": "لا توجد محادثات بعد.",
    "conversations.untitled": "محادثة بلا عنوان",
    "conversations.messages": "{count} رسالة",
    "conversations.rename_prompt": "العنوان الجديد للمحادثة:",
    "conversations.delete_confirm": "حذف المحادثة «{title}» نهائياً؟",
    "conversations.exported": "صُدّرت المحادثة إلى: {path}",
    "conversations.deleted": "حُذفت المحادثة.",
    "conversations.renamed": "غُيّر العنوان.",
    "common.refresh": "تحديث",
    "common.ok": "موافق",
    "common.cancel": "إلغاء",
    "common.yes": "نعم",
    "common.no": "لا",
    "health.title": "حالة الوكيل",
    "setup.title": "حالة الإعداد",
    "about.title": "حول زورفيك",
    "about.version": "الإصدار",
    "about.channel": "القناة",
    "about.changelog": "سجل التغييرات",
    "approval.title": "طلب موافقة",
    "approval.body": "يريد زورفيك تشغيل الأداة:",
    "approval.arguments": "المعطيات:",
    "approval.approve": "موافقة",
    "approval.refuse": "رفض",
    "error.no_token": "لا يحمل عنوان الصفحة رمز الدخول. افتح العنوان الكامل الذي طبعه الأمر zorvik --browser.",
    "error.bootstrap": "تعذر بدء زورفيك: {message}",
    "error.events": "انقطع الاتصال بزورفيك؛ تجري إعادة المحاولة…"
  },
  en: {
    "app.title": "Zorvik - your smart agent",
    "nav.chat": "Chat",
    "nav.conversations": "Conversations",
    "nav.health": "Health and setup",
    "nav.about": "About",
    "language.switch": "العربية",
    "chat.mode": "Mode",
    "chat.research": "Deep research",
    "chat.send": "Send",
    "chat.placeholder": "Write your message… (Enter sends, Shift+Enter for a new line)",
    "chat.you": "You",
    "chat.assistant": "Zorvik",
    "chat.thinking": "Thinking…",
    "chat.copy": "Copy",
    "chat.copied": "Copied",
    "chat.failed_call": "Could not reach Zorvik: {message}",
    "mode.auto": "Smart - automatic",
    "mode.local": "Local, fast",
    "mode.deep-local": "Local, deep",
    "mode.cloud": "Cloud (optional)",
    "conversations.new": "New conversation",
    "conversations.load": "Open",
    "conversations.rename": "Rename",
    "conversations.delete": "Delete",
    "conversations.export": "Export",
    "conversations.empty": "No conversations yet.",
    "conversations.untitled": "Untitled conversation",
    "conversations.messages": "{count} messages",
    "conversations.rename_prompt": "New title of the conversation:",
    "conversations.delete_confirm": "Delete the conversation “{title}” for good?",
    "conversations.exported": "Exported to: {path}",
    "conversations.deleted": "Conversation deleted.",
    "conversations.renamed": "Title changed.",
    "common.refresh": "Refresh",
    "common.ok": "OK",
    "common.cancel": "Cancel",
    "common.yes": "yes",
    "common.no": "no",
    "health.title": "Agent health",
    "setup.title": "Setup status",
    "about.title": "About Zorvik",
    "about.version": "Version",
    "about.channel": "Channel",
    "about.changelog": "Change log",
    "approval.title": "Approval needed",
    "approval.body": "Zorvik wants to run the tool:",
    "approval.arguments": "Arguments:",
    "approval.approve": "Approve",
    "approval.refuse": "Refuse",
    "error.no_token": "The page address carries no access token. Open the full address printed by zorvik --browser.",
    "error.bootstrap": "Zorvik could not start: {message}",
    "error.events": "Lost the connection to Zorvik; retrying…"
  }
};

export const LANGUAGES = Object.freeze({ ar: "rtl", en: "ltr" });
const STORAGE_KEY = "zorvik.language";

let current = "ar";
let catalog = {};

export function language() {
  return current;
}

// The saved choice, Arabic when none was made.
export function saved_language() {
  try {
    const saved = localStorage.getItem(STORAGE_KEY);
    if (saved in LANGUAGES) return saved;
  } catch {
    // Storage may be unavailable; Arabic is the default.
  }
  return "ar";
}

// Text for `key` with "{name}" placeholders filled in. Falls back to
// Arabic, then to the key itself.
export function t(key, values = {}) {
  const text = catalog[key] ?? TEXTS[current][key] ?? TEXTS.ar[key] ?? key;
  return text.replace(/\{(\w+)\}/g, (whole, name) => (name in values ? String(values[name]) : whole));
}

export function has_text(key) {
  return key in catalog || key in TEXTS[current];
}

// Switches the document's language and direction and fills every element
// marked with data-text / data-placeholder. `messages` is the program's
// locale catalog for the language (may be empty).
export function apply_language(code, messages = {}) {
  current = code in LANGUAGES ? code : "ar";
  catalog = messages && typeof messages === "object" ? messages : {};
  document.documentElement.lang = current;
  document.documentElement.dir = LANGUAGES[current];
  for (const element of document.querySelectorAll("[data-text]")) element.textContent = t(element.dataset.text);
  for (const element of document.querySelectorAll("[data-placeholder]")) element.placeholder = t(element.dataset.placeholder);
  document.title = t("app.title");
  try {
    localStorage.setItem(STORAGE_KEY, current);
  } catch {
    // Not remembered; the page still switches.
  }
}
