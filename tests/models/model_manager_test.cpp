/*
 * Drives ModelManager against a fake Ollama server to pin down several behaviours: name checks,
 * model-store discovery, streamed pulls, disk-space guards, cancellation, per-model pull locks,
 * the plain list/show/remove calls and the benchmark. The fixture's manager() builds a fresh
 * manager on every call. All of these managers share the fake server, a temporary lock directory
 * and store, the small catalog and an injected free-space reader, so two managers in one test
 * compete for the same lock files. failure_of turns a thrown ModelManagerError into its message
 * and kind for comparison. RecordedPull keeps each progress report with its arrival time, so
 * throttling and steadily rising progress can be checked.
 */
#include "zorvik/models/model_manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fakes/fake_model_server.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/temp_home.hpp"
#include "zorvik/models/model_benchmarks.hpp"
#include "zorvik/models/model_catalog.hpp"
#include "zorvik/platform/instances.hpp"
#include "zorvik/platform/json.hpp"
#include "zorvik/platform/text.hpp"

namespace zorvik {
namespace {

using testing::FakeModelServer;
using testing::PullFault;
using testing::ScriptedReply;
using Clock = std::chrono::steady_clock;

// 2^30. Free space is handed to the manager in bytes.
constexpr std::uint64_t GIB = 1073741824ULL;
// Exact user-facing messages the manager raises. They are compared verbatim, so a wording change
// in the manager must be made here too.
constexpr const char* CANCELLED = "أُلغي تنزيل النموذج بأمان؛ يمكن استئنافه لاحقاً";
constexpr const char* INCOMPLETE = "انقطع تنزيل النموذج قبل اكتماله؛ يمكن استئنافه لاحقاً";
constexpr const char* INVALID_ANSWER = "أعادت Ollama استجابة غير صالحة";

// Kind defaults to Other, which is what failure_of reports when nothing is thrown.
struct Failure {
  std::string message;
  ErrorKind kind = ErrorKind::Other;
};

// The ModelManagerError a call throws; a message saying so when it does not.
Failure failure_of(const std::function<void()>& call) {
  // Any other exception type propagates and fails the test instead of being recorded.
  try {
    call();
  } catch (const ModelManagerError& error) {
    return {error.what(), error.kind()};
  }
  // This message matches no expected text, so a call that wrongly succeeds fails the comparison.
  return {"(no ModelManagerError)"};
}

// The reader ignores the path and returns the same count every time, so each disk check sees the
// same free space.
FreeSpaceReader fixed_free_space(std::uint64_t bytes) {
  return [bytes](const std::filesystem::path&) { return bytes; };
}

// Only id and download size are set. The disk test relies on the download size to refuse huge:70b
// before any request.
ModelDescriptor catalog_entry(std::string id, double download_size_gb) {
  ModelDescriptor model;
  model.id = std::move(id);
  model.download_size_gb = download_size_gb;
  return model;
}

// Runs a pull and keeps every report it delivered, with its arrival time.
struct RecordedPull {
  std::vector<Json> reports;
  std::vector<Clock::time_point> times;
  // The handler captures this, so the RecordedPull must outlive the pull it records.
  ProgressHandler handler() {
    return [this](const Json& report) {
      reports.push_back(report);
      times.push_back(Clock::now());
    };
  }
};

class ModelManagerTest : public ::testing::Test {
 protected:
  // Each call builds a new manager with a 5 s timeout. Unless another reader is passed, it sees
  // 1000 GiB of free space.
  ModelManager manager(FreeSpaceReader free_space = fixed_free_space(1000 * GIB)) const {
    ModelManagerOptions options;
    options.timeout_seconds = 5;
    options.locks_directory = home_.path() / "data" / "model-locks";
    options.model_store = store_.path();
    options.free_space = std::move(free_space);
    options.catalog = &catalog_;
    // The base URL is given with a trailing slash, and the requests the tests inspect still arrive
    // at paths such as /api/pull.
    return ModelManager(server_.url() + "/", options);
  }
  bool listed(const std::string& name) const {
    const auto models = server_.models();
    return std::find(models.begin(), models.end(), name) != models.end();
  }

