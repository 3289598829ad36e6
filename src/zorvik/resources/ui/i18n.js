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
    "health.title": "الحالة والإعداد",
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
    "error.events": "انقطع الاتصال بزورفيك؛ تجري إعادة المحاولة…",
    "nav.label": "أقسام زورفيك",
    "chat.prompt_label": "رسالتك",
    "chat.stop": "إيقاف",
    "chat.stopped": "أُوقفت الإجابة",
    "chat.editing": "تعدّل رسالتك الأخيرة؛ سيحل ما ترسله محلها ومحل ما تلاها.",
    "chat.cancel_edit": "إلغاء التعديل",
    "chat.copy_answer": "نسخ الإجابة",
    "chat.regenerate": "إعادة التوليد",
    "chat.edit": "تعديل",
    "chat.answered_by": "أجاب:",
    "chat.answer_complete": "اكتملت الإجابة",
    "steps.title": "الخطوات ({count})",
    "steps.route": "المسار:",
    "steps.running": "يعمل…",
    "steps.done": "تم",
    "steps.failed": "فشل",
    "steps.stopped": "أُوقف",
    "steps.seconds": "{seconds} ث",
    "steps.tool_started": "بدأت الأداة {tool}",
    "steps.approval_asked": "بانتظار موافقتك:",
    "steps.approval_approved": "وافقت على:",
    "steps.approval_refused": "رفضت:",
    "steps.approval_withdrawn": "سُحب طلب الموافقة:",
    "welcome.title": "أهلاً بك في زورفيك",
    "welcome.body": "اسألني ما تشاء، أو اطلب مني العمل على ملفاتك ومجلداتك. أطلب موافقتك قبل أي تغيير.",
    "welcome.example.files": "ما الملفات الموجودة في مجلد المستندات؟",
    "welcome.example.explain": "اشرح لي الفرق بين Python و C++ باختصار",
    "welcome.example.code": "اكتب دالة JavaScript تعكس نصاً",
    "welcome.example.write": "أنشئ ملف ملاحظات باسم أفكار.txt",
    "welcome.needs": "ما زال ينقص:",
    "conversations.search": "ابحث في العناوين والرسائل",
    "conversations.match_title": "في العنوان:",
    "conversations.none_found": "لا توجد محادثة تطابق البحث.",
    "conversations.found.zero": "لا نتائج",
    "conversations.found.one": "نتيجة واحدة",
    "conversations.found.two": "نتيجتان",
    "conversations.found.few": "{count} نتائج",
    "conversations.found.many": "{count} نتيجة",
    "conversations.found.other": "{count} نتيجة",
    "conversations.messages.zero": "لا رسائل",
    "conversations.messages.one": "رسالة واحدة",
    "conversations.messages.two": "رسالتان",
    "conversations.messages.few": "{count} رسائل",
    "conversations.messages.many": "{count} رسالة",
    "conversations.messages.other": "{count} رسالة",
    "approval.diff": "الفروق",
    "approval.lines_shown": "عُرض {shown} من {total} سطراً",
    "approval.missing": "لم تعد المعاينة موجودة؛ لا توافق إلا إن كنت تعرف ما سيحدث.",
    "approval.changed_on_disk": "تغيّر الملف منذ المعاينة؛ إن وافقت فسيُرفض الحفظ ويلزم معاينة جديدة.",
    "approval.repository": "المستودع:",
    "approval.operation.create": "إنشاء",
    "approval.operation.update": "تعديل",
    "approval.operation.modify": "تعديل",
    "approval.operation.append": "إضافة إلى",
    "approval.operation.delete": "حذف",
    "approval.operation.rename": "إعادة تسمية",
    "approval.command": "الأمر كما سيُشغَّل:",
    "approval.cwd": "المجلد:",
    "approval.shell": "الصدفة:",
    "approval.query": "البحث:",
    "approval.addresses": "العناوين:",
    "approval.mcp_server": "الخادم:",
    "approval.mcp_tool": "الأداة:",
    "approval.path": "الملف:",
    "about.keys": "اختصارات لوحة المفاتيح",
    "keys.new_chat": "محادثة جديدة",
    "keys.search": "البحث في المحادثات",
    "keys.focus_prompt": "الانتقال إلى مربع الرسالة",
    "keys.stop": "إيقاف الإجابة الجارية",
    "health.summary": "الخلاصة",
    "health.ok": "✓",
    "health.missing": "✗",
    "health.fix": "الحل:",
    "health.fix.start_server": "شغّل خادم {server} بالأمر {command}",
    "health.fix.start_other": "شغّل خادم {server} أو اختر محركاً آخر في ملف الإعدادات config/zorvik.json",
    "health.fix.pull": "نزّل النموذج بالأمر {command}",
    "health.fix.server_first": "شغّل خادم النماذج أولاً",
    "health.fix.deep_local": "نزّل النموذج العميق المذكور في models.deep_local_model في ملف الإعدادات",
    "health.fix.cloud": "أضف مفتاح المزوّد السحابي (ZORVIK_CLOUD_API_KEY) إلى ملف ‎.env في مجلد زورفيك؛ هذا اختياري",
    "health.fix.tools": "لا أدوات متاحة؛ راجع سياسة الأدوات في ملف الإعدادات",
    "health.fix.roots": "أضف مجلداً إلى policy.read_roots و policy.write_roots في ملف الإعدادات config/zorvik.json",
    "health.fix.setup": "ثبّته ثم اضغط تحديث",
    "health.runtime": "خادم النماذج:",
    "health.running": "يعمل",
    "health.not_running": "لا يعمل",
    "health.models": "النماذج:",
    "health.chat": "المحادثة:",
    "health.deep_local": "المحلي العميق:",
    "health.cloud": "السحابي:",
    "health.ready": "جاهز",
    "health.not_ready": "غير جاهز",
    "health.not_configured": "غير مهيأ",
    "health.tools": "الأدوات المتاحة:",
    "health.roots": "المجلدات المسموحة:",
    "health.component.running": "يعمل",
    "health.component.ready": "جاهز",
    "health.component.installed": "مثبّت",
    "health.component.not_installed": "غير مثبّت",
    "health.optional": "(اختياري)",
    "health.setup_ready": "الإعداد مكتمل.",
    "health.setup_attention": "الإعداد يحتاج إلى انتباهك.",
    "health.details": "التفاصيل الكاملة لحالة الوكيل",
    "health.setup_details": "التفاصيل الكاملة للإعداد",
    "health.unknown": "لم تصل حالة الوكيل بعد.",
    "health.field.name": "الاسم",
    "health.field.version": "الإصدار",
    "health.field.ollama": "خادم Ollama يعمل",
    "health.field.models": "النماذج",
    "health.field.ollama_models": "نماذج Ollama",
    "health.field.llama_cpp_models": "نماذج llama.cpp",
    "health.field.vllm_models": "نماذج vLLM",
    "health.field.local_runtimes": "المحركات المحلية",
    "health.field.active_local_runtime": "المحرك المستخدم",
    "health.field.active_local_model": "النموذج المستخدم",
    "health.field.local_model_ready": "النموذج المحلي جاهز",
    "health.field.deep_local_model_ready": "النموذج العميق جاهز",
    "health.field.cloud_configured": "السحابي مهيأ",
    "health.field.search_provider": "خدمة البحث",
    "health.field.parallel_tools": "تشغيل الأدوات بالتوازي",
    "health.field.task_engine": "محرك المهام",
    "health.field.coding_workspace": "مساحة البرمجة",
    "health.field.tools": "الأدوات",
    "health.field.read_roots": "مجلدات القراءة",
    "health.field.write_roots": "مجلدات الكتابة",
    "health.field.id": "المعرّف",
    "health.field.label": "الاسم",
    "health.field.local": "محلي",
    "health.field.healthy": "يعمل",
    "health.field.capabilities": "القدرات",
    "health.field.error": "الخطأ",
    "health.field.base_url": "العنوان",
    "health.field.ready": "جاهز",
    "health.field.platform": "النظام",
    "health.field.first_run": "التشغيل الأول",
    "health.field.components": "المكوّنات",
    "health.field.completed_at": "اكتمل في",
    "health.field.required": "مطلوب",
    "health.field.installed": "مثبّت",
    "health.field.detail": "التفصيل",
    "health.field.description": "الوصف",
    "health.field.why": "لماذا",
    "health.field.estimate": "المدة التقديرية",
    "health.field.state_path": "ملف الحالة",
    "health.field.home": "مجلد التطبيق"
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
    "health.title": "Health and setup",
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
    "error.events": "Lost the connection to Zorvik; retrying…",
    "nav.label": "Zorvik's sections",
    "chat.prompt_label": "Your message",
    "chat.stop": "Stop",
    "chat.stopped": "Answer stopped",
    "chat.editing": "Editing your last message: what you send replaces it and everything after it.",
    "chat.cancel_edit": "Cancel editing",
    "chat.copy_answer": "Copy answer",
    "chat.regenerate": "Regenerate",
    "chat.edit": "Edit",
    "chat.answered_by": "Answered by",
    "chat.answer_complete": "Answer complete",
    "steps.title": "Steps ({count})",
    "steps.route": "Route:",
    "steps.running": "running…",
    "steps.done": "done",
    "steps.failed": "failed",
    "steps.stopped": "stopped",
    "steps.seconds": "{seconds} s",
    "steps.tool_started": "Tool {tool} started",
    "steps.approval_asked": "Waiting for your approval:",
    "steps.approval_approved": "You approved:",
    "steps.approval_refused": "You refused:",
    "steps.approval_withdrawn": "Approval withdrawn:",
    "welcome.title": "Welcome to Zorvik",
    "welcome.body": "Ask me anything, or ask me to work on your files and folders. I ask before changing anything.",
    "welcome.example.files": "Which files are in my documents folder?",
    "welcome.example.explain": "Explain the difference between Python and C++ in short",
    "welcome.example.code": "Write a JavaScript function that reverses a string",
    "welcome.example.write": "Create a notes file called ideas.txt",
    "welcome.needs": "Still to set up:",
    "conversations.search": "Search titles and messages",
    "conversations.match_title": "In the title:",
    "conversations.none_found": "No conversation matches.",
    "conversations.found.one": "1 result",
    "conversations.found.other": "{count} results",
    "conversations.messages.one": "1 message",
    "conversations.messages.other": "{count} messages",
    "approval.diff": "Changes",
    "approval.lines_shown": "{shown} of {total} lines shown",
    "approval.missing": "The preview no longer exists; approve only if you know what will happen.",
    "approval.changed_on_disk": "The file changed since the preview: approving will be refused and a new preview is needed.",
    "approval.repository": "Repository:",
    "approval.operation.create": "Create",
    "approval.operation.update": "Change",
    "approval.operation.modify": "Change",
    "approval.operation.append": "Append to",
    "approval.operation.delete": "Delete",
    "approval.operation.rename": "Rename",
    "approval.command": "The command as it will run:",
    "approval.cwd": "Folder:",
    "approval.shell": "Shell:",
    "approval.query": "Search:",
    "approval.addresses": "Addresses:",
    "approval.mcp_server": "Server:",
    "approval.mcp_tool": "Tool:",
    "approval.path": "File:",
    "about.keys": "Keyboard shortcuts",
    "keys.new_chat": "New conversation",
    "keys.search": "Search the conversations",
    "keys.focus_prompt": "Go to the message box",
    "keys.stop": "Stop the running answer",
    "health.summary": "Summary",
    "health.ok": "✓",
    "health.missing": "✗",
    "health.fix": "Fix:",
    "health.fix.start_server": "start the {server} server with {command}",
    "health.fix.start_other": "start the {server} server, or choose another runtime in the settings file config/zorvik.json",
    "health.fix.pull": "download the model with {command}",
    "health.fix.server_first": "start the model server first",
    "health.fix.deep_local": "download the deep model named in models.deep_local_model of the settings file",
    "health.fix.cloud": "add the cloud provider's key (ZORVIK_CLOUD_API_KEY) to the .env file in Zorvik's folder; this is optional",
    "health.fix.tools": "no tools are offered; check the tool policy in the settings file",
    "health.fix.roots": "add a folder to policy.read_roots and policy.write_roots in the settings file config/zorvik.json",
    "health.fix.setup": "install it, then press Refresh",
    "health.runtime": "Model server:",
    "health.running": "running",
    "health.not_running": "not running",
    "health.models": "Models:",
    "health.chat": "Chat:",
    "health.deep_local": "Deep local:",
    "health.cloud": "Cloud:",
    "health.ready": "ready",
    "health.not_ready": "not ready",
    "health.not_configured": "not configured",
    "health.tools": "Tools offered:",
    "health.roots": "Allowed folders:",
    "health.component.running": "running",
    "health.component.ready": "ready",
    "health.component.installed": "installed",
    "health.component.not_installed": "not installed",
    "health.optional": "(optional)",
    "health.setup_ready": "Setup is complete.",
    "health.setup_attention": "Setup needs your attention.",
    "health.details": "All details of the agent's health",
    "health.setup_details": "All details of the setup",
    "health.unknown": "The agent's health has not arrived yet.",
    "health.field.name": "Name",
    "health.field.version": "Version",
    "health.field.ollama": "Ollama server running",
    "health.field.models": "Models",
    "health.field.ollama_models": "Ollama models",
    "health.field.llama_cpp_models": "llama.cpp models",
    "health.field.vllm_models": "vLLM models",
    "health.field.local_runtimes": "Local runtimes",
    "health.field.active_local_runtime": "Runtime in use",
    "health.field.active_local_model": "Model in use",
    "health.field.local_model_ready": "Local model ready",
    "health.field.deep_local_model_ready": "Deep model ready",
    "health.field.cloud_configured": "Cloud configured",
    "health.field.search_provider": "Search service",
    "health.field.parallel_tools": "Tools run in parallel",
    "health.field.task_engine": "Task engine",
    "health.field.coding_workspace": "Coding workspace",
    "health.field.tools": "Tools",
    "health.field.read_roots": "Folders to read",
    "health.field.write_roots": "Folders to write",
    "health.field.id": "Id",
    "health.field.label": "Name",
    "health.field.local": "Local",
    "health.field.healthy": "Running",
    "health.field.capabilities": "Capabilities",
    "health.field.error": "Error",
    "health.field.base_url": "Address",
    "health.field.ready": "Ready",
    "health.field.platform": "System",
    "health.field.first_run": "First run",
    "health.field.components": "Components",
    "health.field.completed_at": "Completed at",
    "health.field.required": "Required",
    "health.field.installed": "Installed",
    "health.field.detail": "Detail",
    "health.field.description": "Description",
    "health.field.why": "Why",
    "health.field.estimate": "Estimated time",
    "health.field.state_path": "State file",
    "health.field.home": "Application folder"
  }
};

