#include "zorvik/core/schemas.hpp"

#include <gtest/gtest.h>

#include "zorvik/platform/error.hpp"

namespace zorvik {
namespace {

TEST(MessageTest, ProviderFormSendsOnlyWhatIsSet) {
  Message with_empty_calls = Message::assistant("hi");
  with_empty_calls.tool_calls = std::vector<Json>{};
  EXPECT_EQ(json::dump(with_empty_calls.provider_dict()), R"({"role":"assistant","content":"hi"})");

  const Message tool = Message::tool("list_directory", "ok");
  EXPECT_EQ(json::dump(tool.provider_dict()), R"({"role":"tool","content":"ok","tool_name":"list_directory"})");

  Message call = Message::assistant("");
  call.tool_calls = std::vector<Json>{Json::object({{"function", Json::object({{"name", "x"}})}})};
  EXPECT_TRUE(call.provider_dict().contains("tool_calls"));
  Message empty_name = Message::tool("", "r");
  EXPECT_FALSE(empty_name.provider_dict().contains("tool_name"));
}

TEST(MessageTest, RolesOutsideTheFourAreRejected) {
  EXPECT_EQ(parse_role("assistant"), Role::Assistant);
  for (const char* bad : {"", "System", "function", "developer"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(parse_role(bad), ValidationError);
  }
}

TEST(ToolSpecTest, RiskDefaultsToSafeAndIsValidated) {
  const ToolSpec spec("read_file", "Read a file", Json::object({{"type", "object"}}));
  EXPECT_EQ(spec.risk, "safe");
  EXPECT_THROW(ToolSpec("x", "d", Json::object(), "dangerous"), ValidationError);
  EXPECT_THROW(ToolSpec("x", "d", Json::array(), "safe"), ValidationError);
  EXPECT_EQ(json::dump(spec.ollama_schema()),
            R"({"type":"function","function":{"name":"read_file","description":"Read a file","parameters":{"type":"object"}}})");
}

TEST(ToolResultTest, EnvelopeUsesTheUsualSeparatorsAndKeepsArabic) {
  const ToolResult result(true, "تم", Json::object({{"path", "a.txt"}}));
  EXPECT_EQ(result.envelope(), R"({"ok": true, "content": "تم", "metadata": {"path": "a.txt"}})");
  EXPECT_EQ(ToolResult().envelope(), R"({"ok": false, "content": "", "metadata": {}})");
}

TEST(RecordsTest, UsageAndRouteDecisionJsonForms) {
  EXPECT_EQ(json::dump(ModelUsage{1, 2, 3, std::nullopt}.to_dict()),
            R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"context_window":null})");
  RouteDecision decision;
  decision.provider = "ollama";
  decision.model = "m";
  decision.reason = "محلي";
  decision.fallbacks.push_back({"cloud", "c"});
  const Json form = decision.to_json();
  std::vector<std::string> keys;
  for (const auto& [key, value] : form.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"provider", "model", "reason", "local_content_allowed", "task_type",
                                            "profile", "estimated_cost_usd", "context_char_budget", "fallbacks",
                                            "score"}));
  EXPECT_EQ(json::dump(form["fallbacks"]), R"([{"provider":"cloud","model":"c"}])");
}

}  // namespace
}  // namespace zorvik