  FakeModelServer server_;
  testing::TempDir home_;
  testing::TempDir store_;
  // huge:70b downloads 40 GB, which the disk test refuses with 41 GiB free, so the check keeps a
  // margin beyond the download itself.
  const ModelCatalog catalog_{{catalog_entry("huge:70b", 40.0), catalog_entry("small:1b", 0.5)}};
};

TEST(ModelNameTest, AcceptsOllamaNamesAndRefusesPathsAndOddForms) {
  struct Case {
    std::string name;
    bool valid;
  };
  // Names of up to 200 ASCII characters with at most one colon pass. Refused are: empty,
  // leading-colon, whitespace, newline, non-ASCII, digest-shaped and 201-character names, plus
  // '..' or '.' segments, empty segments and a trailing slash.
  const Case cases[] = {
      {"qwen2.5-coder:7b", true},
      {"library/llama3", true},
      {"a", true},
      {"hf.co/org/model-GGUF:Q4_K_M", true},
      {std::string(200, 'a'), true},
      {"", false},
      {":x", false},
      {"a b", false},
      {"a\nb", false},
      {"قوين:8b", false},
      {"a:b:c", false},
      {"sha256:" + std::string(64, 'e'), false},
      {"sha256-0123abcd", false},
      {std::string(201, 'a'), false},
      {"a/../../etc", false},
      {"x/..", false},
      {"a//b", false},
      {"a/./b", false},
      {"a/", false},
      {"model:..", false},
      {"model:.", false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(is_valid_model_name(row.name), row.valid);
  }
}

TEST_F(ModelManagerTest, RefusesBadNamesBeforeAnyRequest) {
  const ModelManager models = manager();
  // Each bad name goes to pull, show, remove and benchmark, and all four must reject it with
  // InvalidArgument.
  for (const std::string name : {"a/../../etc", ":x", "a b"}) {
    SCOPED_TRACE(name);
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { models.pull(name); }, [&] { models.show(name); }, [&] { models.remove(name); },
             [&] { models.benchmark(name, "key"); }}) {
      const Failure failed = failure_of(call);
      EXPECT_EQ(failed.message, "اسم النموذج غير صالح");
      EXPECT_EQ(failed.kind, ErrorKind::InvalidArgument);
    }
  }
  // The server saw no request at all, so the name check runs before any network use.
  EXPECT_TRUE(server_.requests().empty());
}

TEST(ModelStoreTest, FollowsOllamaModelsThenTheUserStore) {
  testing::TempDir home;
  // Builds an environment reader that answers only for OLLAMA_MODELS.
  const auto env_with = [](std::optional<std::string> value) {
    return [value](const std::string& name) { return name == "OLLAMA_MODELS" ? value : std::nullopt; };
  };
  EXPECT_EQ(locate_model_store(env_with("/srv/ollama-blobs"), home.path()), std::filesystem::path("/srv/ollama-blobs"));
  // The store under the home directory is chosen only once it exists. An empty OLLAMA_MODELS
  // counts as unset.
  EXPECT_NE(locate_model_store(env_with(std::nullopt), home.path()), home.path() / ".ollama" / "models");
  std::filesystem::create_directories(home.path() / ".ollama" / "models");
  EXPECT_EQ(locate_model_store(env_with(std::nullopt), home.path()), home.path() / ".ollama" / "models");
  EXPECT_EQ(locate_model_store(env_with(""), home.path()), home.path() / ".ollama" / "models");
}

TEST_F(ModelManagerTest, PullReportsOverallProgressAndSucceedsOnlyWhenListed) {
  testing::PullScript script;
  script.seconds = 1.2;
  server_.set_pull_script(script);
  RecordedPull recorded;
  const Json result = manager().pull("fresh", recorded.handler());

  // The pull asks for a streamed reply and sends the name as given. The server then lists it with
  // the :latest tag.
  EXPECT_EQ(server_.requests_to("/api/pull").at(0).body, R"({"model":"fresh","stream":true})");
  EXPECT_TRUE(listed("fresh:latest"));
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["model"], "fresh");
  EXPECT_EQ(result["status"], "success");
  EXPECT_EQ(result["percent"], 100.0);
  // The total is the sum of the default layer sizes: 4,000,000 + 100,000 + 500 = 4,100,500 bytes.
  EXPECT_EQ(result["overall_total"], 4'000'000 + 100'000 + 500);
  EXPECT_EQ(result["overall_completed"], result["overall_total"]);
  EXPECT_EQ(result["disk_checked"], true);

  // The first report arrives before any size is known and has a null percent. Later reports stay
  // below 100 until the final one.
  ASSERT_GE(recorded.reports.size(), 5u);
  EXPECT_EQ(recorded.reports.front()["status"], "pulling manifest");
  EXPECT_TRUE(recorded.reports.front()["percent"].is_null());
  double previous = 0;
  for (std::size_t i = 0; i + 1 < recorded.reports.size(); ++i) {
    SCOPED_TRACE(json::dump(recorded.reports[i]));
    const Json& percent = recorded.reports[i]["percent"];
    if (percent.is_null()) continue;
    // Overall, not per layer: the bar never falls back when a layer starts.
    EXPECT_GE(percent.get<double>(), previous);
    EXPECT_LT(percent.get<double>(), 100.0);
    previous = percent.get<double>();
    if (i > 0) {
      // Consecutive reports are throttled to at least PROGRESS_INTERVAL apart.
      EXPECT_GE(recorded.times[i] - recorded.times[i - 1], PROGRESS_INTERVAL);
    }
  }
  EXPECT_EQ(recorded.reports.back()["percent"], 100.0);
}

TEST_F(ModelManagerTest, CutPullFailsAsResumableAndTheNextPullStartsWhereItStopped) {
  // The server cuts the stream after 2,000,000 bytes.
  server_.set_pull_fault(PullFault::Cut, 2'000'000);
  RecordedPull first;
  const Failure failed = failure_of([&] { manager().pull("llama3", first.handler()); });
  EXPECT_EQ(failed.message, INCOMPLETE);
  // A cut stream is a failure, not a cancellation.
  EXPECT_NE(failed.kind, ErrorKind::Cancelled);
  EXPECT_FALSE(listed("llama3:latest"));
  for (const Json& report : first.reports) EXPECT_NE(report["percent"], 100.0);
  // The server keeps the bytes received so far, and the next pull resumes from them.
  const long long kept = server_.pulled_bytes("llama3");
  ASSERT_GT(kept, 0);

  testing::PullScript slow;
  slow.seconds = 1.2;
  server_.set_pull_script(slow);
  RecordedPull second;
  manager().pull("llama3", second.handler());
  EXPECT_TRUE(listed("llama3:latest"));
  // The bar starts where the cut pull stopped, not at 0.
  int with_size = 0;
  for (const Json& report : second.reports) {
    if (report["percent"].is_null()) continue;
    ++with_size;
    // overall_completed counts bytes already held by the server, so the second pull reports at
    // least what the first one kept.
    EXPECT_GE(report["overall_completed"].get<long long>(), kept) << json::dump(report);
  }
  EXPECT_GE(with_size, 2);
}

TEST_F(ModelManagerTest, BrokenPullStreamsFailClearly) {
  // "<html>" plus 493 bytes is 499 ASCII bytes. The first non-ASCII letter, two bytes in UTF-8,
  // therefore spans bytes 500 and 501.
  const std::string html_excerpt_body = "<html>" + std::string(493, 'x') + "عطل";  // a letter across byte 500
  struct Case {
    std::string label;
    std::function<void(FakeModelServer&)> setup;
    std::string message;  // the failure's start
  };
  // Only the start of each message is checked, because several failures append server text after
  // it.
  const std::vector<Case> cases = {
      {"no success", [](auto& s) { s.set_pull_fault(PullFault::NoSuccess, 0); }, INCOMPLETE},
      {"empty body", [](auto& s) { s.enqueue("/api/pull", ScriptedReply::body(200, "", "application/x-ndjson")); },
       INCOMPLETE},
      {"html 200", [](auto& s) { s.enqueue("/api/pull", ScriptedReply::body(200, "<html><p>hi</p></html>\n", "text/html")); },
       INVALID_ANSWER},
      {"error line", [](auto& s) { s.set_pull_fault(PullFault::ErrorLine, 1'000'000); }, "write /var/lib/ollama"},
      {"unknown model", [](auto& s) { s.set_unknown_models({"fresh"}); },
       R"(فشل تنزيل النموذج (HTTP 404): {"error":"pull model manifest: file does not exist"})"},
      {"500 html",
       [&](auto& s) { s.enqueue("/api/pull", ScriptedReply::body(500, html_excerpt_body, "text/html")); },
       // 500 bytes would split the letter: the excerpt stops before it.
       "فشل تنزيل النموذج (HTTP 500): <html>" + std::string(493, 'x')},
      {"huge line", [](auto& s) { s.set_pull_fault(PullFault::HugeLine, 1'000'000); }, "أرسلت Ollama سطراً أطول من 1 MiB"},
      {"success not listed",
       [](auto& s) { s.enqueue("/api/tags", ScriptedReply::body(200, R"({"models":[]})")); }, INCOMPLETE},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.label);
    // A fresh server per case keeps queued replies and faults from leaking into the next case.
    FakeModelServer server;
    row.setup(server);
    ModelManagerOptions options;
    options.model_store = store_.path();
    options.free_space = fixed_free_space(1000 * GIB);
    const Failure failed = failure_of([&] { ModelManager(server.url(), options).pull("fresh"); });
    EXPECT_TRUE(failed.message.starts_with(row.message)) << failed.message;
    // The excerpt is capped at 500 bytes and cut back to a character boundary, so its whole text
    // is known exactly.
    if (row.label == "500 html") {
      EXPECT_EQ(failed.message, row.message);
    }
    // None of these failures counts as a cancellation, whatever the server sent.
    EXPECT_NE(failed.kind, ErrorKind::Cancelled);
  }
}