export const LANGUAGES = Object.freeze({ ar: "rtl", en: "ltr" });
const STORAGE_KEY = "zorvik.language";

let current = "ar";
let catalog = {};

export function language() {
  return current;
}

// The choice saved in the page, else `fallback` (the settings' language)
// when the page knows it, else Arabic.
export function saved_language(fallback) {
  try {
    const saved = localStorage.getItem(STORAGE_KEY);
    if (saved in LANGUAGES) return saved;
  } catch {
    // Storage may be unavailable; the settings' language or Arabic stands.
  }
  return fallback in LANGUAGES ? fallback : "ar";
}

// Text for `key` with "{name}" placeholders filled in. Falls back to
// Arabic, then to the key itself.
export function t(key, values = {}) {
  const text = catalog[key] ?? TEXTS[current][key] ?? TEXTS.ar[key] ?? key;
  return text.replace(/\{(\w+)\}/g, (whole, name) => (name in values ? String(values[name]) : whole));
}

// A count in words through the language's plural rules: `key` + "." + the
// category ("zero", "one", "two", "few", "many", "other"), falling back to
// `key` + ".other". Digits stay Latin in both languages.
export function count_text(key, count) {
  const category = new Intl.PluralRules(current).select(count);
  const chosen = has_text(`${key}.${category}`) ? `${key}.${category}` : `${key}.other`;
  return t(chosen, { count: String(count) });
}

