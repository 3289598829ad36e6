/*
 * Drives a local or remote Ollama server over HTTP: listing, inspecting, removing and pulling
 * models, and benchmarking one model into a BenchmarkObservation. request is the shared path for
 * single-answer calls, while pull and generate read streamed answers through BoundedLines, which
 * stops oversized lines. A pull takes a per-model file lock, checks free space in the model store
 * through DiskGuard, folds the streamed lines into PullTracker, and sends progress through
 * ProgressGate. A benchmark runs, in order, a warm-up generation, a timed generation, a tool-call
 * probe and a structured-output probe, then reads context and VRAM figures from the running-model
 * list. Every failure the manager raises itself is a ModelManagerError whose ErrorKind tells a
 * refusal, a missing model, a cancellation and an unreachable server apart.
 */
#include "zorvik/models/model_manager.hpp"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <map>
#include <sstream>

#include "zorvik/models/model_benchmarks.hpp"
#include "zorvik/models/model_catalog.hpp"
#include "zorvik/platform/file_lock.hpp"
#include "zorvik/platform/fs.hpp"
#include "zorvik/platform/hashing.hpp"
#include "zorvik/platform/http.hpp"
#include "zorvik/platform/instances.hpp"
#include "zorvik/platform/json.hpp"
#include "zorvik/platform/net.hpp"
#include "zorvik/platform/numbers.hpp"
#include "zorvik/platform/regex.hpp"
#include "zorvik/platform/system_info.hpp"
#include "zorvik/platform/text.hpp"
#include "zorvik/platform/url.hpp"

namespace zorvik {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double GIB_BYTES = 1073741824.0;
// Read timeout for a pull, in seconds. A large model can stream for a long time between progress
// lines.
constexpr double PULL_TIMEOUT = 7200.0;
constexpr double GENERATION_TIMEOUT = 300.0;
constexpr std::size_t DETAIL_LIMIT = 500;
constexpr std::size_t EXCERPT_BYTES = 500;
// Larger byte counts than this in a progress line are not believed.
constexpr long long MAX_BELIEVED_BYTES = 1LL << 50;
// 2.0 × 1073741824 = 2147483648 bytes, the same margin the catalog's disk verdict uses.
constexpr std::uint64_t DISK_MARGIN_BYTES = static_cast<std::uint64_t>(DISK_MARGIN_GB * GIB_BYTES);
// Where the Linux system service of Ollama keeps its models.
constexpr std::string_view SERVICE_MODEL_STORE = "/usr/share/ollama/.ollama/models";

constexpr std::string_view INVALID_NAME = "اسم النموذج غير صالح";
constexpr std::string_view INVALID_ANSWER = "أعادت Ollama استجابة غير صالحة";
constexpr std::string_view UNREACHABLE = "تعذر الاتصال بخدمة Ollama: ";
constexpr std::string_view PULL_CANCELLED = "أُلغي تنزيل النموذج بأمان؛ يمكن استئنافه لاحقاً";
constexpr std::string_view PULL_INCOMPLETE = "انقطع تنزيل النموذج قبل اكتماله؛ يمكن استئنافه لاحقاً";
constexpr std::string_view BENCHMARK_CANCELLED = "أُلغي اختبار النموذج بأمان";
constexpr std::string_view GENERATION_CUT = "انقطع توليد النموذج قبل اكتماله؛ لم يُسجَّل القياس";
constexpr std::string_view PULL_STATUS = "تنزيل";

// is_add_numbers_call accepts only a call with a = 17 and b = 25, matching this prompt.
const char* const TOOL_PROMPT = "Use add_numbers exactly once to add 17 and 25. Do not answer directly.";
const char* const GENERATION_PROMPT =
    "Return the integers from 1 to 32 separated by one space. Do not add commentary.";

// Without a kind the error is ErrorKind::Other, which is also the kind used for an "error" member
// the server sends itself.
[[noreturn]] void fail(std::string_view message, ErrorKind kind = ErrorKind::Other) {
  throw ModelManagerError(std::string(message), kind);
}

void require_valid_name(const std::string& model) {
  if (!is_valid_model_name(model)) fail(INVALID_NAME, ErrorKind::InvalidArgument);
}

// The first bytes of an answer for a message: cut on a character boundary,
// bad bytes replaced.
std::string body_excerpt(std::string_view body) {
  // If the byte at the cut point is a UTF-8 continuation byte (10xxxxxx), the cut moves back to
  // that character's lead byte, so the excerpt drops the whole character instead of splitting it.
  std::size_t end = std::min(body.size(), EXCERPT_BYTES);
  if (end < body.size()) {
    while (end > 0 && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) --end;
  }
  return text::sanitize_utf8(body.substr(0, end));
}

// A non-text error value is shown as its JSON text, and either form is cut to 500 bytes for the
// message.
std::string error_text(const Json& value) {
  const std::string text = value.is_string() ? value.get<std::string>() : json::dump(value);
  return text::cut(text, DETAIL_LIMIT);
}

// The "error" member of a line or answer when it carries something.
std::optional<std::string> error_member(const Json& object) {
  const auto found = object.find("error");
  if (found == object.end() || found->is_null()) return std::nullopt;
  if (found->is_string() && found->get<std::string>().empty()) return std::nullopt;
  return error_text(*found);
}

// A byte or token count as a server sent it; anything that is not a
// believable non-negative whole number (a string, a negative, 1e30, NaN)
// reads as absent.
std::optional<long long> count_member(const Json& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end()) return std::nullopt;
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    return value <= static_cast<std::uint64_t>(MAX_BELIEVED_BYTES) ? std::optional<long long>(value) : std::nullopt;
  }
  if (found->is_number_integer()) {
    const auto value = found->get<long long>();
    return value >= 0 && value <= MAX_BELIEVED_BYTES ? std::optional<long long>(value) : std::nullopt;
  }
  if (found->is_number_float()) {
    const double value = found->get<double>();
    if (!std::isfinite(value) || value < 0 || value > static_cast<double>(MAX_BELIEVED_BYTES)) return std::nullopt;
    return static_cast<long long>(value);
  }
  return std::nullopt;
}