TEST_F(ModelManagerTest, OddLinesAndLyingNumbersDoNotStopAPull) {
  // Lines that are not JSON and totals that contradict the data must not stop the pull. Progress
  // still rises steadily and stays within 0 to 100, with completed never above total.
  for (const PullFault fault : {PullFault::NonJsonLines, PullFault::LyingTotals}) {
    SCOPED_TRACE(static_cast<int>(fault));
    server_.set_pull_fault(fault, 0);
    testing::PullScript script;
    script.seconds = 0.6;
    server_.set_pull_script(script);
    RecordedPull recorded;
    // Each fault gets its own model name, so each pass pulls a model that is not yet listed.
    const Json result = manager().pull("odd" + std::to_string(static_cast<int>(fault)), recorded.handler());
    EXPECT_EQ(result["percent"], 100.0);
    double previous = 0;
    for (const Json& report : recorded.reports) {
      if (report["percent"].is_null()) continue;
      EXPECT_GE(report["percent"].get<double>(), previous);
      EXPECT_LE(report["percent"].get<double>(), 100.0);
      EXPECT_GE(report["overall_completed"].get<long long>(), 0);
      EXPECT_LE(report["overall_completed"].get<long long>(), report["overall_total"].get<long long>());
      previous = report["percent"].get<double>();
    }
  }
}

