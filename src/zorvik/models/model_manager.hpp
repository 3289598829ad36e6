// The local model manager: a small, blocking client of a local Ollama
// server's management API. It lists installed and loaded models, shows a
// model's details, pulls a model with honest overall progress and a cancel
// that aborts the transfer at once, deletes a model, and runs a short
// synthetic benchmark (first-token latency, generation speed, a tool-call
// probe and a structured-output probe).
//
// A pull is done only when the server said "success" and then lists the
// model; anything else fails as incomplete (Ollama keeps the bytes it got,
// so the next pull resumes). Free space is measured where Ollama stores its
// blobs, before the pull and while it runs, and one pull per model runs at a
// time across processes (a lock file per model).
//
// Thread-safety: a manager is used by one thread at a time; the stop token
// is the only thing another thread touches. Progress callbacks run on the
// calling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "zorvik/platform/error.hpp"
#include "zorvik/platform/json_fwd.hpp"
#include "zorvik/platform/os.hpp"

namespace zorvik {

class ModelCatalog;
struct BenchmarkObservation;

// Every failure of the manager; what() is the user-facing sentence.
class ModelManagerError : public Error {
 public:
  explicit ModelManagerError(const std::string& message, ErrorKind kind = ErrorKind::Other) : Error(message, kind) {}
  std::string_view type_name() const override { return "ModelManagerError"; }
};

inline constexpr std::size_t MODEL_NAME_MAX_CHARS = 200;
// A pull or generation line longer than this fails the request; so does a
// whole answer of a plain request past the body limit.
inline constexpr std::size_t MAX_MANAGER_LINE_BYTES = 1024 * 1024;
inline constexpr std::size_t MAX_MANAGER_BODY_BYTES = 16 * 1024 * 1024;
// Progress reaches a listener at most once in this interval; with the
// closing report, which comes whatever the interval, a listener never sees
// more than ten reports in a second.
inline constexpr std::chrono::milliseconds PROGRESS_INTERVAL{125};
// How often free space is measured again while a pull runs.
inline constexpr std::chrono::milliseconds DISK_CHECK_INTERVAL{2000};

// True when the name matches Ollama's model name form in full ("name" or
// "name:tag", ASCII letters, digits, ".", "_", "-" and "/" between
// segments), has at most MODEL_NAME_MAX_CHARS characters, no empty, "." or
// ".." segment or tag, and is not a blob digest ("sha256:…").
bool is_valid_model_name(std::string_view name);

// The name as the server lists it: an untagged name gains ":latest".
std::string tagged_model_name(std::string_view name);

// True when a name the server listed is the wanted model ("llama3" is
// listed as "llama3:latest").
bool is_same_model(std::string_view listed, std::string_view wanted);

// Where a local Ollama server keeps its models: OLLAMA_MODELS when set,
// else ~/.ollama/models, else the system service's store, whichever exists
// first (OLLAMA_MODELS counts even before it exists). Nothing when none is
// found.
std::optional<std::filesystem::path> locate_model_store(const os::EnvReader& env,
                                                        const std::filesystem::path& home_directory);

// Called with one report per progress step; see ModelManager::pull and
// ModelManager::benchmark for the members.
using ProgressHandler = std::function<void(const Json& report)>;
// Free bytes of the volume that holds the path.
using FreeSpaceReader = std::function<std::uint64_t(const std::filesystem::path& path)>;

struct ModelManagerOptions {
  // Default limit of each network wait (connecting, each read), seconds.
  double timeout_seconds = 30.0;
  // Folder of the per-model pull locks (data/model-locks under the home);
  // empty: pulls are not locked.
  std::filesystem::path locks_directory;
  // Ollama's model store; nothing: located with locate_model_store when
  // the server's address is on this machine. Free space is not checked
  // without one.
  std::optional<std::filesystem::path> model_store;
  // Measures free space; the volume's free bytes by default.
  FreeSpaceReader free_space;
  // Download sizes come from here; the packaged catalog when null.
  const ModelCatalog* catalog = nullptr;
};

class ModelManager {
 public:
  // `base_url` as configured (http://127.0.0.1:11434); trailing slashes
  // are removed.
  explicit ModelManager(std::string_view base_url, ModelManagerOptions options = {});

  const std::string& base_url() const { return base_url_; }
  const std::optional<std::filesystem::path>& model_store() const { return model_store_; }

  // Installed models from /api/tags, each {"name", "size", "digest",
  // "modified_at", "details"}. Throws ModelManagerError.
  std::vector<Json> list_installed() const;
  // Loaded models from /api/ps as the server sent them.
  std::vector<Json> running() const;
  // The server's details of the model (/api/show).
  Json show(const std::string& model) const;
  // Removes the model; a model the server does not know fails with the
  // server's 404 text.
  Json remove(const std::string& model) const;

  // Downloads the model. Each report is {"status", "digest", "completed",
  // "total", "percent", "overall_completed", "overall_total"}: the line's
  // own fields (odd numbers read as absent), the bytes summed over the
  // layers, and the overall percent (null until a size is known), clamped
  // and never falling, below 100 until the pull is confirmed. Returns
  // {"ok": true, "model", the last report's members with "percent" 100.0,
  // "disk_checked"}. The stop token aborts the transfer at once and fails
  // with the resumable-cancel message; a full disk, an "error" line, a cut
  // or a stream without "success" fail too. Throws ModelManagerError.
  Json pull(const std::string& model, const ProgressHandler& progress = {}, std::stop_token cancel = {}) const;

  // Measures the model with fixed synthetic prompts; reports {"stage",
  // "percent", "status"}. A cut generation (no closing "done" line) fails,
  // so that nothing is recorded. Throws ModelManagerError.
  BenchmarkObservation benchmark(const std::string& model, const std::string& hardware_key,
                                 const ProgressHandler& progress = {}, std::stop_token cancel = {}) const;

 private:
  struct Generation;
  Json request(const std::string& method, const std::string& path, const Json* body, double timeout,
               std::stop_token stop = {}) const;
  Generation generate(const std::string& model, const std::string& prompt, int num_predict,
                      std::stop_token cancel) const;
  // A probe's request: its answer, or nothing when the server failed it; a
  // cancel throws the benchmark's cancelled error.
  std::optional<Json> probe_request(const std::string& path, const Json& body, std::stop_token cancel) const;
  bool tool_probe(const std::string& model, std::stop_token cancel) const;
  bool structured_probe(const std::string& model, std::stop_token cancel) const;
  std::optional<std::uint64_t> catalog_bytes(const std::string& model) const;

  const std::string base_url_;
  ModelManagerOptions options_;
  std::optional<std::filesystem::path> model_store_;
};

}  // namespace zorvik
