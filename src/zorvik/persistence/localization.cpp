#include "zorvik/persistence/localization.hpp"

#include <algorithm>

#include "zorvik/core/app_paths.hpp"
#include "zorvik/platform/error.hpp"
#include "zorvik/platform/fs.hpp"
#include "zorvik/platform/text.hpp"

namespace zorvik {
namespace {

bool is_supported(std::string_view code) {
  return std::find(SUPPORTED_LOCALES.begin(), SUPPORTED_LOCALES.end(), code) != SUPPORTED_LOCALES.end();
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_placeholder_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), is_name_char);
}

// One pass over a template: literal text goes to `on_text`, each placeholder
// name to `on_name`. False when the template is malformed or `on_name`
// refuses a name.
template <typename OnText, typename OnName>
bool walk_template(std::string_view text, OnText on_text, OnName on_name) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t brace = text.find_first_of("{}", pos);
    if (brace == std::string_view::npos) {
      on_text(text.substr(pos));
      return true;
    }
    on_text(text.substr(pos, brace - pos));
    const bool doubled = brace + 1 < text.size() && text[brace + 1] == text[brace];
    if (doubled) {
      on_text(text.substr(brace, 1));
      pos = brace + 2;
      continue;
    }
    if (text[brace] == '}') return false;
    const std::size_t close = text.find('}', brace + 1);
    if (close == std::string_view::npos) return false;
    const std::string_view name = text.substr(brace + 1, close - brace - 1);
    if (!is_placeholder_name(name) || !on_name(name)) return false;
    pos = close + 1;
  }
  return true;
}

std::string text_form(const Json& value) {
  return value.is_string() ? value.get<std::string>() : json::dump(value);
}

bool has_text_messages(const Json& catalog) {
  const auto messages = catalog.find("messages");
  if (messages == catalog.end() || !messages->is_object()) return false;
  return std::all_of(messages->begin(), messages->end(), [](const Json& value) { return value.is_string(); });
}

bool has_text(const Json& object, std::string_view key, std::string_view expected) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() && found->get_ref<const std::string&>() == expected;
}

void check_catalog(const Json& catalog, const std::string& code) {
  const std::string_view direction = code == "ar" ? "rtl" : "ltr";
  const bool valid = catalog.is_object() && has_text(catalog, "locale", code) &&
                     has_text(catalog, "direction", direction) && has_text_messages(catalog);
  if (!valid) throw ValidationError("Invalid locale catalog: " + code);
}

// The template of `key` in a catalog's messages, if it has one.
const Json* find_message(const Json& catalog, std::string_view key) {
  const Json& messages = catalog["messages"];
  const auto found = messages.find(key);
  return found == messages.end() ? nullptr : &*found;
}

}  // namespace

std::string normalize_locale(std::optional<std::string_view> value) {
  if (!value || value->empty()) return std::string(DEFAULT_LOCALE);
  std::string code = text::fold_case(text::trim(*value));
  std::replace(code.begin(), code.end(), '_', '-');
  code = code.substr(0, code.find('-'));
  return is_supported(code) ? code : std::string(DEFAULT_LOCALE);
}

std::optional<std::string> fill_placeholders(std::string_view template_text, const Json& values) {
  std::string out;
  const bool filled = walk_template(
      template_text, [&](std::string_view piece) { out.append(piece); },
      [&](std::string_view name) {
        if (!values.is_object()) return false;
        const auto found = values.find(name);
        if (found == values.end()) return false;
        out.append(text_form(*found));
        return true;
      });
  if (!filled) return std::nullopt;
  return out;
}

std::optional<std::vector<std::string>> placeholder_names(std::string_view template_text) {
  std::vector<std::string> names;
  const bool valid = walk_template(
      template_text, [](std::string_view) {},
      [&](std::string_view name) {
        names.emplace_back(name);
        return true;
      });
  if (!valid) return std::nullopt;
  return names;
}

LocaleCatalogs::LocaleCatalogs(std::filesystem::path directory) : directory_(std::move(directory)) {}

std::shared_ptr<const Json> LocaleCatalogs::load_catalog(std::optional<std::string_view> locale) {
  const CacheKey key = locale ? CacheKey(std::string(*locale)) : std::nullopt;
  if (auto hit = cached(key)) return hit;
  // Read outside the lock: two threads may both read a catalog on first use,
  // which costs a second read and nothing else.
  const std::string code = normalize_locale(locale);
  Json catalog = json::parse(fs::read_file(directory_ / (code + ".json")));
  check_catalog(catalog, code);
  auto shared = std::make_shared<const Json>(std::move(catalog));
  remember(key, shared);
  return shared;
}

std::string LocaleCatalogs::translate(std::string_view key, std::optional<std::string_view> locale,
                                      const Json& values) {
  const auto catalog = load_catalog(locale);
  const Json* message = find_message(*catalog, key);
  std::shared_ptr<const Json> arabic;  // keeps the fallback's message alive
  if (!message && normalize_locale(locale) != DEFAULT_LOCALE) {
    arabic = load_catalog(DEFAULT_LOCALE);
    message = find_message(*arabic, key);
  }
  if (!message) return std::string(key);
  const std::string template_text = message->get<std::string>();
  return fill_placeholders(template_text, values).value_or(template_text);
}

std::shared_ptr<const Json> LocaleCatalogs::cached(const CacheKey& key) {
  std::lock_guard lock(mutex_);
  const auto found = std::find_if(cache_.begin(), cache_.end(), [&](const auto& entry) { return entry.first == key; });
  if (found == cache_.end()) return nullptr;
  cache_.splice(cache_.begin(), cache_, found);
  return cache_.front().second;
}

void LocaleCatalogs::remember(const CacheKey& key, std::shared_ptr<const Json> catalog) {
  std::lock_guard lock(mutex_);
  std::erase_if(cache_, [&](const auto& entry) { return entry.first == key; });
  cache_.emplace_front(key, std::move(catalog));
  if (cache_.size() > CACHE_SIZE) cache_.pop_back();
}

LocaleCatalogs& packaged_locale_catalogs() {
  static LocaleCatalogs catalogs(materialized_resources() / "locales");
  return catalogs;
}

Json load_catalog(std::optional<std::string_view> locale) {
  return *packaged_locale_catalogs().load_catalog(locale);
}

std::string translate(std::string_view key, std::optional<std::string_view> locale, const Json& values) {
  return packaged_locale_catalogs().translate(key, locale, values);
}

}  // namespace zorvik