TEST_F(ModelManagerTest, DiskSpaceIsCheckedBeforeAtTheFirstLayerAndDuringThePull) {
  // The catalog's size and the margin do not fit: refused before asking.
  const Failure before = failure_of([&] { manager(fixed_free_space(41 * GIB)).pull("huge:70b"); });
  EXPECT_TRUE(before.message.starts_with("المساحة الحرة في مخزن نماذج Ollama لا تكفي")) << before.message;
  EXPECT_TRUE(server_.requests_to("/api/pull").empty());

  // A layer larger than the room left: stopped at its first line.
  testing::PullScript big;
  // A 3 GiB first layer with 4 GiB free is refused at its first progress line, so the room left
  // must exceed the layer by a margin.
  big.layer_bytes = {3 * static_cast<long long>(GIB), 1000};
  server_.set_pull_script(big);
  const Failure first_layer = failure_of([&] { manager(fixed_free_space(4 * GIB)).pull("fresh"); });
  EXPECT_TRUE(first_layer.message.starts_with("المساحة الحرة في مخزن نماذج Ollama لا تكفي")) << first_layer.message;

  // Free space falls while the pull runs.
  testing::PullScript slow;
  slow.seconds = 4;
  server_.set_pull_script(slow);
  std::atomic<int> asked{0};
  // The first two reads see 100 GiB and the third only 1 GiB. Exactly three reads means one check
  // before the pull, one at the first layer and one during the transfer, where the shortfall stops
  // it.
  const auto falling = [&](const std::filesystem::path&) { return ++asked <= 2 ? 100 * GIB : GIB; };
  const Failure during = failure_of([&] { manager(falling).pull("other"); });
  EXPECT_TRUE(during.message.starts_with("المساحة الحرة في مخزن نماذج Ollama لا تكفي")) << during.message;
  EXPECT_EQ(asked.load(), 3);
  // A pull stopped for lack of space leaves the model unlisted.
  EXPECT_FALSE(listed("other:latest"));
}

