#include "zorvik/tools/skills.hpp"

#include <algorithm>
#include <array>

#include "zorvik/core/app_paths.hpp"
#include "zorvik/platform/error.hpp"
#include "zorvik/platform/fs.hpp"
#include "zorvik/platform/text.hpp"

namespace zorvik {
namespace {

constexpr long long MAX_MATCH_LIMIT = 5;
constexpr std::size_t KEYWORD_LENGTH_CAP = 24;
constexpr long long KEYWORD_BONUS = 4;

constexpr std::array<std::string_view, 11> SKILL_FIELDS{
    "id",       "name_ar",         "name_en",            "description_ar", "description_en", "task_type",
    "keywords", "preferred_tools", "model_capabilities", "guidance_ar",    "guidance_en"};

const Json& field(const Json& object, std::string_view name) {
  const auto found = object.find(name);
  if (found == object.end()) throw ValidationError("skill field \"" + std::string(name) + "\" is missing");
  return *found;
}

std::string text_field(const Json& object, std::string_view name) {
  const Json& value = field(object, name);
  if (!value.is_string()) throw ValidationError("skill field \"" + std::string(name) + "\" must be a text");
  return value.get<std::string>();
}

std::vector<std::string> list_field(const Json& object, std::string_view name) {
  const Json& value = field(object, name);
  const bool texts = value.is_array() && std::all_of(value.begin(), value.end(), [](const Json& item) {
                       return item.is_string();
                     });
  if (!texts) throw ValidationError("skill field \"" + std::string(name) + "\" must be a list of texts");
  return value.get<std::vector<std::string>>();
}

bool is_skill_field(std::string_view name) {
  return std::find(SKILL_FIELDS.begin(), SKILL_FIELDS.end(), name) != SKILL_FIELDS.end();
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out.append(separator);
    out.append(item);
  }
  return out;
}

}  // namespace

Json SkillDescriptor::to_dict() const {
  return Json{{"id", id},
              {"name_ar", name_ar},
              {"name_en", name_en},
              {"description_ar", description_ar},
              {"description_en", description_en},
              {"task_type", task_type},
              {"keywords", keywords},
              {"preferred_tools", preferred_tools},
              {"model_capabilities", model_capabilities},
              {"guidance_ar", guidance_ar},
              {"guidance_en", guidance_en}};
}

SkillDescriptor SkillDescriptor::from_dict(const Json& object) {
  if (!object.is_object()) throw ValidationError("a skill must be a JSON object");
  for (const auto& [name, value] : object.items()) {
    if (!is_skill_field(name)) throw ValidationError("unknown skill field \"" + name + "\"");
  }
  return SkillDescriptor{
      .id = text_field(object, "id"),
      .name_ar = text_field(object, "name_ar"),
      .name_en = text_field(object, "name_en"),
      .description_ar = text_field(object, "description_ar"),
      .description_en = text_field(object, "description_en"),
      .task_type = text_field(object, "task_type"),
      .keywords = list_field(object, "keywords"),
      .preferred_tools = list_field(object, "preferred_tools"),
      .model_capabilities = list_field(object, "model_capabilities"),
      .guidance_ar = text_field(object, "guidance_ar"),
      .guidance_en = text_field(object, "guidance_en"),
  };
}

Json SkillMatch::to_dict() const {
  Json record = skill.to_dict();
  record["match_score"] = match_score;
  record["matched_keywords"] = matched_keywords;
  return record;
}

SkillCatalog::SkillCatalog(std::vector<SkillDescriptor> skills)
    : SkillCatalog(skills.empty() ? read_skills_file(packaged_path()) : std::move(skills), AsGiven{}) {}

SkillCatalog::SkillCatalog(std::vector<SkillDescriptor> skills, AsGiven) : skills_(std::move(skills)) {
  folded_keywords_.reserve(skills_.size());
  for (const SkillDescriptor& skill : skills_) {
    std::vector<std::string> folded;
    folded.reserve(skill.keywords.size());
    for (const std::string& keyword : skill.keywords) folded.push_back(text::fold_case(keyword));
    folded_keywords_.push_back(std::move(folded));
  }
}

SkillCatalog SkillCatalog::from_file(const std::filesystem::path& path) {
  return SkillCatalog(read_skills_file(path), AsGiven{});
}

std::vector<SkillDescriptor> SkillCatalog::read_skills_file(const std::filesystem::path& path) {
  const Json document = json::parse(fs::read_file(path));
  const auto list = document.is_object() ? document.find("skills") : document.end();
  if (list == document.end() || !list->is_array()) {
    throw ValidationError("skills file " + path.string() + " has no \"skills\" list");
  }
  std::vector<SkillDescriptor> skills;
  skills.reserve(list->size());
  for (const Json& object : *list) {
    try {
      skills.push_back(SkillDescriptor::from_dict(object));
    } catch (const ValidationError& error) {
      throw ValidationError("skills file " + path.string() + ", skill " + std::to_string(skills.size() + 1) +
                            ": " + error.what());
    }
  }
  return skills;
}

std::filesystem::path SkillCatalog::packaged_path() {
  return materialized_resources() / "content" / "skills.json";
}

std::vector<SkillMatch> SkillCatalog::match(std::string_view objective, long long limit) const {
  const std::string folded = text::fold_case(objective);
  std::vector<SkillMatch> matches;
  for (std::size_t index = 0; index < skills_.size(); ++index) {
    std::vector<std::string> matched;
    long long score = 0;
    for (std::size_t k = 0; k < folded_keywords_[index].size(); ++k) {
      if (folded.find(folded_keywords_[index][k]) == std::string::npos) continue;
      const std::string& keyword = skills_[index].keywords[k];
      matched.push_back(keyword);
      score += static_cast<long long>(std::min(text::length(keyword), KEYWORD_LENGTH_CAP)) + KEYWORD_BONUS;
    }
    if (matched.empty()) continue;
    matches.push_back(SkillMatch{.skill = skills_[index], .match_score = score, .matched_keywords = std::move(matched)});
  }
  std::stable_sort(matches.begin(), matches.end(),
                   [](const SkillMatch& a, const SkillMatch& b) { return a.match_score > b.match_score; });
  const auto kept = static_cast<std::size_t>(std::clamp<long long>(limit, 1, MAX_MATCH_LIMIT));
  matches.resize(std::min(matches.size(), kept));
  return matches;
}

std::string SkillCatalog::guidance(std::string_view objective, std::string_view locale) const {
  const std::vector<SkillMatch> best = match(objective, 1);
  if (best.empty()) return "";
  const SkillDescriptor& skill = best.front().skill;
  const std::string tools = join(skill.preferred_tools, ", ");
  if (locale == "en") {
    return "\nReviewed local skill: " + skill.name_en + ". " + skill.guidance_en + " Preferred tools: " + tools + ".";
  }
  return "\nمهارة محلية مراجعة: " + skill.name_ar + ". " + skill.guidance_ar + " الأدوات المفضلة: " + tools + ".";
}

std::vector<std::string> SkillCatalog::preferred_tools(std::string_view objective) const {
  std::vector<std::string> tools;
  for (const SkillMatch& found : match(objective, 2)) {
    for (const std::string& tool : found.skill.preferred_tools) {
      if (std::find(tools.begin(), tools.end(), tool) == tools.end()) tools.push_back(tool);
    }
  }
  return tools;
}

}  // namespace zorvik
