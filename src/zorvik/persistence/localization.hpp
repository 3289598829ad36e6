// The interface languages and their message catalogs.
//
// Zorvik speaks Arabic (the default, right to left) or English. A language
// setting is reduced to one of the two locale codes by `normalize_locale`;
// each code has a packaged catalog `locales/<code>.json`:
//
//   {"locale": "ar", "direction": "rtl", "messages": {"key": "text {name}"}}
//
// (other members are kept and handed to the page unchanged). `translate`
// looks a key up in the requested catalog, then in the Arabic one, then
// gives the key itself, and fills `{name}` placeholders; `{{` and `}}` stand
// for literal braces.
//
// Thread-safety: every function here may be called from any thread. Loaded
// catalogs are immutable; the small cache in front of them has its own lock.
#pragma once

#include <array>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvik/platform/json.hpp"

namespace zorvik {

inline constexpr std::array<std::string_view, 2> SUPPORTED_LOCALES{"ar", "en"};
inline constexpr std::string_view DEFAULT_LOCALE = "ar";

// "ar" or "en": the value trimmed, case-folded, "_" read as "-", cut before
// the first "-". Anything else, an empty text and no value give "ar".
std::string normalize_locale(std::optional<std::string_view> value);

// The template with `{name}` replaced by the text form of `values[name]`
// (a string as it is, other JSON values in their compact form) and `{{`,
// `}}` turned into single braces. Nothing when a named value is missing or
// the template is malformed (an unmatched brace, an empty or odd name).
std::optional<std::string> fill_placeholders(std::string_view template_text, const Json& values);

// The placeholder names of a template in order of appearance (duplicates
// kept); nothing when the template is malformed.
std::optional<std::vector<std::string>> placeholder_names(std::string_view template_text);

// The catalogs of one locales directory, with a cache of the two catalogs
// most recently asked for (keyed by the locale value as given). A failed
// load is not cached, so the next call reads the file again.
class LocaleCatalogs {
 public:
  explicit LocaleCatalogs(std::filesystem::path directory);
  LocaleCatalogs(const LocaleCatalogs&) = delete;
  LocaleCatalogs& operator=(const LocaleCatalogs&) = delete;

  const std::filesystem::path& directory() const { return directory_; }

  // The whole catalog of the normalised locale, shared and read-only.
  // Throws FileNotFoundError or OsError when the file cannot be read,
  // JsonParseError when it is not JSON, and ValidationError
  // "Invalid locale catalog: <code>" when its shape is wrong.
  std::shared_ptr<const Json> load_catalog(std::optional<std::string_view> locale);

  // The message of `key` in the locale (default Arabic), else in the Arabic
  // catalog, else the key itself; placeholders filled from `values`, or the
  // raw template when a value is missing or the template is malformed.
  // Catalog failures propagate as for load_catalog; a missing key never
  // fails.
  std::string translate(std::string_view key, std::optional<std::string_view> locale = std::nullopt,
                        const Json& values = Json::object());

 private:
  using CacheKey = std::optional<std::string>;

  std::shared_ptr<const Json> cached(const CacheKey& key);
  void remember(const CacheKey& key, std::shared_ptr<const Json> catalog);

  const std::filesystem::path directory_;
  std::mutex mutex_;
  // Most recently used first; at most CACHE_SIZE entries.
  std::list<std::pair<CacheKey, std::shared_ptr<const Json>>> cache_;
  static constexpr std::size_t CACHE_SIZE = 2;
};

// The catalogs packaged with the program (`locales/` of the resources),
// created on first use.
LocaleCatalogs& packaged_locale_catalogs();

// load_catalog and translate on the packaged catalogs. load_catalog returns
// a copy the caller may change or hand on.
Json load_catalog(std::optional<std::string_view> locale = std::nullopt);
std::string translate(std::string_view key, std::optional<std::string_view> locale = std::nullopt,
                      const Json& values = Json::object());

}  // namespace zorvik