TEST_F(ModelManagerTest, WithoutALocalStoreTheDiskIsNotChecked) {
  testing::TempDir empty_home;
  // HOME points at an empty directory and OLLAMA_MODELS is unset, so no store is found and the
  // disk check is skipped.
  testing::ScopedEnv home("HOME", empty_home.path().string());
  testing::ScopedEnv models("OLLAMA_MODELS", std::nullopt);
  ModelManager remote("http://127.0.0.1:" + std::to_string(server_.port()));
  // A store found outside HOME would still be used, so the test cannot run on such a machine.
  if (remote.model_store()) GTEST_SKIP() << "this machine has a system Ollama store";
  EXPECT_EQ(remote.pull("fresh")["disk_checked"], false);
}

TEST_F(ModelManagerTest, CancelDuringAStallAbortsTheTransfer) {
  // The server sends 1,000,000 bytes and then stalls without closing the stream.
  server_.set_pull_fault(PullFault::Stall, 1'000'000);
  std::stop_source cancel;
  std::atomic<bool> reported{false};
  // Cancels 200 ms after the first progress report, while the transfer is waiting on the stalled
  // stream.
  std::jthread canceller([&] {
    while (!reported) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel.request_stop();
  });
  // The stalled server never sends another byte: only an abort of the
  // transfer ends this pull.
  const Failure failed = failure_of([&] { manager().pull("fresh", [&](const Json&) { reported = true; }, cancel.get_token()); });
  EXPECT_EQ(failed.message, CANCELLED);
  EXPECT_EQ(failed.kind, ErrorKind::Cancelled);
}

TEST_F(ModelManagerTest, ASecondPullOfTheSameModelIsRefusedWithTheHoldersPid) {
  server_.set_pull_fault(PullFault::Stall, 1'000'000);
  std::stop_source cancel;
  // The first pull takes the lock for llama3 and stalls until cancelled.
  std::jthread first([&] { failure_of([&] { manager().pull("llama3", {}, cancel.get_token()); }); });
  // Waits until the first pull has reached the server, so its lock is already held.
  ASSERT_TRUE(server_.wait_for_requests(1));
  // llama3:latest names the same model as llama3, so it meets the same lock. The message carries
  // the holder's pid, which here is this test process.
  const Failure second = failure_of([&] { manager().pull("llama3:latest"); });
  EXPECT_EQ(second.message, "يجري تنزيل النموذج llama3:latest في عملية أخرى (pid " +
                                std::to_string(os::current_process_id()) + ")");
  cancel.request_stop();
  first.join();
  // Once the first pull ends, no lock file for the model remains, and a new pull goes through.
  for (const auto& entry : std::filesystem::directory_iterator(home_.path() / "data" / "model-locks")) {
    EXPECT_EQ(entry.path().filename().string().find("llama"), std::string::npos);
  }
  EXPECT_NO_THROW(manager().pull("llama3"));
}

TEST_F(ModelManagerTest, ListShowRunningAndRemove) {
  // The reply holds one full entry, one with model instead of name and a non-numeric size, one
  // with no name, and one that is not an object.
  server_.enqueue("/api/tags", ScriptedReply::body(200, R"({"models":[
      {"name":"a:1","size":12,"digest":"d","modified_at":"t","details":{"family":"x"}},
      {"model":"b:2","size":"big"}, {"size":3}, 7]})"));
  const auto installed = manager().list_installed();
  ASSERT_EQ(installed.size(), 2u);
  EXPECT_EQ(json::dump(installed[0]), R"({"name":"a:1","size":12,"digest":"d","modified_at":"t","details":{"family":"x"}})");
  // Missing or ill-typed fields become defaults: size 0, empty strings and an empty details
  // object. Entries without a name are dropped.
  EXPECT_EQ(json::dump(installed[1]), R"({"name":"b:2","size":0,"digest":"","modified_at":"","details":{}})");

  server_.enqueue("/api/show", ScriptedReply::body(200, R"({"modelfile":"FROM x","details":{"family":"qwen"}})"));
  EXPECT_EQ(manager().show("qwen3.5:9b")["details"]["family"], "qwen");

  EXPECT_TRUE(manager().running().empty());
  // remove answers with ok and the model name, and it sends a DELETE with a JSON content type.
  EXPECT_EQ(json::dump(manager().remove("llama3.2:3b")), R"({"ok":true,"model":"llama3.2:3b"})");
  const auto removal = server_.requests_to("/api/delete").at(0);
  EXPECT_EQ(removal.method, "DELETE");
  EXPECT_EQ(removal.headers.at("Content-Type"), "application/json");
  EXPECT_FALSE(listed("llama3.2:3b"));
  // Removing the model again gets a 404, reported as NotFound with the server's body in the
  // message.
  const Failure unknown = failure_of([&] { manager().remove("llama3.2:3b"); });
  EXPECT_EQ(unknown.message, "رفضت Ollama الطلب (HTTP 404): {\"error\":\"model 'llama3.2:3b' not found\"}");
  EXPECT_EQ(unknown.kind, ErrorKind::NotFound);
}

