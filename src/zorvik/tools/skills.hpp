// The reviewed skills: task playbooks shipped with the program.
//
// Each skill names the words that identify its kind of task, the tools that
// suit it, the model capabilities it needs and a short guidance text in
// Arabic and English. `SkillCatalog` matches a prompt against the keywords
// (a case-folded substring test, local and deterministic) so that the agent
// can add the best skill's guidance to its system prompt, the tool registry
// can offer the preferred tools of the two best skills, and the local
// strategy can pick a task type and model capabilities.
//
// The packaged catalog is `content/skills.json` of the resources:
//   {"skills": [{"id": ..., "name_ar": ..., ..., "guidance_en": ...}, ...]}
// with exactly the fields of SkillDescriptor in each skill; the catalog's
// order is the file's order.
//
// Thread-safety: a SkillCatalog is immutable after construction; every
// member may be called from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "zorvik/platform/json.hpp"

namespace zorvik {

struct SkillDescriptor {
  std::string id;
  std::string name_ar;
  std::string name_en;
  std::string description_ar;
  std::string description_en;
  std::string task_type;  // "general", "coding", "reasoning" or "research"
  std::vector<std::string> keywords;
  std::vector<std::string> preferred_tools;  // in order of preference
  std::vector<std::string> model_capabilities;
  std::string guidance_ar;
  std::string guidance_en;

  // The record form: exactly the fields above, in this order.
  Json to_dict() const;

  // Reads a skill object. Throws ValidationError naming the field when one
  // is missing, has the wrong type, or is not one of the fields above.
  static SkillDescriptor from_dict(const Json& object);

  bool operator==(const SkillDescriptor&) const = default;
};

struct SkillMatch {
  SkillDescriptor skill;
  long long match_score = 0;
  std::vector<std::string> matched_keywords;  // in the skill's keyword order

  // The skill's record followed by "match_score" and "matched_keywords".
  Json to_dict() const;
};

class SkillCatalog {
 public:
  static constexpr long long DEFAULT_MATCH_LIMIT = 3;

  // The given skills, or the packaged file when the list is empty. Throws
  // FileNotFoundError/OsError when the file cannot be read, JsonParseError
  // when it is not JSON and ValidationError when its shape is wrong.
  explicit SkillCatalog(std::vector<SkillDescriptor> skills = {});

  // The skills of one skills file, also when it lists none (same failures
  // as above).
  static SkillCatalog from_file(const std::filesystem::path& path);
  // The validated skill records of one skills file, in file order.
  static std::vector<SkillDescriptor> read_skills_file(const std::filesystem::path& path);
  // content/skills.json of the packaged resources.
  static std::filesystem::path packaged_path();

  // In catalog order.
  const std::vector<SkillDescriptor>& skills() const { return skills_; }

  // The skills that share a keyword with the objective, best first: each
  // matched keyword scores its length in characters (at most 24) plus 4;
  // equal scores keep catalog order. At most `limit` matches, the limit
  // taken in 1..5.
  std::vector<SkillMatch> match(std::string_view objective, long long limit = DEFAULT_MATCH_LIMIT) const;

  // A line feed and the best skill's name, guidance and preferred tools, in
  // English for the locale code "en" and in Arabic for any other; "" when
  // no skill matches. Expects a normalised locale code.
  std::string guidance(std::string_view objective, std::string_view locale = "ar") const;

  // The preferred tools of the two best matches, each name once, the best
  // skill's first. Names are not checked against any registry.
  std::vector<std::string> preferred_tools(std::string_view objective) const;

 private:
  // Exactly these skills, even none (a skills file may be empty).
  struct AsGiven {};
  SkillCatalog(std::vector<SkillDescriptor> skills, AsGiven);

  std::vector<SkillDescriptor> skills_;
  // Case-folded keywords, parallel to each skill's keywords.
  std::vector<std::vector<std::string>> folded_keywords_;
};

}  // namespace zorvik