// Invalid UTF-8 is rejected before parsing. Anything that is not a JSON object, including valid
// arrays or numbers, is treated as a non-JSON line.
std::optional<Json> json_object_line(std::string_view line) {
  if (!text::is_valid_utf8(line)) return std::nullopt;
  auto value = json::try_parse(line);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

void check_line_size(std::size_t bytes) {
  if (bytes > MAX_MANAGER_LINE_BYTES) fail("أرسلت Ollama سطراً أطول من 1 MiB؛ أُوقف الطلب", ErrorKind::Unavailable);
}

// A line reader for a streamed answer with the line limit applied to
// complete and still unterminated lines alike.
class BoundedLines {
 public:
  // The limit is checked twice: on each complete line in the callback, and on the unterminated
  // remainder after each chunk. A server that never sends a newline is therefore stopped too.
  explicit BoundedLines(http::LineHandler on_line)
      : splitter_([on_line = std::move(on_line)](std::string_view line) {
          check_line_size(line.size());
          on_line(line);
        }) {}
  // The returned handler captures this, so the BoundedLines object must outlive the streaming call
  // it is passed to.
  http::DataHandler feeder() {
    return [this](std::string_view data) {
      splitter_.feed(data);
      check_line_size(splitter_.pending_bytes());
    };
  }
  // Hands over the last line if the stream ended without a newline. pull and generate call it only
  // after a successful status.
  void finish() { splitter_.finish(); }

 private:
  http::LineSplitter splitter_;
};

bool is_connect_failure(const http::TransportError& error) {
  return error.transport_kind() == http::TransportKind::ConnectError ||
         error.transport_kind() == http::TransportKind::ConnectTimeout;
}

// Only "localhost", any 127.x.x.x address and ::1 count. A URL that does not parse counts as
// remote, so the constructor does not look for a model store for it.
bool is_loopback_url(std::string_view base_url) {
  const auto parts = url::parse(base_url);
  if (!parts) return false;
  if (parts->host == "localhost") return true;
  const auto address = net::IpAddress::parse(parts->host);
  if (!address) return false;
  if (address->is_v4()) return address->bytes()[0] == 127;
  return *address == *net::IpAddress::parse("::1");
}

std::string gib_text(std::uint64_t bytes) {
  std::ostringstream out;
  out << std::fixed << std::setprecision(1) << static_cast<double>(bytes) / GIB_BYTES;
  return out.str();
}

// A store path that does not exist yet is measured on the volume of its nearest existing ancestor.
std::uint64_t volume_free_bytes(const std::filesystem::path& path) {
  return os::disk_usage(fs::nearest_existing_directory(path)).free_bytes;
}

// The lock that keeps a second process from pulling the same model; named
// by a hash of the model's name, never by the name itself.
std::optional<FileLock> acquire_pull_lock(const std::filesystem::path& directory, const std::string& model) {
  if (directory.empty()) return std::nullopt;
  std::filesystem::create_directories(directory);
  const auto path = directory / (hashing::sha256_hex(tagged_model_name(model)).substr(0, 16) + ".lock");
  auto lock = FileLock::try_acquire(path);
  if (!lock) {
    std::string holder = text::trim(fs::try_read_file(path).value_or(""));
    fail("يجري تنزيل النموذج " + model + " في عملية أخرى (pid " + (holder.empty() ? "?" : holder) + ")",
         ErrorKind::Unavailable);
  }
  lock->write_text(std::to_string(os::current_process_id()));
  return lock;
}

// Free space in Ollama's store, measured before the pull, at the first
// layer line and every DISK_CHECK_INTERVAL: the bytes still to come plus
// the margin must fit.
class DiskGuard {
 public:
  DiskGuard(const std::optional<std::filesystem::path>& store, const FreeSpaceReader& reader)
      : store_(store), reader_(reader) {}

  bool active() const { return store_.has_value() && measurable_; }

  // The check time is reset even when inactive, so the interval counts from the last attempt. For
  // example, with 5 GiB still to come, 7 GiB must be free.
  void require(std::uint64_t remaining_bytes) {
    last_check_ = Clock::now();
    if (!active()) return;
    const std::uint64_t needed = remaining_bytes + DISK_MARGIN_BYTES;
    std::uint64_t free = 0;
    try {
      free = reader_(*store_);
    } catch (const std::exception&) {
      // A volume that cannot be measured is not guessed at: the pull goes
      // on and its result says the disk was not checked.
      measurable_ = false;
      return;
    }
    if (free >= needed) return;
    fail("المساحة الحرة في مخزن نماذج Ollama لا تكفي للتنزيل مع هامش أمان 2 GB (المتاح " + gib_text(free) +
         " GB، المطلوب " + gib_text(needed) + " GB)");
  }

  // The first line with layer sizes triggers a check at once, and later lines only after
  // DISK_CHECK_INTERVAL. Lines before any layer total is known are ignored.
  void on_progress(std::uint64_t remaining_bytes, bool layer_known) {
    if (!layer_known) return;
    if (!first_layer_seen_ || Clock::now() - last_check_ >= DISK_CHECK_INTERVAL) {
      first_layer_seen_ = true;
      require(remaining_bytes);
    }
  }

 private:
  const std::optional<std::filesystem::path>& store_;
  const FreeSpaceReader& reader_;
  Clock::time_point last_check_ = Clock::now();
  bool first_layer_seen_ = false;
  bool measurable_ = true;
};

struct LayerBytes {
  long long completed = 0;
  long long total = 0;
};

// Reads pull lines and keeps the overall progress summed over the layers'
// digests; the report of the latest line is built only when asked for.
class PullTracker {
 public:
  // False for a line that is not a JSON object. Throws for an "error" line.
  bool read(std::string_view line) {
    const auto value = json_object_line(line);
    if (!value) {
      saw_other_ = saw_other_ || !text::trim(text::sanitize_utf8(line)).empty();
      return false;
    }
    saw_json_ = true;
    if (const auto error = error_member(*value)) fail(*error);
    status_ = json::string_or(*value, "status", PULL_STATUS);
    if (status_ == "success") success_ = true;
    digest_ = json::string_or(*value, "digest");
    const auto completed = count_member(*value, "completed");
    const auto total = count_member(*value, "total");
    if (!digest_.empty() && (completed || total)) note_layer(digest_, completed, total);
    completed_ = completed.value_or(0);
    total_ = total.value_or(0);
    update_percent();
    return true;
  }

  bool success() const { return success_; }
  // Only lines that are not JSON arrived (an HTML page, say).
  bool saw_only_other() const { return saw_other_ && !saw_json_; }
  bool layer_known() const { return overall_total_ > 0; }
  // Never negative, because each layer adds at most its total to the completed sum.
  std::uint64_t remaining() const { return static_cast<std::uint64_t>(overall_total_ - overall_completed_); }

  Json report() const {
    Json out = Json::object();
    out["status"] = status_;
    out["digest"] = digest_;
    out["completed"] = completed_;
    out["total"] = total_;
    out["percent"] = shown_percent_ ? Json(*shown_percent_) : Json(nullptr);
    out["overall_completed"] = overall_completed_;
    out["overall_total"] = overall_total_;
    return out;
  }

 private:
  // The digest's entry is updated with the fields this line carries, and both sums are recomputed
  // over all digests. With layer A at 40 of 100 bytes and layer B at 0 of 300, overall is 40 of
  // 400, which shows as 10.0 %.
  void note_layer(const std::string& digest, std::optional<long long> completed, std::optional<long long> total) {
    LayerBytes& layer = layers_[digest];
    if (total) layer.total = *total;
    if (completed) layer.completed = *completed;
    overall_completed_ = 0;
    overall_total_ = 0;
    for (const auto& [name, bytes] : layers_) {
      overall_completed_ += std::min(bytes.completed, bytes.total);
      overall_total_ += bytes.total;
    }
  }

  // The shown percent never goes down. If a new layer of 600 bytes appears after 10.0 %, the raw
  // value drops to 40/1000 = 4 %, but 10.0 is kept.
  void update_percent() {
    if (overall_total_ <= 0) return;
    // Not 100 until the server confirmed the model: a stream can end after
    // the last byte and before "success".
    const double raw = std::clamp(
        100.0 * static_cast<double>(overall_completed_) / static_cast<double>(overall_total_), 0.0, 99.9);
    shown_percent_ = std::max(shown_percent_.value_or(0.0), numbers::round_decimal(raw, 1));
  }

  std::map<std::string, LayerBytes> layers_;
  std::string status_;
  std::string digest_;
  long long completed_ = 0;
  long long total_ = 0;
  long long overall_completed_ = 0;
  long long overall_total_ = 0;
  std::optional<double> shown_percent_;
  bool success_ = false;
  bool saw_json_ = false;
  bool saw_other_ = false;
};

// Lets reports through at most once per PROGRESS_INTERVAL; the ones between
// are dropped (each report carries the whole state, so the next one
// delivered loses nothing) and not even built.
class ProgressGate {
 public:
  explicit ProgressGate(const ProgressHandler& handler) : handler_(handler) {}

  // True when a report may go out now; the caller then delivers it.
  bool due() {
    if (!handler_) return false;
    const auto now = Clock::now();
    if (last_ && now - *last_ < PROGRESS_INTERVAL) return false;
    last_ = now;
    return true;
  }

  void deliver(const Json& report) const {
    if (handler_) handler_(report);
  }

 private:
  const ProgressHandler& handler_;
  std::optional<Clock::time_point> last_;
};

// Benchmark stages go out ungated: each stage is reported once.
void report_stage(const ProgressHandler& progress, const char* stage, double percent, const char* status) {
  if (progress) progress(Json::object({{"stage", stage}, {"percent", percent}, {"status", status}}));
}

// Temperature 0 and a fixed seed are sent with every benchmark request so the probes' answers can
// be compared with exact expected values.
Json generation_options(int num_predict) {
  return Json::object({{"temperature", 0}, {"seed", 42}, {"num_predict", num_predict}});
}

// Compared as double, so 42 and 42.0 both match, while "42" as text does not.
bool is_number(const Json& object, const char* key, double expected) {
  const auto found = object.find(key);
  return found != object.end() && found->is_number() && found->get<double>() == expected;
}

// Arguments may arrive as an object or as JSON text. Text is parsed first, and text that does not
// parse, or parses to something other than an object, fails the check.
bool is_add_numbers_call(const Json& call) {
  if (!call.is_object() || !call.contains("function") || !call["function"].is_object()) return false;
  const Json& function = call["function"];
  if (json::string_or(function, "name") != "add_numbers") return false;
  Json arguments = function.contains("arguments") ? function["arguments"] : Json(nullptr);
  if (arguments.is_string()) arguments = json::try_parse(arguments.get<std::string>()).value_or(Json(nullptr));
  return arguments.is_object() && is_number(arguments, "a", 17) && is_number(arguments, "b", 25);
}

Json add_numbers_tool() {
  Json properties = Json::object({{"a", {{"type", "integer"}}}, {"b", {{"type", "integer"}}}});
  Json parameters = Json::object(
      {{"type", "object"}, {"properties", std::move(properties)}, {"required", Json::array({"a", "b"})}});
  Json function = Json::object(
      {{"name", "add_numbers"}, {"description", "Add two integers."}, {"parameters", std::move(parameters)}});
  return Json::object({{"type", "function"}, {"function", std::move(function)}});
}

// Both members are fixed with const and no others are allowed. structured_probe checks the same
// conditions on the reply, including exactly two members.
Json structured_schema() {
  Json properties = Json::object({{"status", {{"type", "string"}, {"const", "ok"}}},
                                  {"value", {{"type", "integer"}, {"const", 42}}}});
  return Json::object({{"type", "object"},
                       {"properties", std::move(properties)},
                       {"required", Json::array({"status", "value"})},
                       {"additionalProperties", false}});
}

// Zero is treated as unknown, like an absent or unbelievable value, so the observation records
// nothing instead of a zero.
std::optional<long long> positive_count(const Json& entry, const char* key) {
  const auto value = count_member(entry, key);
  return value && *value > 0 ? value : std::nullopt;
}

}  // namespace