TEST_F(ModelManagerTest, PlainAnswersAreBoundedAndChecked) {
  struct Case {
    std::string label;
    ScriptedReply reply;
    std::string message;
  };
  // A non-JSON body, a JSON error member and a body over 16 MiB each fail with their own message.
  // The error member's text is passed through unchanged.
  const std::vector<Case> cases = {
      {"not json", ScriptedReply::body(200, "<html>"), INVALID_ANSWER},
      {"error member", ScriptedReply::body(200, R"({"error":"busy"})"), "busy"},
      {"over 16 MiB", ScriptedReply::body(200, "[" + std::string(17 * 1024 * 1024, ' ') + "]"),
       "أعادت Ollama استجابة أكبر من 16 MiB؛ أُوقف الطلب"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.label);
    server_.enqueue("/api/show", row.reply);
    EXPECT_EQ(failure_of([&] { manager().show("a"); }).message, row.message);
  }
  // A JSON value that is not an object is wrapped under value, and an empty body gives an empty
  // object.
  server_.enqueue("/api/show", ScriptedReply::body(200, "[1]"));
  EXPECT_EQ(json::dump(manager().show("a")), R"({"value":[1]})");
  server_.enqueue("/api/show", ScriptedReply::body(200, ""));
  EXPECT_EQ(json::dump(manager().show("a")), "{}");

  // Nothing answers on loopback port 9, so the call fails with the connection message.
  const Failure unreachable = failure_of([] { ModelManager("http://127.0.0.1:9").list_installed(); });
  EXPECT_TRUE(unreachable.message.starts_with("تعذر الاتصال بخدمة Ollama: ")) << unreachable.message;
}

TEST_F(ModelManagerTest, BenchmarkMeasuresGenerationAndProbes) {
  std::vector<Json> stages;
  // The server's default replies drive every stage, so every field of the observation is fixed.
  const BenchmarkObservation observed =
      manager().benchmark("qwen3.5:9b", "hw", [&](const Json& report) { stages.push_back(report); });
  EXPECT_EQ(observed.model, "qwen3.5:9b");
  EXPECT_EQ(observed.hardware_key, "hw");
  EXPECT_EQ(observed.generated_tokens, 32);
  EXPECT_EQ(observed.prompt_tokens, 12);
  EXPECT_DOUBLE_EQ(observed.tokens_per_second, 50.0);  // 32 tokens in 0.64 s of evaluation
  EXPECT_TRUE(observed.tool_call_success);
  EXPECT_TRUE(observed.structured_output_success);
  EXPECT_EQ(observed.context_length, 4096);
  EXPECT_EQ(observed.resident_vram_bytes, 3'000'000);
  std::vector<std::string> names;
  for (const Json& stage : stages) names.push_back(stage["stage"]);
  // Stages are reported in this order, ending with complete.
  EXPECT_EQ(names, (std::vector<std::string>{"warmup", "generation", "tools", "structured", "finalize", "complete"}));

  const auto generations = server_.requests_to("/api/generate");
  // Three generate requests are sent: the warmup, the measured generation and the
  // structured-output probe. The tool probe goes to /api/chat instead.
  ASSERT_EQ(generations.size(), 3u);
  // The measured generation is deterministic, capped at 96 tokens, and keeps the model loaded for
  // five minutes.
  EXPECT_EQ(json::dump(generations[1].json["options"]), R"({"temperature":0,"seed":42,"num_predict":96})");
  EXPECT_EQ(generations[1].json["keep_alive"], "5m");
  // The structured probe asks for an object that must contain status and value.
  EXPECT_EQ(json::dump(generations[2].json["format"]["required"]), R"(["status","value"])");
}

