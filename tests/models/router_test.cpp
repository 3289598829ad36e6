/*
 * Tests the model router. Given Settings, a prompt, an optional mode, a flag for local context,
 * metric rows and optional hardware candidates, route returns a decision with provider, model,
 * score, fallbacks, task type, context budget and a reason. classify picks the task type from the
 * prompt, and score rates a candidate with or without a measured metric row. The tests pin exact
 * default scores, how profile and cost cap choose between cloud and local, and the rule that
 * private prompts stay on Ollama. They also check that hardware candidates take the place of the
 * configured models.
 */
#include "zorvik/models/router.hpp"

#include <gtest/gtest.h>

namespace zorvik {
namespace {

// The .invalid host cannot resolve; routing only reads these settings and never contacts the
// cloud.
Settings with_cloud(std::string profile = "balanced") {
  Settings settings;
  settings.models.cloud_provider = "custom";
  settings.models.cloud_base_url = "https://cloud.invalid/v1";
  settings.models.cloud_model = "big";
  settings.routing.profile = std::move(profile);
  return settings;
}

RouteDecision route(const Settings& settings, std::string_view prompt, std::optional<std::string> mode = std::nullopt,
                    bool has_local_context = false) {
  // Routes with no metric rows and no hardware candidates, so scores come from built-in defaults
  // only.
  return ModelRouter(settings).route(prompt, mode, has_local_context, {}, std::nullopt);
}

TEST(RouterTest, DefaultScoresOfTheConfiguredLocalModels) {
  const Settings settings;
  const ModelRouter router(settings);
  // With default Settings there is no cloud: qwen3.5:9b wins a general prompt at 0.6852, over
  // qwen3:32b at 0.6548.
  const auto general = route(settings, "مرحبا");
  EXPECT_EQ(general.model, "qwen3.5:9b");
  EXPECT_DOUBLE_EQ(general.score, 0.6852);
  ASSERT_EQ(general.fallbacks.size(), 1u);
  EXPECT_EQ(general.fallbacks[0], (RouteTarget{"ollama", "qwen3:32b"}));
  EXPECT_EQ(general.task_type, "general");
  EXPECT_EQ(general.context_char_budget, 60000);
  EXPECT_EQ(general.reason, "أفضل نتيجة لملف balanced ومهمة general وفق الجودة والزمن والكلفة (0 قياس فعلي)");
  EXPECT_NEAR(router.score(router.configured_local_candidate("qwen3:32b", "general"), nullptr), 0.6548, 1e-4);

  // A coding prompt flips the ranking: qwen3:32b scores 0.6893 against qwen3.5:9b at 0.6679.
  const auto coding = route(settings, "please fix this bug");
  EXPECT_EQ(coding.model, "qwen3:32b");
  EXPECT_DOUBLE_EQ(coding.score, 0.6893);
  EXPECT_NEAR(router.score(router.configured_local_candidate("qwen3.5:9b", "coding"), nullptr), 0.6679, 1e-4);
}

TEST(RouterTest, CloudCandidateAndProfiles) {
  const auto open = route(with_cloud(), "what is the capital of Oman?");
  EXPECT_EQ(open.provider, "cloud");
  EXPECT_DOUBLE_EQ(open.score, 0.7327);
  EXPECT_DOUBLE_EQ(open.estimated_cost_usd, 0.03);
  EXPECT_TRUE(open.local_content_allowed);

  const auto quality = route(with_cloud("quality"), "hello there");
  EXPECT_EQ(quality.provider, "cloud");
  EXPECT_DOUBLE_EQ(quality.score, 0.8427);
  const ModelRouter router(with_cloud("quality"));
  EXPECT_NEAR(router.score(router.configured_local_candidate("qwen3.5:9b", "general"), nullptr), 0.7684, 1e-4);
  EXPECT_NEAR(router.score(router.configured_local_candidate("qwen3:32b", "general"), nullptr), 0.7698, 1e-4);

  // A 0.02 cap is below the cloud's 0.03 estimate, which removes the cloud; a cap of 0.0 also
  // yields Ollama, so zero is not treated as no limit.
  Settings cheap = with_cloud();
  cheap.routing.max_cost_usd = 0.02;
  EXPECT_EQ(route(cheap, "hello").provider, "ollama");
  cheap.routing.max_cost_usd = 0.0;
  EXPECT_EQ(route(cheap, "hello").provider, "ollama");

  Settings deepseek = with_cloud();
  deepseek.models.cloud_provider = "deepseek";
  // The provider field carries the configured cloud_provider name instead of "cloud".
  EXPECT_EQ(route(deepseek, "hello").provider, "deepseek");
}

TEST(RouterTest, PrivateRequestsNeverLeaveTheMachine) {
  struct Case {
    std::string prompt;
    bool has_local_context;
  };
  // Matching ignores case ("SECRET", "File") and hits substrings ("Profile"); the last row has no
  // private wording and is kept local only by has_local_context.
  const Case cases[] = {
      {"اقرأ ملف التقرير", false},           {"افتح مجلد الصور", false},
      {"راجع مشروعي", false},                 {"ما حالة جهازي؟", false},
      {"هذا أمر خاص", false},                 {"كلمة سري", false},
      {"my password is", false},             {"the SECRET plan", false},
      {"open the File", false},              {"clean my Folder", false},
      {"my workspace", false},               {"LOCAL notes", false},
      {"update my Profile picture", false},  // "Profile" holds "file"
      {"ما عاصمة عمان؟", true},               // recalled memories, working context or history
  };
  // 4 modes times 4 profiles times 14 prompts gives 224 checks; none may pick a non-Ollama
  // provider or fallback.
  for (const std::string mode : {"auto", "local", "deep-local", "cloud"}) {
    for (const std::string profile : {"strict-local", "balanced", "quality", "budget"}) {
      for (const auto& row : cases) {
        SCOPED_TRACE(mode + " / " + profile + " / " + row.prompt);
        const auto decision = route(with_cloud(profile), row.prompt, mode, row.has_local_context);
        EXPECT_EQ(decision.provider, "ollama");
        EXPECT_FALSE(decision.local_content_allowed);
        for (const auto& fallback : decision.fallbacks) EXPECT_EQ(fallback.provider, "ollama");
      }
    }
  }
}

TEST(RouterTest, ReasonsForPrivacyAndModes) {
  const auto kept = route(with_cloud(), "open the file");
  EXPECT_TRUE(kept.reason.ends_with("؛ حُصر محلياً لحماية السياق"));
  // An explicit cloud mode on a private prompt gives the larger local model, no fallbacks, and a
  // reason suffix different from the automatic case.
  const auto refused = route(with_cloud(), "open the file", "cloud");
  EXPECT_EQ(refused.model, "qwen3:32b");
  EXPECT_TRUE(refused.reason.ends_with("؛ مُنعت السحابة لأن السياق محلي"));
  EXPECT_TRUE(refused.fallbacks.empty());

  // With no cloud configured, "cloud" mode lands on qwen3:32b like "deep-local", while "local"
  // gives qwen3.5:9b.
  const auto no_cloud = route(Settings{}, "hello", "cloud");
  EXPECT_EQ(no_cloud.model, "qwen3:32b");
  EXPECT_EQ(route(Settings{}, "hello", "local").model, "qwen3.5:9b");
  EXPECT_EQ(route(Settings{}, "hello", "deep-local").model, "qwen3:32b");
  // strict-local keeps a non-private prompt on Ollama even when a cloud is configured.
  EXPECT_EQ(route(with_cloud("strict-local"), "hello").provider, "ollama");
}

TEST(RouterTest, ConfiguredServerRuntimes) {
  Settings settings;
  settings.models.local_runtime = "llama_cpp";
  settings.models.llama_cpp_model = "gguf-model";
  // The llama_cpp runtime with a model set routes to llama_cpp and uses llama_cpp_model.
  const auto decision = route(settings, "hello", "local");
  EXPECT_EQ(decision.provider, "llama_cpp");
  EXPECT_EQ(decision.model, "gguf-model");
  settings.models.local_runtime = "vllm";
  EXPECT_EQ(route(settings, "hello").provider, "ollama");  // no vLLM model configured
}

TEST(RouterTest, Classification) {
  struct Case {
    std::string prompt;
    std::string task_type;
  };
  const Case cases[] = {
      {"fix the code and research it", "coding"},  // tie: coding comes first
      {"ابحث عن مصادر حديثة", "research"},
      {"حلل هذه المعمارية", "reasoning"},
      {std::string(4000, 'x'), "reasoning"},
      {"مرحبا", "general"},
      {"CODE", "coding"},
  };
  const ModelRouter router{Settings{}};
  for (const auto& row : cases) {
    // Only the first 40 characters go into the trace, so the long prompt does not flood failure
    // output.
    SCOPED_TRACE(row.prompt.substr(0, 40));
    EXPECT_EQ(router.classify(row.prompt), row.task_type);
  }
}

TEST(RouterTest, MeasuredMetricsReplaceTheDefaults) {
  const Settings settings;
  const ModelRouter router(settings);
  MetricRow row;
  row.provider = "ollama";
  row.model = "qwen3.5:9b";
  row.samples = 4;
  row.successes = 3;
  row.total_latency_seconds = 8.0;
  Candidate candidate = router.configured_local_candidate("qwen3.5:9b", "general");
  // success 0.75, latency 2.0 seconds
  const double expected = 0.9 * (0.48 * 0.82 + 0.27 * (1.0 / 3.0) + 0.1 * 1.0 + 0.15 * 0.75) + 0.1 * 0.5;
  // The tolerance of 1e-12 requires score to follow the same formula almost to the last bit.
  EXPECT_NEAR(router.score(candidate, &row), expected, 1e-12);

  // Later rows for the same target win; the measured count shows in the reason.
  MetricRow earlier = row;
  earlier.samples = 50;
  earlier.successes = 0;
  // The earlier row (50 samples, 0 successes) comes first; the reason counts 4 measurements,
  // showing that the later row was used.
  const auto decision = router.route("hello", std::nullopt, false, {earlier, row}, std::nullopt);
  EXPECT_NE(decision.reason.find("(4 قياس فعلي)"), std::string::npos);
}

TEST(RouterTest, HardwareCandidatesReplaceTheConfiguredOnes) {
  const Settings settings;
  // The first candidate has an empty provider, which the decision reports as ollama; the second
  // leaves every measured field unset and becomes the only fallback.
  std::vector<HardwareCandidate> hardware{{"", "small:3b", 0.7, 2.0, 0.9, 3}, {"ollama", "big:14b", std::nullopt,
                                                                             std::nullopt, std::nullopt, std::nullopt}};
  const auto decision = ModelRouter(settings).route("hello", std::nullopt, false, {}, hardware);
  EXPECT_EQ(decision.provider, "ollama");
  EXPECT_EQ(decision.model, "small:3b");
  EXPECT_EQ(decision.reason,
            "أفضل نتيجة لملف balanced ومهمة general وفق الجودة والزمن والكلفة وملاءمة العتاد (0 قياس فعلي، 3 اختبار محلي)");
  EXPECT_EQ(decision.fallbacks, (std::vector<RouteTarget>{{"ollama", "big:14b"}}));
}

TEST(RouterTest, EqualScoresKeepCandidateOrder) {
  std::vector<HardwareCandidate> twins{{"ollama", "first", 0.8, 3.0, 0.5, 0}, {"ollama", "second", 0.8, 3.0, 0.5, 0}};
  // The two candidates have identical figures, so the earlier one in the list must win.
  EXPECT_EQ(ModelRouter(Settings{}).route("hi", std::nullopt, false, {}, twins).model, "first");
}

}  // namespace
}  // namespace zorvik