// Names that look like a sha256 digest are rejected even though the pattern accepts them. The part
// before ':' is then split on '/', and any empty, "." or ".." segment fails, so "a//b", "a/" and
// "a/../b" are refused. A tag of "." or ".." is refused as well. "library/llama3:8b" passes.
bool is_valid_model_name(std::string_view name) {
  static const Regex pattern(R"(\A[A-Za-z0-9][A-Za-z0-9._/-]*(?::[A-Za-z0-9._-]+)?\z)");
  static const Regex digest(R"(\Asha256[:-][0-9A-Fa-f]+\z)");
  if (name.size() > MODEL_NAME_MAX_CHARS || !pattern.match(name) || digest.match(name)) return false;
  const std::string_view path = name.substr(0, name.find(':'));
  if (name.find(':') != std::string_view::npos) {
    const std::string_view tag = name.substr(name.find(':') + 1);
    if (tag == "." || tag == "..") return false;
  }
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

// A name without a tag gets ":latest". Names that differ only by an implicit latest tag then
// compare equal and share a pull lock.
std::string tagged_model_name(std::string_view name) {
  std::string tagged(name);
  if (tagged.find(':') == std::string::npos) tagged += ":latest";
  return tagged;
}

bool is_same_model(std::string_view listed, std::string_view wanted) {
  return listed == wanted || tagged_model_name(listed) == tagged_model_name(wanted);
}

// OLLAMA_MODELS wins when set and non-empty, even if that directory does not exist yet. Otherwise
// the first existing directory is taken: the user's ~/.ollama/models, then the system service's
// store.
std::optional<std::filesystem::path> locate_model_store(const os::EnvReader& env,
                                                        const std::filesystem::path& home_directory) {
  if (const auto configured = env("OLLAMA_MODELS"); configured && !configured->empty()) {
    return fs::expand_user(*configured);
  }
  std::error_code error;
  for (const std::filesystem::path& candidate :
       {home_directory / ".ollama" / "models", std::filesystem::path(SERVICE_MODEL_STORE)}) {
    if (std::filesystem::is_directory(candidate, error)) return candidate;
  }
  return std::nullopt;
}

// Trailing slashes are stripped so that appending "/api/..." never doubles the slash. A store is
// looked up automatically only for a loopback URL, because free space on this machine says nothing
// about a remote server's disk.
ModelManager::ModelManager(std::string_view base_url, ModelManagerOptions options)
    : base_url_([&] {
        std::string url(base_url);
        while (!url.empty() && url.back() == '/') url.pop_back();
        return url;
      }()),
      options_(std::move(options)),
      model_store_(options_.model_store) {
  if (!options_.free_space) options_.free_space = volume_free_bytes;
  if (!model_store_ && is_loopback_url(base_url_)) model_store_ = locate_model_store(os::process_env(), os::home_directory());
}

// The connect timeout comes from the options, and the read timeout is per call. Connection
// failures and oversized bodies become Unavailable. Other transport errors, cancellation included,
// are rethrown unchanged. A 404 maps to NotFound and other non-2xx statuses to Unavailable. An
// empty body reads as {}, and a JSON value that is not an object is wrapped under "value".
Json ModelManager::request(const std::string& method, const std::string& path, const Json* body, double timeout,
                           std::stop_token stop) const {
  http::Request request;
  request.method = method;
  request.url = base_url_ + path;
  if (body != nullptr) {
    request.body = json::dump(*body);
    request.headers.push_back({"Content-Type", "application/json"});
  }
  request.connect_timeout = options_.timeout_seconds;
  request.read_timeout = timeout;
  request.max_body_bytes = MAX_MANAGER_BODY_BYTES;
  http::Response response;
  try {
    response = http::send(request, stop);
  } catch (const http::TransportError& error) {
    if (is_connect_failure(error)) fail(std::string(UNREACHABLE) + error.what(), ErrorKind::Unavailable);
    if (error.transport_kind() == http::TransportKind::ResponseTooLarge) {
      fail("أعادت Ollama استجابة أكبر من 16 MiB؛ أُوقف الطلب", ErrorKind::Unavailable);
    }
    throw;
  }
  if (!response.ok()) {
    fail("رفضت Ollama الطلب (HTTP " + std::to_string(response.status) + "): " + body_excerpt(response.body),
         response.status == 404 ? ErrorKind::NotFound : ErrorKind::Unavailable);
  }
  if (text::trim(response.body).empty()) return Json::object();
  const auto decoded = json::try_parse(response.body);
  if (!decoded) fail(INVALID_ANSWER, ErrorKind::Unavailable);
  if (!decoded->is_object()) return Json::object({{"value", *decoded}});
  if (const auto error = error_member(*decoded)) fail(*error);
  return *decoded;
}

// A missing "models" list gives an empty result. Entries without a name fall back to "model", and
// entries with neither are skipped. Every kept entry has a text "name", which pull relies on.
std::vector<Json> ModelManager::list_installed() const {
  const Json answer = request("GET", "/api/tags", nullptr, options_.timeout_seconds);
  std::vector<Json> models;
  if (!answer.contains("models") || !answer["models"].is_array()) return models;
  for (const Json& entry : answer["models"]) {
    if (!entry.is_object()) continue;
    std::string name = json::string_or(entry, "name");
    if (name.empty()) name = json::string_or(entry, "model");
    if (name.empty()) continue;
    Json model = Json::object();
    model["name"] = name;
    model["size"] = count_member(entry, "size").value_or(0);
    model["digest"] = json::string_or(entry, "digest");
    model["modified_at"] = json::string_or(entry, "modified_at");
    model["details"] = entry.contains("details") && entry["details"].is_object() ? entry["details"] : Json::object();
    models.push_back(std::move(model));
  }
  return models;
}

// Entries are returned as the server sent them, so callers must check their shape, as benchmark
// does.
std::vector<Json> ModelManager::running() const {
  const Json answer = request("GET", "/api/ps", nullptr, options_.timeout_seconds);
  if (!answer.contains("models") || !answer["models"].is_array()) return {};
  return answer["models"].get<std::vector<Json>>();
}

Json ModelManager::show(const std::string& model) const {
  require_valid_name(model);
  const Json body = Json::object({{"model", model}});
  return request("POST", "/api/show", &body, options_.timeout_seconds);
}

// The reply's content is not used. Reaching the return means the server accepted the delete
// without an error member.
Json ModelManager::remove(const std::string& model) const {
  require_valid_name(model);
  const Json body = Json::object({{"model", model}});
  request("DELETE", "/api/delete", &body, options_.timeout_seconds);
  return Json::object({{"ok", true}, {"model", model}});
}

// The injected catalog is used if given, otherwise the packaged one. If loading throws, the size
// is unknown, and the pre-check then requires only the margin. A 4.7 GB entry gives 4.7 ×
// 1073741824 = 5046586572 bytes after truncation.
std::optional<std::uint64_t> ModelManager::catalog_bytes(const std::string& model) const {
  std::optional<ModelCatalog> packaged;
  const ModelCatalog* catalog = options_.catalog;
  if (catalog == nullptr) {
    try {
      catalog = &packaged.emplace();
    } catch (const Error&) {
      return std::nullopt;
    }
  }
  for (const ModelDescriptor& entry : catalog->models()) {
    if (is_same_model(entry.id, model)) return static_cast<std::uint64_t>(entry.download_size_gb * GIB_BYTES);
  }
  return std::nullopt;
}

// Steps run in this order: validate the name, check for cancellation, take the lock, pre-check the
// disk, then stream. A successful stream is trusted only once the model also appears in the
// installed list.
Json ModelManager::pull(const std::string& model, const ProgressHandler& progress, std::stop_token cancel) const {
  require_valid_name(model);
  if (cancel.stop_requested()) fail(PULL_CANCELLED, ErrorKind::Cancelled);
  const auto lock = acquire_pull_lock(options_.locks_directory, model);
  DiskGuard disk(model_store_, options_.free_space);
  // Checked before any byte is requested, so a pull that cannot fit fails before the server starts
  // downloading.
  if (disk.active()) disk.require(catalog_bytes(model).value_or(0));

  PullTracker tracker;
  ProgressGate gate(progress);
  BoundedLines lines([&](std::string_view line) {
    if (!tracker.read(line)) return;
    disk.on_progress(tracker.remaining(), tracker.layer_known());
    // Gated reports stop after "success", so the forced 100 % report below is the last one the
    // caller sees.
    if (!tracker.success() && gate.due()) gate.deliver(tracker.report());
  });

  http::Request request = http::json_request("POST", base_url_ + "/api/pull",
                                             json::dump(Json::object({{"model", model}, {"stream", true}})));
  request.connect_timeout = options_.timeout_seconds;
  // Never shorter than the caller's general timeout.
  request.read_timeout = std::max(PULL_TIMEOUT, options_.timeout_seconds);
  http::Response response;
  try {
    response = http::send_streaming(request, lines.feeder(), cancel);
  } catch (const http::TransportError& error) {
    if (error.transport_kind() == http::TransportKind::Cancelled) fail(PULL_CANCELLED, ErrorKind::Cancelled);
    if (is_connect_failure(error)) fail(std::string(UNREACHABLE) + error.what(), ErrorKind::Unavailable);
    // A read timeout propagates as the transport error itself. Any other broken stream counts as
    // an incomplete pull, which can be resumed.
    if (error.transport_kind() == http::TransportKind::ReadTimeout) throw;
    fail(PULL_INCOMPLETE, ErrorKind::Unavailable);
  }
  if (!response.ok()) {
    fail("فشل تنزيل النموذج (HTTP " + std::to_string(response.status) + "): " + body_excerpt(response.body),
         response.status == 404 ? ErrorKind::NotFound : ErrorKind::Unavailable);
  }
  // Flushed only after a good status, so the final unterminated line can still deliver "success"
  // or an error.
  lines.finish();
  // A stream without a single JSON object, such as an HTML page, is reported as an invalid answer
  // rather than an incomplete pull.
  if (tracker.saw_only_other()) fail(INVALID_ANSWER, ErrorKind::Unavailable);
  if (!tracker.success()) fail(PULL_INCOMPLETE, ErrorKind::Unavailable);
  const auto installed = list_installed();
  const bool listed = std::any_of(installed.begin(), installed.end(),
                                  [&](const Json& entry) { return is_same_model(entry["name"].get<std::string>(), model); });
  if (!listed) fail(PULL_INCOMPLETE, ErrorKind::Unavailable);

  Json last_report = tracker.report();
  // Set to 100 only here, after the server confirmed success and the model is listed. This report
  // bypasses the gate.
  last_report["percent"] = 100.0;
  gate.deliver(last_report);
  Json result = Json::object({{"ok", true}, {"model", model}});
  for (const auto& [key, value] : last_report.items()) result[key] = value;
  result["disk_checked"] = disk.active();
  return result;
}

struct ModelManager::Generation {
  double tokens_per_second = 0;
  double first_token_seconds = 0;
  double total_seconds = 0;
  long long prompt_tokens = 0;
  long long generated_tokens = 0;
};

// The first token is timed at the first line whose "response" or "thinking" is non-empty.
// final_line keeps the last object line, which carries the server's counters once "done" is set.
ModelManager::Generation ModelManager::generate(const std::string& model, const std::string& prompt, int num_predict,
                                                std::stop_token cancel) const {
  if (cancel.stop_requested()) fail(BENCHMARK_CANCELLED, ErrorKind::Cancelled);
  const Json body = Json::object({{"model", model},
                                  {"prompt", prompt},
                                  {"stream", true},
                                  {"keep_alive", "5m"},
                                  {"options", generation_options(num_predict)}});
  http::Request request = http::json_request("POST", base_url_ + "/api/generate", json::dump(body));
  request.connect_timeout = options_.timeout_seconds;
  request.read_timeout = std::max(GENERATION_TIMEOUT, options_.timeout_seconds);

  std::optional<Clock::time_point> first_token;
  Json final_line = Json::object();
  bool done = false;
  BoundedLines lines([&](std::string_view line) {
    const auto value = json_object_line(line);
    if (!value) return;
    if (const auto error = error_member(*value)) fail(*error);
    if (!first_token && (!json::string_or(*value, "response").empty() || !json::string_or(*value, "thinking").empty())) {
      first_token = Clock::now();
    }
    if (json::boolean_or(*value, "done")) done = true;
    final_line = *value;
  });
  // Taken after the handler is set up and just before sending, so connection and load time count
  // towards both the first-token and total figures.
  const auto start = Clock::now();
  http::Response response;
  try {
    response = http::send_streaming(request, lines.feeder(), cancel);
  } catch (const http::TransportError& error) {
    if (error.transport_kind() == http::TransportKind::Cancelled) fail(BENCHMARK_CANCELLED, ErrorKind::Cancelled);
    if (is_connect_failure(error)) fail(std::string(UNREACHABLE) + error.what(), ErrorKind::Unavailable);
    if (error.transport_kind() == http::TransportKind::ReadTimeout) throw;
    fail(GENERATION_CUT, ErrorKind::Unavailable);
  }
  const auto end = Clock::now();
  if (!response.ok()) {
    fail("فشل قياس النموذج (HTTP " + std::to_string(response.status) + "): " + body_excerpt(response.body),
         response.status == 404 ? ErrorKind::NotFound : ErrorKind::Unavailable);
  }
  lines.finish();
  if (!done) fail(GENERATION_CUT, ErrorKind::Unavailable);

  Generation measured;
  measured.generated_tokens = count_member(final_line, "eval_count").value_or(0);
  measured.prompt_tokens = count_member(final_line, "prompt_eval_count").value_or(0);
  // Durations arrive in nanoseconds. For 96 tokens with an eval_duration of 2400000000, that is
  // 2.4 s and 40 tok/s. Without server timing, tokens are divided by wall-clock seconds, whose
  // minimum of 0.001 rules out a division by zero.
  const double eval_seconds = static_cast<double>(count_member(final_line, "eval_duration").value_or(0)) / 1e9;
  measured.total_seconds = std::max(0.001, std::chrono::duration<double>(end - start).count());
  const double generated = static_cast<double>(measured.generated_tokens);
  measured.tokens_per_second =
      generated > 0 && eval_seconds > 0 ? generated / eval_seconds : generated / measured.total_seconds;
  // Without any token, the whole run's duration is used as the first-token time.
  measured.first_token_seconds =
      std::max(0.0, std::chrono::duration<double>(first_token.value_or(end) - start).count());
  return measured;
}

// A server refusal, an invalid answer or an unreachable server yields nullopt, which counts as a
// failed probe rather than a failed benchmark. Cancellation, whether seen as an error or checked
// after a reply, always raises Cancelled. Other transport errors propagate.
std::optional<Json> ModelManager::probe_request(const std::string& path, const Json& body,
                                                std::stop_token cancel) const {
  std::optional<Json> answer;
  try {
    answer = request("POST", path, &body, std::max(GENERATION_TIMEOUT, options_.timeout_seconds), cancel);
  } catch (const ModelManagerError&) {
    if (cancel.stop_requested()) fail(BENCHMARK_CANCELLED, ErrorKind::Cancelled);
    return std::nullopt;
  } catch (const http::TransportError& error) {
    if (error.transport_kind() == http::TransportKind::Cancelled) fail(BENCHMARK_CANCELLED, ErrorKind::Cancelled);
    throw;
  }
  if (cancel.stop_requested()) fail(BENCHMARK_CANCELLED, ErrorKind::Cancelled);
  return answer;
}

// Passes when any returned tool call is add_numbers with a = 17 and b = 25. A reply without a
// tool_calls list fails.
bool ModelManager::tool_probe(const std::string& model, std::stop_token cancel) const {
  if (cancel.stop_requested()) fail(BENCHMARK_CANCELLED, ErrorKind::Cancelled);
  const Json body = Json::object(
      {{"model", model},
       {"messages", Json::array({Json::object({{"role", "user"}, {"content", TOOL_PROMPT}})})},
       {"tools", Json::array({add_numbers_tool()})},
       {"stream", false},
       {"keep_alive", "5m"},
       {"options", generation_options(48)}});
  const auto reply = probe_request("/api/chat", body, cancel);
  if (!reply) return false;
  const Json& answer = *reply;
  const Json message = answer.contains("message") ? answer["message"] : Json(nullptr);
  if (!message.is_object() || !message.contains("tool_calls") || !message["tool_calls"].is_array()) return false;
  const Json& calls = message["tool_calls"];
  return std::any_of(calls.begin(), calls.end(), is_add_numbers_call);
}

bool ModelManager::structured_probe(const std::string& model, std::stop_token cancel) const {
  if (cancel.stop_requested()) fail(BENCHMARK_CANCELLED, ErrorKind::Cancelled);
  const Json expected = Json::object({{"status", "ok"}, {"value", 42}});
  const Json body = Json::object({{"model", model},
                                  {"prompt", "Return exactly this JSON object: " + json::dump(expected)},
                                  {"stream", false},
                                  {"keep_alive", "5m"},
                                  {"options", generation_options(32)},
                                  {"format", structured_schema()}});
  const auto probed = probe_request("/api/generate", body, cancel);
  if (!probed) return false;
  const Json& answer = *probed;
  // The model's text must itself parse as a two-member object with status "ok" and value 42. Extra
  // members fail even though the values match.
  const auto reply = json::try_parse(json::string_or(answer, "response"));
  return reply && reply->is_object() && reply->size() == 2 && json::string_or(*reply, "status") == "ok" &&
         is_number(*reply, "value", 42);
}

// The progress percentages are fixed per stage. The warm-up's measurements are discarded, and only
// the second generation is recorded. measured_at and harness_version keep their defaults, leaving
// the time stamp to the store.
BenchmarkObservation ModelManager::benchmark(const std::string& model, const std::string& hardware_key,
                                             const ProgressHandler& progress, std::stop_token cancel) const {
  require_valid_name(model);
  report_stage(progress, "warmup", 8, "تهيئة النموذج بقياس اصطناعي محلي");
  generate(model, "Reply with READY only.", 8, cancel);
  report_stage(progress, "generation", 32, "قياس زمن أول رمز وسرعة التوليد");
  const Generation measured = generate(model, GENERATION_PROMPT, 96, cancel);
  report_stage(progress, "tools", 68, "اختبار استدعاء أداة اصطناعية آمنة");
  const bool tools = tool_probe(model, cancel);
  report_stage(progress, "structured", 84, "اختبار خرج JSON منظم");
  const bool structured = structured_probe(model, cancel);
  report_stage(progress, "finalize", 95, "تجميع نتائج القياس المحلية");
  std::optional<long long> context_length;
  std::optional<long long> resident_vram;
  // Failing to read the running list leaves context and VRAM empty instead of failing the
  // benchmark. The first matching entry is used.
  try {
    for (const Json& entry : running()) {
      if (!entry.is_object()) continue;
      std::string name = json::string_or(entry, "name");
      if (name.empty()) name = json::string_or(entry, "model");
      if (!is_same_model(name, model)) continue;
      context_length = positive_count(entry, "context_length");
      resident_vram = positive_count(entry, "size_vram");
      break;
    }
  } catch (const ModelManagerError&) {
  }
  if (cancel.stop_requested()) fail(BENCHMARK_CANCELLED, ErrorKind::Cancelled);

  BenchmarkObservation observation;
  observation.model = model;
  observation.hardware_key = hardware_key;
  // Times and speed are rounded to three decimals before being stored.
  observation.tokens_per_second = numbers::round_decimal(measured.tokens_per_second, 3);
  observation.first_token_seconds = numbers::round_decimal(measured.first_token_seconds, 3);
  observation.total_seconds = numbers::round_decimal(measured.total_seconds, 3);
  observation.prompt_tokens = measured.prompt_tokens;
  observation.generated_tokens = measured.generated_tokens;
  observation.tool_call_success = tools;
  observation.structured_output_success = structured;
  observation.context_length = context_length;
  observation.resident_vram_bytes = resident_vram;
  report_stage(progress, "complete", 100, "اكتمل القياس المحلي");
  return observation;
}

}  // namespace zorvik