TEST_F(ModelManagerTest, BenchmarkFailsOnACutGenerationAndWhenCancelledInAProbe) {
  // A streamed line with done false, after which the stream ends without a closing line.
  const Json partial = Json::object({{"model", "m"}, {"response", "1 "}, {"done", false}});
  ScriptedReply cut;
  cut.content_type = "application/x-ndjson";
  cut.chunks = {json::dump(partial) + "\n"};
  // The first queued reply answers the warmup, and the cut one answers the measured generation.
  server_.enqueue("/api/generate", ScriptedReply::body(200, R"({"response":"","done":true})"));
  server_.enqueue("/api/generate", cut);
  EXPECT_EQ(failure_of([&] { manager().benchmark("qwen3.5:9b", "hw"); }).message,
            "انقطع توليد النموذج قبل اكتماله؛ لم يُسجَّل القياس");

  ScriptedReply slow_chat = testing::ollama::chat("thinking...");
  // The 1.5 s delay holds the tool probe open long enough for the cancel to land inside it.
  slow_chat.delay_before = std::chrono::milliseconds(1500);
  server_.enqueue("/api/chat", slow_chat);
  std::stop_source cancel;
  std::jthread canceller([&] {
    while (server_.requests_to("/api/chat").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel.request_stop();
  });
  const Failure cancelled = failure_of([&] { manager().benchmark("qwen3.5:9b", "hw", {}, cancel.get_token()); });
  EXPECT_EQ(cancelled.message, "أُلغي اختبار النموذج بأمان");
  EXPECT_EQ(cancelled.kind, ErrorKind::Cancelled);
}

TEST_F(ModelManagerTest, ProbeAndSpeedRules) {
  struct Case {
    std::string label;
    ScriptedReply chat;
    bool tool_success;
  };
  // The arguments arrive as a JSON string rather than an object, and this still counts as a
  // successful tool call.
  const Json text_arguments =
      testing::ollama::tool_call("add_numbers", Json(R"({"a": 17, "b": 25})"));
  // A plain answer, arguments that are not JSON and an HTTP 500 all mark the tool call failed
  // without failing the benchmark.
  const std::vector<Case> cases = {
      {"arguments as JSON text", testing::ollama::chat("", {text_arguments}), true},
      {"plain text answer", testing::ollama::chat("17 + 25 = 42"), false},
      {"arguments not JSON", testing::ollama::chat("", {testing::ollama::tool_call("add_numbers", Json("a=17"))}), false},
      {"server error", ScriptedReply::body(500, R"({"error":"boom"})"), false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.label);
    server_.enqueue("/api/chat", row.chat);
    EXPECT_EQ(manager().benchmark("qwen3.5:9b", "hw").tool_call_success, row.tool_success);
  }
  // No evaluation time: the speed comes from the request's own time.
  const Json closing = Json::object({{"response", "1"}, {"done", true}, {"eval_count", 4}, {"eval_duration", 0}});
  // The warmup reply comes first. The measured reply has eval_duration 0 and arrives after 100 ms,
  // so total_seconds is at least 0.1.
  server_.enqueue("/api/generate", ScriptedReply::body(200, R"({"response":"","done":true})"));
  ScriptedReply measured = ScriptedReply::body(200, json::dump(closing));
  measured.delay_before = std::chrono::milliseconds(100);
  server_.enqueue("/api/generate", measured);
  const BenchmarkObservation observed = manager().benchmark("qwen3.5:9b", "hw");
  ASSERT_GE(observed.total_seconds, 0.1);
  // The stored total is rounded to milliseconds; the speed was computed
  // from the exact one.
  EXPECT_GE(observed.tokens_per_second, 4.0 / (observed.total_seconds + 0.0005) - 0.001);
  EXPECT_LE(observed.tokens_per_second, 4.0 / (observed.total_seconds - 0.0005) + 0.001);
}

}  // namespace
}  // namespace zorvik