let time_zone;

// The time zone dates are shown in (the settings' identity.timezone); an
// unknown one leaves the system's.
export function set_time_zone(zone) {
  time_zone = undefined;
  if (!zone) return;
  try {
    new Intl.DateTimeFormat("en", { timeZone: zone });
    time_zone = zone;
  } catch {
    // Not a zone this browser knows.
  }
}

// A stored time stamp (ISO 8601) as the page's language writes a date and
// time; "" for a missing or unreadable one.
export function format_date(stamp) {
  const date = new Date(stamp ?? "");
  if (!stamp || Number.isNaN(date.getTime())) return "";
  return new Intl.DateTimeFormat(`${current}-u-nu-latn`, { dateStyle: "long", timeStyle: "short", timeZone: time_zone }).format(date);
}

// Like t(), as nodes: each placeholder's value isolated in a <bdi>, so that
// a title or a path placed inside a sentence keeps its own direction.
export function t_nodes(key, values = {}) {
  const fragment = document.createDocumentFragment();
  const text = catalog[key] ?? TEXTS[current][key] ?? TEXTS.ar[key] ?? key;
  let at = 0;
  for (const match of text.matchAll(/\{(\w+)\}/g)) {
    if (!(match[1] in values)) continue;
    fragment.append(text.slice(at, match.index));
    const isolated = document.createElement("bdi");
    isolated.textContent = String(values[match[1]]);
    fragment.append(isolated);
    at = match.index + match[0].length;
  }
  fragment.append(text.slice(at));
  return fragment;
}

// A message the program sends as {key, params, text}: through the catalog
// in the page's language when the key is known, else the program's text.
export function localized_text(detail) {
  if (!detail || typeof detail !== "object") return typeof detail === "string" ? detail : "";
  if (typeof detail.key === "string" && has_text(detail.key)) return t(detail.key, detail.params ?? {});
  return typeof detail.text === "string" ? detail.text : "";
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
  for (const element of document.querySelectorAll("[data-aria-label]")) element.setAttribute("aria-label", t(element.dataset.ariaLabel));
  document.title = t("app.title");
}

// Remembers the person's own choice; it wins over the settings' language.
export function remember_language(code) {
  try {
    localStorage.setItem(STORAGE_KEY, code);
  } catch {
    // Not remembered; the page still switches.
  }
}
