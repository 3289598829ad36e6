#include "zorvik/tools/builtin_tools.hpp"


#include "zorvik/platform/error.hpp"
#include "zorvik/platform/json.hpp"

namespace zorvik {

namespace {

enum class Presence { Optional, Required };
constexpr Presence REQUIRED = Presence::Required;
constexpr Presence OPTIONAL = Presence::Optional;

// One parameter: its JSON type ("array" means an array of strings) and its
// further schema keywords as JSON text (enum, default, minimum, maximum,
// minItems, maxItems, in that order), or "" when it has none.
struct ParameterRow {
  std::string_view name;
  std::string_view type;
  Presence presence;
  std::string_view constraints;
};

struct ToolRow {
  std::string_view name;
  std::string_view description;
  std::vector<ParameterRow> parameters;
  std::string_view risk;
};

// The catalogue, in registration order. Descriptions are what models read:
// change them only together with the agent's system prompt.
const std::vector<ToolRow>& catalogue_rows() {
  static const std::vector<ToolRow> rows = {
        {"list_drives",
         "عرض أقراص الجهاز المتاحة والسعة والمساحة الحرة ونطاق السماح دون قراءة الملفات",
         {},
         "safe"},
        {"known_folders",
         "إرجاع المسارات المطلقة لمجلدات المستخدم الشائعة مثل سطح المكتب والمستندات والتنزيلات دون قراءة محتوياتها",
         {},
         "safe"},
        {"analyze_drive",
         "تحليل بنية قرص أو مجلد من البيانات الوصفية فقط: المجلدات والأنواع والأحجام وأكبر الملفات ومرشحات الفوضى. استخدم quick للسؤال العادي وstandard أو deep للتحليل الموسع",
         {{"path", "string", REQUIRED, ""}, {"mode", "string", OPTIONAL, R"({"enum": ["quick", "standard", "deep"], "default": "standard"})"}},
         "safe"},
        {"list_directory",
         "عرض محتويات مجلد مسموح دون قراءة محتوى الملفات",
         {{"path", "string", REQUIRED, ""}, {"limit", "integer", OPTIONAL, R"({"default": 100})"}},
         "safe"},
        {"read_text_file",
         "قراءة ملف نصي مسموح بحجم محدود، مع احترام ملفات الأسرار",
         {{"path", "string", REQUIRED, ""}},
         "safe"},
        {"search_files",
         "بحث موجه وسريع باستخدام rg داخل جذر مسموح مع استبعاد التبعيات",
         {{"root", "string", REQUIRED, ""}, {"pattern", "string", REQUIRED, ""}, {"glob", "string", OPTIONAL, ""}},
         "safe"},
        {"find_files",
         "العثور على ملفات ومجلدات بالاسم داخل قرص أو جذر مسموح دون قراءة محتواها",
         {{"root", "string", REQUIRED, ""}, {"query", "string", REQUIRED, ""}, {"kind", "string", OPTIONAL, R"({"enum": ["any", "file", "dir"], "default": "any"})"}, {"limit", "integer", OPTIONAL, R"({"default": 100, "minimum": 1, "maximum": 500})"}},
         "safe"},
        {"system_status",
         "عرض حالة النظام وOllama والنماذج المتوفرة دون معلومات حساسة",
         {},
         "safe"},
        {"hardware_profile",
         "فحص محلي آمن للمعالج وRAM وGPU وVRAM والمساحة الحرة دون أرقام تسلسلية أو معرفات شبكة",
         {},
         "safe"},
        {"recommend_local_models",
         "ترتيب نماذج زورفيك المفتوحة وفق عتاد الجهاز ونوع المهمة مع تفسير التوافق قبل التنزيل",
         {{"task_type", "string", OPTIONAL, R"({"enum": ["general", "coding", "reasoning", "research"], "default": "general"})"}, {"limit", "integer", OPTIONAL, R"({"default": 5, "minimum": 1, "maximum": 10})"}},
         "safe"},
        {"list_local_skills",
         "عرض كتالوج مهارات زورفيك المحلية المراجعة وخطواتها وأدواتها دون تنفيذ أي تغيير",
         {},
         "safe"},
        {"recommend_local_strategy",
         "بناء استراتيجية محلية قابلة للتفسير تطابق الهدف مع مهارة مراجعة وأدوات متاحة ونماذج مفتوحة تلائم عتاد الجهاز",
         {{"objective", "string", REQUIRED, ""}, {"limit", "integer", OPTIONAL, R"({"default": 3, "minimum": 1, "maximum": 5})"}},
         "safe"},
        {"web_fetch",
         "جلب صفحة ويب عامة بحجم محدود. لا يرسل ملفات محلية",
         {{"url", "string", REQUIRED, ""}},
         "safe"},
        {"web_search",
         "بحث الإنترنت عن أحدث المعلومات. يعيد عناوين وروابط ومقتطفات وتوقيت الاسترجاع. استخدم recency للحداثة",
         {{"query", "string", REQUIRED, ""}, {"recency", "string", OPTIONAL, R"({"enum": ["day", "week", "month", "year"]})"}, {"domains", "array", OPTIONAL, ""}, {"max_results", "integer", OPTIONAL, R"({"default": 6})"}},
         "safe"},
        {"official_docs_search",
         "بحث مقيد في نطاقات الوثائق الرسمية فقط. يجب تقديم domains الرسمية، وأعد الروابط في الإجابة",
         {{"query", "string", REQUIRED, ""}, {"domains", "array", REQUIRED, R"({"minItems": 1})"}, {"max_results", "integer", OPTIONAL, R"({"default": 6})"}},
         "safe"},
        {"parallel_web_research",
         "تشغيل 2 إلى 6 استعلامات بحث مستقلة بالتوازي لمقارنة موضوع أو جمع أحدث المعلومات بسرعة",
         {{"queries", "array", REQUIRED, R"({"minItems": 2, "maxItems": 6})"}, {"recency", "string", OPTIONAL, R"({"enum": ["day", "week", "month", "year"]})"}, {"domains", "array", OPTIONAL, ""}, {"official_only", "boolean", OPTIONAL, R"({"default": false})"}, {"max_results_each", "integer", OPTIONAL, R"({"default": 4})"}},
         "safe"},
        {"fetch_web_pages",
         "جلب واستخراج النص من عدة روابط عامة بالتوازي بعد البحث، مع منع العناوين المحلية",
         {{"urls", "array", REQUIRED, R"({"minItems": 1, "maxItems": 8})"}, {"max_chars_each", "integer", OPTIONAL, R"({"default": 6000})"}},
         "safe"},
        {"deep_research_report",
         "بحث متعدد المراحل مع تنويع الاستعلامات وإزالة التكرار وترتيب الثقة واستشهادات قابلة للفتح",
         {{"question", "string", REQUIRED, ""}, {"official_domains", "array", OPTIONAL, ""}, {"recency", "string", OPTIONAL, R"({"enum": ["day", "week", "month", "year"]})"}, {"max_sources", "integer", OPTIONAL, R"({"minimum": 2, "maximum": 12})"}},
         "safe"},
        {"run_windows_command",
         "تنفيذ أمر Windows حقيقي عبر cmd.exe أو PowerShell في مجلد مسموح. الأوامر التدميرية محظورة وكل أمر مؤثر يحتاج موافقة",
         {{"command", "string", REQUIRED, ""}, {"cwd", "string", OPTIONAL, ""}, {"shell", "string", OPTIONAL, R"({"enum": ["cmd", "powershell"], "default": "cmd"})"}, {"timeout_seconds", "integer", OPTIONAL, R"({"default": 60, "minimum": 1, "maximum": 300})"}},
         "confirm"},
        {"run_command",
         "توافق خلفي لتنفيذ أمر PowerShell محلي ضمن السياسة والموافقة",
         {{"command", "string", REQUIRED, ""}, {"cwd", "string", OPTIONAL, ""}},
         "confirm"},
        {"remember",
         "حفظ ملاحظة غير حساسة في الذاكرة المحلية طويلة الأمد",
         {{"text", "string", REQUIRED, ""}, {"tags", "string", OPTIONAL, ""}},
         "confirm"},
        {"recall",
         "البحث في ملاحظات الذاكرة المحلية",
         {{"query", "string", REQUIRED, ""}},
         "safe"},
        {"project_overview",
         "ملخص آمن لمشروع: الملفات الجذرية، نوع التقنية، Git، وتعليمات الوكلاء دون فحص التبعيات",
         {{"path", "string", REQUIRED, ""}},
         "safe"},
        {"read_project_context",
         "قراءة ملفات AGENTS.md وREADME.md المرتبطة بمسار مشروع ضمن حدود الحجم",
         {{"path", "string", REQUIRED, ""}},
         "safe"},
        {"git_status",
         "عرض حالة Git الحالية والمستودع والفرع دون تعديل أي شيء",
         {{"path", "string", REQUIRED, ""}},
         "safe"},
        {"preview_file_change",
         "معاينة إنشاء أو تعديل ملف UTF-8 نصي أو برمجي أو JSON/JSONL/CSV/TSV/XML/TOML. لا يكتب شيئاً ويعيد change_id وفرقاً للمراجعة، ويختار اسماً مرقماً آمناً إذا كان ملف create موجوداً",
         {{"path", "string", REQUIRED, ""}, {"operation", "string", REQUIRED, R"({"enum": ["create", "overwrite", "append", "replace"]})"}, {"content", "string", OPTIONAL, ""}, {"old_text", "string", OPTIONAL, ""}, {"new_text", "string", OPTIONAL, ""}, {"format", "string", OPTIONAL, R"({"enum": ["auto", "text", "json", "jsonl", "csv", "tsv", "xml", "toml"], "default": "auto"})"}},
         "safe"},
        {"apply_file_change",
         "تطبيق تغيير ملف سبق فحصه مع كتابة ذرية ونسخة احتياطية للتعديل",
         {{"change_id", "string", REQUIRED, ""}},
         "confirm"},
        {"create_directory",
         "إنشاء مجلد ومساراته الأب داخل جذر كتابة مسموح وفق مستوى الوصول الحالي",
         {{"path", "string", REQUIRED, ""}},
         "confirm"},
        {"write_text_file",
         "إنشاء ملاحظة نصية بسيطة داخل جذور الكتابة بعد موافقة. لتغييرات الكود استخدم preview_patch",
         {{"path", "string", REQUIRED, ""}, {"content", "string", REQUIRED, ""}, {"overwrite", "boolean", OPTIONAL, R"({"default": false})"}},
         "confirm"},
        {"replace_text",
         "استبدال نص بسيط مطابق مرة واحدة بعد موافقة. لتغييرات الكود استخدم preview_patch",
         {{"path", "string", REQUIRED, ""}, {"old_text", "string", REQUIRED, ""}, {"new_text", "string", REQUIRED, ""}},
         "confirm"},
        {"inspect_code_project",
         "فحص حدود مشروع البرمجة وتعليماته وأوامر الاختبار والبناء المتاحة دون تعديل",
         {{"path", "string", REQUIRED, ""}},
         "safe"},
        {"index_repository",
         "بناء أو تحديث فهرس محلي incremental لملفات المستودع ورموزه وعلاقاته دون تعديل الملفات",
         {{"path", "string", REQUIRED, ""}},
         "safe"},
        {"prepare_repository_context",
         "فهرسة المستودع تدريجياً ثم إنشاء حزمة سياق مضغوطة قابلة للتتبع في استدعاء واحد؛ مناسب للنماذج المحلية لتقليل الجولات وحجم السياق",
         {{"path", "string", REQUIRED, ""}, {"objective", "string", REQUIRED, ""}, {"char_budget", "integer", OPTIONAL, R"({"default": 18000})"}},
         "safe"},
        {"search_repository",
         "بحث هجين في أسماء الملفات والرموز ومحتوى المستودع عبر BM25 مع أسطر مرجعية",
         {{"path", "string", REQUIRED, ""}, {"query", "string", REQUIRED, ""}, {"limit", "integer", OPTIONAL, R"({"default": 12})"}},
         "safe"},
        {"build_repository_context",
         "إنشاء حزمة سياق مضغوطة قابلة للتتبع إلى الملفات والأسطر مع قياس خفض السياق",
         {{"path", "string", REQUIRED, ""}, {"query", "string", REQUIRED, ""}, {"char_budget", "integer", OPTIONAL, R"({"default": 18000})"}},
         "safe"},
        {"discover_project_commands",
         "اكتشاف profiles مقيدة للبناء والاختبار والفحص، بما فيها Laravel وFlutter، من ملفات المشروع وAGENTS.md",
         {{"path", "string", REQUIRED, ""}},
         "safe"},
        {"run_project_command",
         "تشغيل profile مشروع مكتشف كوسائط مقيدة دون shell عام وبعد موافقة المستخدم",
         {{"path", "string", REQUIRED, ""}, {"profile_id", "string", REQUIRED, ""}},
         "confirm"},
        {"project_quality_plan",
         "بناء خطة جودة قابلة للمراجعة من profiles الفحص والتحليل والاختبار والبناء المكتشفة، دون تشغيل أي أمر",
         {{"path", "string", REQUIRED, ""}, {"include_build", "boolean", OPTIONAL, R"({"default": false})"}},
         "safe"},
        {"run_project_quality_checks",
         "تشغيل مجموعة محدودة من بوابات الجودة المكتشفة كوسائط مقيدة، بعد موافقة المستخدم",
         {{"path", "string", REQUIRED, ""}, {"profile_ids", "array", OPTIONAL, R"({"maxItems": 8})"}, {"include_build", "boolean", OPTIONAL, R"({"default": false})"}, {"stop_on_failure", "boolean", OPTIONAL, R"({"default": true})"}},
         "confirm"},
        {"preview_patch",
         "فحص Git unified diff دون تطبيقه وإرجاع change_id والملفات وإحصاء الأسطر للمراجعة",
         {{"path", "string", REQUIRED, ""}, {"patch", "string", REQUIRED, ""}},
         "safe"},
        {"apply_reviewed_patch",
         "تطبيق Patch سبق فحصه، على كل الملفات أو ملفات مختارة، بعد موافقة صريحة",
         {{"change_id", "string", REQUIRED, ""}, {"selected_files", "array", OPTIONAL, ""}},
         "confirm"},
        {"project_diff",
         "عرض Git diff الحالي للمشروع أو ملفات مختارة دون تعديل",
         {{"path", "string", REQUIRED, ""}, {"files", "array", OPTIONAL, ""}},
         "safe"},
        {"rename_path",
         "إعادة تسمية ملف داخل المشروع نفسه بعد موافقة، دون استبدال ملف موجود",
         {{"source", "string", REQUIRED, ""}, {"destination", "string", REQUIRED, ""}},
         "confirm"},
        {"create_isolated_worktree",
         "إنشاء Git worktree وفرع zorvik معزولين وخطة تراجع بعد موافقة",
         {{"path", "string", REQUIRED, ""}, {"label", "string", REQUIRED, ""}},
         "confirm"},
        {"remove_isolated_worktree",
         "إزالة Worktree نظيف تابع لزورفيك مع إبقاء فرعه للتراجع، بعد موافقة",
         {{"path", "string", REQUIRED, ""}, {"worktree", "string", REQUIRED, ""}},
         "confirm"},
        {"preview_worktree_merge",
         "فحص دمج فرع Worktree معزول وكشف التعارضات دون تغيير الفرع الأساسي",
         {{"path", "string", REQUIRED, ""}, {"worktree", "string", REQUIRED, ""}},
         "safe"},
        {"apply_worktree_merge",
         "دمج Worktree سبق فحصه، مع إلغاء تلقائي آمن إذا ظهر تعارض جديد",
         {{"merge_id", "string", REQUIRED, ""}},
         "confirm"},
  };
  return rows;
}

Json parameter_schema(const ParameterRow& row) {
  Json schema = Json::object();
  schema["type"] = row.type;
  if (row.type == "array") schema["items"] = Json{{"type", "string"}};
  if (row.constraints.empty()) return schema;
  const Json constraints = Json::parse(row.constraints);
  for (const auto& [key, value] : constraints.items()) schema[key] = value;
  return schema;
}

Json parameters_schema(const std::vector<ParameterRow>& rows) {
  Json schema = {{"type", "object"}, {"properties", Json::object()}};
  Json required = Json::array();
  for (const ParameterRow& row : rows) {
    schema["properties"][std::string(row.name)] = parameter_schema(row);
    if (row.presence == REQUIRED) required.push_back(row.name);
  }
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

std::vector<ToolSpec> build_specs() {
  std::vector<ToolSpec> specs;
  for (const ToolRow& row : catalogue_rows()) {
    specs.emplace_back(std::string(row.name), std::string(row.description), parameters_schema(row.parameters),
                       std::string(row.risk));
  }
  return specs;
}

}  // namespace

const std::vector<ToolSpec>& builtin_tool_specs() {
  static const std::vector<ToolSpec> specs = build_specs();
  return specs;
}

std::optional<ToolSpec> builtin_tool_spec(std::string_view name) {
  for (const ToolSpec& spec : builtin_tool_specs()) {
    if (spec.name == name) return spec;
  }
  return std::nullopt;
}

void register_builtin_tools(ToolRegistry& registry, const ToolHandlers& handlers) {
  for (const auto& [name, handler] : handlers) {
    if (!builtin_tool_spec(name)) throw ValidationError("not a built-in tool: " + name);
  }
  for (const ToolSpec& spec : builtin_tool_specs()) {
    const auto handler = handlers.find(spec.name);
    if (handler != handlers.end()) registry.register_tool(spec, handler->second);
  }
}

}  // namespace zorvik
