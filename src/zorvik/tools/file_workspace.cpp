/*
 * Plans, checks and writes edits to text files inside the write policy, and also offers direct
 * writes, single replacements and folder creation. preview reads any existing file (bounded,
 * strict UTF-8, line ends turned into LF), builds the new text for the operation, validates or
 * re-indents it for its format, diffs it and stores a FileChangePlan under a fresh id. apply takes
 * that plan out, reads the file again and refuses if its hash differs from the preview's. It then
 * backs up the old bytes and writes through a temporary sibling, putting the plan back on any
 * failure so that it can be retried. plans_mutex_ guards the plan map, apply_mutex_ serialises the
 * writing steps of apply, write_text_file and replace_text, and tool_handlers exposes it all as
 * five tools.
 */
#include "zorvik/tools/file_workspace.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <pugixml.hpp>
#include <set>
#include <system_error>

#include "zorvik/core/config.hpp"
#include "zorvik/platform/fs.hpp"
#include "zorvik/platform/hashing.hpp"
#include "zorvik/platform/ids.hpp"
#include "zorvik/platform/text.hpp"
#include "zorvik/tools/policy.hpp"
#include "zorvik/tools/tool_registry.hpp"
#include "zorvik/tools/unified_diff.hpp"

namespace zorvik {

namespace {

namespace stdfs = std::filesystem;

// The file kinds the workspace edits, by case-folded extension.
constexpr std::array<std::string_view, 39> TEXT_EXTENSIONS = {
    "",     ".txt",  ".md",  ".markdown", ".json", ".jsonl", ".csv",  ".tsv", ".xml",        ".yaml",
    ".yml", ".toml", ".ini", ".cfg",      ".conf", ".log",   ".html", ".htm", ".css",        ".scss",
    ".js",  ".jsx",  ".ts",  ".tsx",      ".py",   ".php",   ".java", ".c",   ".h",          ".cpp",
    ".cs",  ".go",   ".rs",  ".sql",      ".sh",   ".ps1",   ".bat",  ".cmd", ".env.example"};

// Matched after case folding, so "Append" is accepted.
constexpr std::array<std::string_view, 4> OPERATIONS = {"append", "create", "replace", "overwrite"};
// The names an explicit format may take; "auto" is handled separately in resolve_format.
constexpr std::array<std::string_view, 7> FORMATS = {"csv", "tsv", "xml", "json", "text", "toml", "jsonl"};

// Candidates run from " (2)" to " (999)", 998 names in all.
constexpr int MAX_FREE_NAME_TRIES = 999;

template <std::size_t N>
bool is_one_of(std::string_view value, const std::array<std::string_view, N>& values) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

// Every refusal in this file surfaces as a FileWorkspaceError that carries the given message.
[[noreturn]] void refuse(std::string_view message) { throw FileWorkspaceError(std::string(message)); }

// The case-folded extension of a file name: ".env.example" for such names,
// else the text from the last dot, dots leading the name not counting.
std::string text_extension(const stdfs::path& path) {
  // "Notes.MD" gives ".md" and "a.b.c" gives ".c". ".gitignore" and "..." give "", because their
  // only dots lead the name, and "prod.env.example" gives ".env.example" rather than ".example".
  const std::string name = text::fold_case(path.filename().string());
  if (name.ends_with(".env.example")) return ".env.example";
  const std::size_t first = name.find_first_not_of('.');
  if (first == std::string::npos) return "";
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot < first) return "";
  return name.substr(dot);
}

void assert_text_type(const stdfs::path& path) {
  // "" is in the table, so a name without an extension counts as text.
  if (!is_one_of(text_extension(path), TEXT_EXTENSIONS)) refuse(NOT_TEXT_TYPE_MESSAGE);
}

std::string resolve_format(std::string_view requested, const stdfs::path& path) {
  // An explicit format is folded and must be one of FORMATS. "auto", in any case, picks one from
  // the extension: "data.JSON" gives "json", while "config.yaml" or any unlisted extension gives
  // "text", which later gets no syntax check.
  const std::string format = text::fold_case(requested);
  if (format != "auto") {
    if (!is_one_of(format, FORMATS)) refuse(UNSUPPORTED_FORMAT_MESSAGE);
    return format;
  }
  const std::string extension = text::to_lower(path.extension().string());
  for (const std::string_view known : {"json", "jsonl", "csv", "tsv", "xml", "toml"}) {
    if (extension.size() == known.size() + 1 && extension.substr(1) == known) return std::string(known);
  }
  return "text";
}

// A UTF-8 lead byte: the length of its sequence and the range its second
// byte must fall in (narrower than 80..BF where that keeps out overlong
// forms, surrogates and code points past U+10FFFF). Length 0: not a lead.
struct Utf8Lead {
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
};

// 0xC0 and 0xC1 can only start overlong two-byte forms, so they are not leads. After 0xE0, the
// range A0..BF keeps out overlong three-byte forms; after 0xED, 80..9F keeps out surrogates; after
// 0xF0, 90..BF keeps out overlong four-byte forms; after 0xF4, 80..8F stops at U+10FFFF. 0xF5 and
// above, like a stray continuation byte, start nothing.
Utf8Lead utf8_lead(unsigned char byte) {
  if (byte < 0x80) return {1};
  if (byte >= 0xC2 && byte <= 0xDF) return {2};
  if (byte == 0xE0) return {3, 0xA0, 0xBF};
  if (byte == 0xED) return {3, 0x80, 0x9F};
  if (byte >= 0xE1 && byte <= 0xEF) return {3};
  if (byte == 0xF0) return {4, 0x90, 0xBF};
  if (byte == 0xF4) return {4, 0x80, 0x8F};
  if (byte >= 0xF1 && byte <= 0xF3) return {4};
  return {};
}

// Where the text stops being strict UTF-8, in the words of the usual
// decoder message, or nothing for valid text.
std::optional<std::string> utf8_error(std::string_view bytes) {
  // The bad sequence spans the lead byte and the continuation bytes that
  // were still valid.
  auto describe = [&](std::size_t start, std::size_t end, std::string_view reason) {
    std::string where;
    if (end - start == 1) {
      char byte[8];
      // Lower-case hex, as in "0xff".
      std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned char>(bytes[start]));
      where = "byte " + std::string(byte) + " in position " + std::to_string(start);
    } else {
      where = "bytes in position " + std::to_string(start) + "-" + std::to_string(end - 1);
    }
    return "'utf-8' codec can't decode " + where + ": " + std::string(reason);
  };
  // Traced: "\xFF" gives "byte 0xff in position 0: invalid start byte"; "\xC3\x28" gives "byte
  // 0xc3 in position 0: invalid continuation byte"; "ab\xE2\x82" gives "bytes in position 2-3:
  // unexpected end of data".
  for (std::size_t at = 0; at < bytes.size();) {
    const Utf8Lead lead = utf8_lead(static_cast<unsigned char>(bytes[at]));
    if (lead.length == 0) return describe(at, at + 1, "invalid start byte");
    for (std::size_t i = 1; i < lead.length; ++i) {
      if (at + i >= bytes.size()) return describe(at, bytes.size(), "unexpected end of data");
      const auto next = static_cast<unsigned char>(bytes[at + i]);
      // Only the second byte has a narrowed range; later bytes may be any continuation byte.
      const bool in_range = i == 1 ? (next >= lead.low && next <= lead.high) : (next >= 0x80 && next <= 0xBF);
      if (!in_range) return describe(at, at + i, "invalid continuation byte");
    }
    at += lead.length;
  }
  return std::nullopt;
}

// Every CR LF and every lone CR as LF.
std::string translate_line_ends(std::string_view bytes) {
  // "a\r\nb\rc" becomes "a\nb\nc"; a CR LF pair yields one LF, not two.
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '\r') {
      out.push_back(bytes[i]);
      continue;
    }
    out.push_back('\n');
    if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
  }
  return out;
}

// The file's bytes, reading at most one byte past the limit so that a huge
// file is never loaded whole; memory follows the file, not the limit. A
// negative limit admits no file at all.
std::string read_bounded(const stdfs::path& path, long long max_bytes) {
  // A negative limit is refused before the file is even opened.
  if (max_bytes < 0) refuse(FILE_TOO_LARGE_MESSAGE);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw OsError("cannot read " + path.string());
  const auto limit = static_cast<unsigned long long>(max_bytes);
  std::error_code error;
  const std::uintmax_t size = stdfs::file_size(path, error);
  std::string bytes;
  // The size only sizes the reservation; if it cannot be read, nothing is reserved.
  if (!error) bytes.reserve(static_cast<std::size_t>(std::min<unsigned long long>(size, limit) + 1));
  // The file may grow while it is read, so reading goes on to its end or
  // past the limit whatever its size said.
  std::array<char, 65536> chunk{};
  // Each read asks for at most limit + 1 - size bytes. With max_bytes 100, at most 101 bytes are
  // read: a 100-byte file stops at its end and passes, while a 101-byte file is refused. With 0,
  // only an empty file passes.
  while (bytes.size() <= limit) {
    const std::size_t wanted = static_cast<std::size_t>(std::min<unsigned long long>(chunk.size(), limit + 1 - bytes.size()));
    in.read(chunk.data(), static_cast<std::streamsize>(wanted));
    // bad() marks a read error, unlike the eof and fail that a short last read sets.
    if (in.bad()) throw OsError("cannot read " + path.string());
    bytes.append(chunk.data(), static_cast<std::size_t>(in.gcount()));
    // A read that returns nothing also ends the loop, so it cannot spin without progress.
    if (in.eof() || in.gcount() == 0) break;
  }
  if (bytes.size() > limit) refuse(FILE_TOO_LARGE_MESSAGE);
  return bytes;
}

// An existing file as the workspace edits it: its raw bytes, and its text
// with line ends translated.
struct ExistingText {
  std::string bytes;
  std::string text;
};

// The raw bytes are kept for the backup; the translated text is what the edit, the hash and the
// diff work on. Any invalid UTF-8 gets one generic message here, unlike replace_text, which passes
// on the decoder's position.
ExistingText read_existing(const stdfs::path& path, long long max_bytes) {
  ExistingText existing{read_bounded(path, max_bytes), ""};
  if (utf8_error(existing.bytes)) refuse(NOT_UTF8_MESSAGE);
  existing.text = translate_line_ends(existing.bytes);
  return existing;
}

bool is_file(const stdfs::path& path) {
  // The error_code overload makes a failed status check read as false instead of throwing.
  std::error_code error;
  return stdfs::is_regular_file(path, error);
}

bool path_exists(const stdfs::path& path) {
  // Likewise, a path whose status cannot be read counts as absent.
  std::error_code error;
  return stdfs::exists(path, error);
}

// "report.txt" tries "report (2).txt", then "report (3).txt" and so on. The name found is not
// reserved: if a file is made there before apply, apply refuses, because there is no longer "no
// file" where the plan expects none.
stdfs::path next_available_path(const stdfs::path& path) {
  const std::string stem = path.stem().string();
  const std::string extension = path.extension().string();
  for (int n = 2; n <= MAX_FREE_NAME_TRIES; ++n) {
    stdfs::path candidate = path.parent_path() / (stem + " (" + std::to_string(n) + ")" + extension);
    if (!path_exists(candidate)) return candidate;
  }
  refuse(NO_FREE_NAME_MESSAGE);
}

// Non-overlapping occurrences; the empty text occurs before every character
// and at the end.
std::size_t count_occurrences(std::string_view haystack, std::string_view needle) {
  // Counts non-overlapping matches: "aaaa" holds "aa" twice, "aaa" only once. With an empty
  // needle, the count is text::length of the haystack plus one, so only an empty haystack yields
  // exactly 1.
  if (needle.empty()) return text::length(haystack) + 1;
  std::size_t count = 0;
  for (std::size_t at = haystack.find(needle); at != std::string_view::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

std::string replace_once(std::string_view haystack, std::string_view needle, std::string_view replacement) {
  // Precondition: the needle occurs. Callers check for a count of exactly 1 first, so this
  // replaces the only occurrence.
  const std::size_t at = haystack.find(needle);
  std::string out(haystack.substr(0, at));
  out.append(replacement).append(haystack.substr(at + needle.size()));
  return out;
}

std::string without_library_tag(std::string message) {
  // "[json.exception.parse_error.101] parse error at ..." keeps only "parse error at ...".
  if (message.starts_with("[json.exception.")) {
    const std::size_t end = message.find("] ");
    if (end != std::string::npos) message.erase(0, end + 2);
  }
  return message;
}

// The text of every floating-point number token, in document order. The
// parser reads integers past 64 bits as floating point; their text is what
// keeps them exact.
class FloatTokens : public nlohmann::json_sax<Json> {
 public:
  // Filled in the first pass; normalized_json pairs the n-th floating-point value of the second
  // parse with tokens[n].
  std::vector<std::string> tokens;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t& text) override {
    tokens.push_back(text);
    return true;
  }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  // Invalid JSON fails here in the first pass, so the second parse only ever sees text that
  // parses.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    throw JsonParseError(without_library_tag(error.what()));
  }
};

// "18446744073709551616" counts as an integer; "1.5" and "1e3" do not.
bool is_integer_token(std::string_view token) { return token.find_first_of(".eE") == std::string_view::npos; }

// Two-space indentation, keys in the order of the text, non-ASCII as is,
// and a final line feed. Integers too large for 64 bits are written as they
// stood instead of being rounded through floating point.
std::string normalized_json(const std::string& text) {
  FloatTokens floats;
  // First pass: the text of every floating-point token, in order.
  Json::sax_parse(text, &floats);
  std::size_t next = 0;
  // A leading control character plus a fresh UUID mark the placeholder strings that stand in for
  // big integers.
  const std::string marker = "\x01" + ids::uuid4() + ":";
  std::vector<std::string> kept;
  // Second pass: each integer-shaped floating value is swapped for the marker plus its index in
  // kept, so dumping writes a string instead of a rounded float. Both passes meet the floats in
  // the same order, which is what lets next index tokens.
  const Json value = Json::parse(text, [&](int, Json::parse_event_t event, Json& parsed) {
    if (event != Json::parse_event_t::value || !parsed.is_number_float()) return true;
    const std::string& token = floats.tokens.at(next++);
    if (!is_integer_token(token)) return true;
    parsed = marker + std::to_string(kept.size());
    kept.push_back(token);
    return true;
  });
  std::string out = json::dump_indented(value, 2) + "\n";
  const std::string written_marker = "\"\\u0001" + marker.substr(1);
  // Each placeholder, quotes included, is replaced by the digits it stood for: {"n":
  // 18446744073709551616} comes out with 18446744073709551616 rather than a rounded float. The
  // closing quote in the pattern keeps placeholder 1 from matching inside placeholder 10.
  for (std::size_t i = kept.size(); i-- > 0;) {
    const std::string placeholder = written_marker + std::to_string(i) + "\"";
    const std::size_t at = out.find(placeholder);
    if (at != std::string::npos) out.replace(at, placeholder.size(), kept[i]);
  }
  return out;
}

void check_json_lines(std::string_view text) {
  std::size_t number = 0;
  for (std::string_view line : diff::split_lines(text)) {
    ++number;
    if (text::trim(line).empty()) continue;
    if (!Json::accept(line)) refuse("JSONL غير صالح في السطر " + std::to_string(number));
  }
}

// The field count of every row of delimited text read with double-quote
// quoting: a doubled quote inside quotes is a quote, a line end inside
// quotes belongs to the field, a quote inside an unquoted field is kept as
// text. An empty line is a row without fields.
std::vector<std::size_t> delimited_field_counts(std::string_view text, char delimiter) {
  // Traced on 'a,"b,c"\n\nd': the quoted comma does not count, so the counts are 2, 0 and 1.
  std::vector<std::size_t> counts;
  std::size_t fields = 0;
  bool in_record = false, in_quotes = false, at_field_start = true;
  auto end_record = [&] {
    // A record has one field more than it has delimiters; a line with nothing in it gives 0.
    counts.push_back(in_record ? fields + 1 : 0);
    fields = 0, in_record = false, at_field_start = true;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_quotes) {
      if (c != '"') continue;
      if (i + 1 < text.size() && text[i + 1] == '"') {
        ++i;
        continue;
      }
      in_quotes = false;
      continue;
    }
    if (c == '\r' || c == '\n') {
      // A CR LF pair ends one record, not two.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      end_record();
      continue;
    }
    in_record = true;
    if (c == delimiter) {
      ++fields;
      at_field_start = true;
      continue;
    }
    // A quote opens quoting only at the start of a field; elsewhere it is ordinary text.
    if (c == '"' && at_field_start) in_quotes = true;
    at_field_start = false;
  }
  // The last record may lack a line end.
  if (in_record) end_record();
  return counts;
}

void check_delimited(std::string_view text, char delimiter, const stdfs::path& path, std::string_view format) {
  // The first non-empty row sets the expected count and empty rows are ignored. The message names
  // the file's extension, or the format when the file has none.
  std::optional<std::size_t> expected;
  for (const std::size_t count : delimited_field_counts(text, delimiter)) {
    if (count == 0) continue;
    if (!expected) expected = count;
    if (count == *expected) continue;
    const std::string suffix = path.extension().string();
    refuse("عدد الأعمدة غير متساوٍ في " + (suffix.empty() ? std::string(format) : suffix));
  }
}

std::string line_and_column(std::string_view text, std::size_t offset) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') ++line, column = 0;
    ++column;
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// The parser keeps a repeated attribute name, which a well-formed document
// may not have.
bool has_duplicate_attribute(const pugi::xml_node& root) {
  // Stops the walk at the first node that repeats an attribute name.
  struct Finder : pugi::xml_tree_walker {
    bool found = false;
    bool for_each(pugi::xml_node& node) override {
      // string_view keys are enough, because the names live in the document for the whole walk.
      std::set<std::string_view> names;
      for (const pugi::xml_attribute attribute : node.attributes()) {
        if (!names.insert(attribute.name()).second) found = true;
      }
      return !found;
    }
  } finder;
  // traverse is a non-const member, hence the copy of the handle.
  pugi::xml_node start = root;
  start.traverse(finder);
  return finder.found;
}

void check_xml(const std::string& text) {
  pugi::xml_document document;
  // As a fragment, so that text outside the root stays in the tree and can
  // be refused below.
  const pugi::xml_parse_result parsed =
      document.load_buffer(text.data(), text.size(), pugi::parse_full | pugi::parse_fragment, pugi::encoding_utf8);
  if (!parsed) {
    // The message is the parser's description plus the line and column of its offset.
    refuse("XML غير صالح: " + std::string(parsed.description()) + ": " +
           line_and_column(text, static_cast<std::size_t>(parsed.offset)));
  }
  // The parser accepts fragments; a document has exactly one root element
  // and nothing but markup and white space beside it.
  std::size_t roots = 0;
  // Only the document's direct children count, so comments and a declaration may sit beside the
  // root. "<a/><b/>" gives junk after document element, while "" or a lone comment gives no
  // element found.
  for (const pugi::xml_node node : document.children()) {
    if (node.type() == pugi::node_element) ++roots;
    const bool is_text = node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata;
    if (is_text && !text::trim(node.value()).empty()) refuse("XML غير صالح: text outside the root element");
  }
  if (roots == 0) refuse("XML غير صالح: no element found");
  if (roots > 1) refuse("XML غير صالح: junk after document element");
  // Checked last, once the tree is known to have a single root.
  if (has_duplicate_attribute(document)) refuse("XML غير صالح: duplicate attribute");
}

void check_toml(const std::string& text) {
  try {
    (void)toml::parse(text);
  } catch (const toml::parse_error& error) {
    // The position reported is the start of the error's source region.
    const auto& begin = error.source().begin;
    refuse("TOML غير صالح: " + std::string(error.description()) + " (line " + std::to_string(begin.line) + ", column " +
           std::to_string(begin.column) + ")");
  }
}

// The new text as it will be written: validated for its format, and for
// JSON re-serialised with two-space indentation.
std::string normalize(std::string text, std::string_view format, const stdfs::path& path) {
  // A NUL byte is refused whatever the format.
  if (text.find('\0') != std::string::npos) refuse(BINARY_CONTENT_MESSAGE);
  // JSON is the only format whose text changes: it is parsed, which throws on bad syntax, and
  // written out again. The other checks only refuse and return the text as given, and "text" gets
  // nothing but the NUL test.
  if (format == "json") return normalized_json(text);
  if (format == "jsonl") check_json_lines(text);
  if (format == "csv") check_delimited(text, ',', path, format);
  if (format == "tsv") check_delimited(text, '\t', path, format);
  if (format == "xml") check_xml(text);
  if (format == "toml") check_toml(text);
  return text;
}

// Replace when a file stood at the target when it was read; Keep when none did.
enum class Existing { Replace, Keep };

// Writes the bytes to a fresh temporary sibling, flushes them and moves the
// sibling onto the target in one step; the temporary file never outlives a
// failure. With Existing::Keep a file that appears at the target meanwhile
// is left alone and the write fails.
void write_through_temporary(const stdfs::path& target, std::string_view bytes, Existing existing,
                             const std::function<void(const stdfs::path&)>& before_replace = {}) {
  const stdfs::path temporary = fs::temporary_sibling(target);
  // The temporary takes the target's permissions.
  fs::write_new_file(temporary, bytes, fs::file_permissions(target));
  try {
    // The hook runs with the new bytes already written beside the target; if it throws, nothing
    // has been moved and the temporary is removed.
    if (before_replace) before_replace(temporary);
    if (existing == Existing::Replace) {
      fs::replace_file(temporary, target);
    } else {
      fs::move_file_no_replace(temporary, target);
    }
  } catch (...) {
    std::error_code ignored;
    stdfs::remove(temporary, ignored);
    throw;
  }
}

void create_parent_directories(const stdfs::path& path) {
  std::error_code error;
  // An existing parent is not an error for create_directories; only a failure to make one is.
  stdfs::create_directories(path.parent_path(), error);
  if (error) throw OsError("cannot create " + path.parent_path().string() + ": " + error.message());
}

// The copy of the old file kept before it is replaced: the bytes that were
// checked, with the file's permissions and modification time.
stdfs::path write_backup(const stdfs::path& backup_root, const std::string& change_id, const stdfs::path& target,
                         std::string_view bytes) {
  const stdfs::path backup = backup_root / change_id / target.filename();
  create_parent_directories(backup);
  std::error_code error;
  // A copy left by an earlier failed attempt holds the same checked bytes.
  stdfs::remove(backup, error);
  fs::write_new_file(backup, bytes, fs::file_permissions(target));
  // Copying the modification time is best effort: an error there is ignored and the backup is
  // still returned.
  const auto modified = stdfs::last_write_time(target, error);
  if (!error) stdfs::last_write_time(backup, modified, error);
  return backup;
}

// A text argument; another JSON value (an object meant as a JSON file's
// content) is written out as JSON text; absent or null gives "".
std::string text_value(const Json& arguments, std::string_view name) {
  // Traced: {"content": {"a": 1}} gives the object indented by two spaces, 42 gives "42" and true
  // gives "true"; arguments that are not an object give "".
  if (!arguments.is_object()) return "";
  const auto found = arguments.find(std::string(name));
  if (found == arguments.end() || found->is_null()) return "";
  if (found->is_string()) return found->get<std::string>();
  if (found->is_structured()) return json::dump_indented(*found, 2);
  return json::dump(*found);
}

std::string required_text(const Json& arguments, std::string_view name) {
  // required_argument throws for arguments it does not accept; only after that is the value read.
  required_argument(arguments, name);
  return text_value(arguments, name);
}

// The complete new text of the operation, before normalisation.
std::string new_text(std::string_view operation, const std::string& before, const FileChangeRequest& request) {
  if (operation == "append") {
    // A line break goes in only between non-empty text that lacks one and the new content: "a"
    // plus "b" gives "a\nb", "a\n" plus "b" gives "a\nb", and "" plus "b" gives "b".
    const bool needs_break = !before.empty() && !before.ends_with('\n') && !before.ends_with('\r');
    return before + (needs_break ? "\n" : "") + request.content;
  }
  if (operation == "replace") {
    // An empty old_text is refused here rather than counted.
    if (request.old_text.empty()) refuse(OLD_TEXT_REQUIRED_MESSAGE);
    const std::size_t count = count_occurrences(before, request.old_text);
    // The message carries the count that was found: 0, or 2 or more.
    if (count != 1) refuse(std::string(OLD_TEXT_COUNT_MESSAGE) + std::to_string(count));
    return replace_once(before, request.old_text, request.new_text);
  }
  // For "create", the target has already been moved off any existing name.
  return request.content;  // "create" and "overwrite"
}

// null stands in for a missing backup.
Json path_json(const std::optional<stdfs::path>& path) { return path ? Json(path->string()) : Json(nullptr); }

}  // namespace

Json FilePreview::to_json() const {
  return Json{{"change_id", change_id},
              {"path", path.string()},
              {"requested_path", requested_path.string()},
              {"collision_renamed", collision_renamed},
              {"operation", operation},
              {"format", format},
              {"exists", exists},
              {"bytes", bytes},
              {"lines", lines},
              {"added_lines", added_lines},
              {"removed_lines", removed_lines},
              {"diff", diff}};
}

Json FileApplyResult::to_json() const {
  return Json{{"path", path.string()},
              {"operation", operation},
              {"format", format},
              {"bytes", bytes},
              {"backup", path_json(backup)}};
}

Json DirectoryResult::to_json() const {
  return Json{{"path", path.string()}, {"created", created}, {"already_exists", already_exists}};
}

FileWorkspace::FileWorkspace(const Settings& settings, const PolicyEngine& policy)
    : settings_(settings), policy_(policy) {}

// Backups collect under the project root, not beside the edited files.
stdfs::path FileWorkspace::backup_root() const { return settings_.project_root / "data" / "file-backups"; }

FilePreview FileWorkspace::preview(const FileChangeRequest& request) {
  const long long max_bytes = settings_.policy.max_read_bytes;
  // Every later check, and the plan itself, use the path the policy returns.
  const stdfs::path requested = policy_.assert_writable(request.path);
  const std::string operation = text::fold_case(request.operation);
  if (!is_one_of(operation, OPERATIONS)) refuse(BAD_OPERATION_MESSAGE);
  assert_text_type(requested);
  // A folder or any other non-file at the path is refused for every operation.
  if (path_exists(requested) && !is_file(requested)) refuse(NOT_A_FILE_MESSAGE);

  stdfs::path target = requested;
  bool renamed = false;
  // create never overwrites: with "notes.txt" present it plans "notes (2).txt", which is checked
  // against the policy again.
  if (operation == "create" && path_exists(requested)) {
    target = policy_.assert_writable(next_available_path(requested));
    renamed = true;
  }
  const bool target_exists = is_file(target);
  // append and replace need an existing file; create and overwrite may make one.
  if ((operation == "append" || operation == "replace") && !target_exists) refuse(MISSING_FOR_OPERATION_MESSAGE);
  // A missing file reads as empty text.
  const std::string before = target_exists ? read_existing(target, max_bytes).text : "";

  std::string after = new_text(operation, before, request);
  // The format follows the target, so a renamed create keeps its extension-based format.
  const std::string format = resolve_format(request.format, target);
  after = normalize(std::move(after), format, target);
  // Checked after normalising, since re-indenting JSON can make it larger, and against the same
  // limit that apply reads with.
  if (static_cast<long long>(after.size()) > max_bytes) refuse(RESULT_TOO_LARGE_MESSAGE);

  FileChangePlan plan{ids::uuid4(), target, operation, std::nullopt, before, after, format};
  // before_hash stays empty for a new file, and apply reads that as "no file may be there". The
  // hash is over the LF-translated text, so a file changed on disk only in its line-end style
  // still matches.
  if (target_exists) plan.before_hash = hashing::sha256_hex(before);
  // "/dev/null" as the old name marks a created file in unified-diff form.
  const diff::UnifiedDiff changes =
      diff::unified_diff(before, after, target_exists ? target.string() : "/dev/null", target.string());

  FilePreview preview;
  preview.change_id = plan.id;
  preview.path = target;
  preview.requested_path = requested;
  preview.collision_renamed = renamed;
  preview.operation = operation;
  preview.format = format;
  preview.exists = target_exists;
  preview.bytes = after.size();
  preview.lines = diff::split_lines(after).size();
  preview.added_lines = changes.added_lines;
  preview.removed_lines = changes.removed_lines;
  // The plan keeps the whole new text; only the diff shown here is cut to max_tool_output_chars.
  preview.diff = changes.text.empty()
                     ? std::string(NO_TEXT_CHANGES)
                     : text::cut(changes.text, static_cast<std::size_t>(settings_.policy.max_tool_output_chars));
  {
    // The plan is stored only once every check has passed, so a refused preview leaves none
    // behind.
    const std::lock_guard lock(plans_mutex_);
    plans_.emplace(plan.id, std::move(plan));
  }
  return preview;
}

FileApplyResult FileWorkspace::apply(const std::string& change_id) {
  // Taking the plan out means a second apply of the same id, even a concurrent one, finds nothing
  // and is refused.
  std::optional<FileChangePlan> plan = take_plan(change_id);
  if (!plan) refuse(UNKNOWN_CHANGE_MESSAGE);
  try {
    return write_plan(*plan);
  } catch (...) {
    // On any failure the plan goes back, so the same id can be applied again; success consumes it.
    put_back(std::move(*plan));
    throw;
  }
}

FileApplyResult FileWorkspace::write_plan(const FileChangePlan& plan) {
  // Serialises this check-then-write with write_text_file and replace_text in this workspace;
  // changes by other processes are caught only by the hash test and the no-replace move.
  const std::lock_guard lock(apply_mutex_);
  // The policy is asked again at apply time.
  const stdfs::path target = policy_.assert_writable(plan.path);
  if (path_exists(target) && !is_file(target)) refuse(CHANGED_SINCE_PREVIEW_MESSAGE);
  std::optional<ExistingText> current;
  if (is_file(target)) current = read_existing(target, settings_.policy.max_read_bytes);
  const std::optional<std::string> current_hash =
      current ? std::optional(hashing::sha256_hex(current->text)) : std::nullopt;
  // Traced: a new file that was planned and is still absent has no hash on either side and passes.
  // A file created meanwhile, or one deleted or edited since the preview, is refused.
  if (current_hash != plan.before_hash) refuse(CHANGED_SINCE_PREVIEW_MESSAGE);

  FileApplyResult result{target, plan.operation, plan.format, 0, std::nullopt};
  // The backup holds the raw bytes just checked, and it is written before the replace.
  if (current) result.backup = write_backup(backup_root(), plan.id, target, current->bytes);
  create_parent_directories(target);
  // With no file at check time the move refuses to replace, so a file that appears between the
  // check and the move makes apply fail.
  write_through_temporary(target, plan.after, current ? Existing::Replace : Existing::Keep, before_replace_hook_);
  std::error_code error;
  // The size reported is what ended up on disk.
  result.bytes = stdfs::file_size(target, error);
  return result;
}

std::optional<FileChangePlan> FileWorkspace::take_plan(const std::string& change_id) {
  // Under plans_mutex_, the find and the erase form one step.
  const std::lock_guard lock(plans_mutex_);
  const auto found = plans_.find(change_id);
  if (found == plans_.end()) return std::nullopt;
  FileChangePlan plan = std::move(found->second);
  plans_.erase(found);
  return plan;
}

void FileWorkspace::put_back(FileChangePlan plan) {
  const std::lock_guard lock(plans_mutex_);
  plans_.emplace(plan.id, std::move(plan));
}

Json FileWorkspace::pending_change(const std::string& change_id) const {
  std::optional<FileChangePlan> plan;
  {
    const std::lock_guard lock(plans_mutex_);
    if (const auto found = plans_.find(change_id); found != plans_.end()) plan = found->second;
  }
  // An unknown or already applied id gives a record with missing set to true rather than an error.
  if (!plan) return Json::object({{"kind", "file_change"}, {"change_id", change_id}, {"missing", true}});
  // Read as the apply reads it, so that "changed" means what it will mean there.
  std::optional<std::string> current_hash;
  try {
    if (is_file(plan->path)) {
      current_hash = hashing::sha256_hex(read_existing(plan->path, settings_.policy.max_read_bytes).text);
    }
  } catch (const std::exception&) {
    // "unreadable" matches neither a digest nor an absent hash, so any read failure shows as
    // changed_on_disk.
    current_hash = "unreadable";
  }
  const bool existed = plan->before_hash.has_value();
  // Recomputed in full from the stored texts and, unlike the preview's diff, not cut.
  const diff::UnifiedDiff changes = diff::unified_diff(plan->before, plan->after,
                                                       existed ? plan->path.string() : "/dev/null",
                                                       plan->path.string());
  Json file = Json::object({{"path", plan->path.string()},
                            {"operation", plan->operation},
                            {"added", changes.added_lines},
                            {"removed", changes.removed_lines}});
  return Json::object({{"kind", "file_change"},
                       {"change_id", change_id},
                       {"files", Json::array({std::move(file)})},
                       {"added", changes.added_lines},
                       {"removed", changes.removed_lines},
                       {"diff", changes.text},
                       {"diff_lines", diff::split_lines(changes.text).size()},
                       {"changed_on_disk", current_hash != plan->before_hash},
                       // The file the preview read: a plan made again over other content differs.
                       {"base", plan->before_hash.value_or("")}});
}

std::size_t FileWorkspace::pending_count() const {
  const std::lock_guard lock(plans_mutex_);
  return plans_.size();
}

DirectoryResult FileWorkspace::create_directory(const stdfs::path& path) {
  const stdfs::path resolved = policy_.assert_writable(path);
  std::error_code error;
  // An existing folder is a success with already_exists set to true; a file in the way is refused.
  if (stdfs::is_directory(resolved, error)) return {resolved, false, true};
  if (path_exists(resolved)) refuse(FILE_IN_THE_WAY_MESSAGE);
  // create_directories also makes any missing parents.
  stdfs::create_directories(resolved, error);
  if (error) throw OsError("cannot create " + resolved.string() + ": " + error.message());
  return {resolved, true, false};
}

stdfs::path FileWorkspace::write_text_file(const stdfs::path& path, const std::string& content, bool overwrite) {
  const stdfs::path resolved = policy_.assert_writable(path);
  const bool present = path_exists(resolved);
  // Without overwrite, an existing path is refused; with it, only a regular file may be replaced.
  if (present && !overwrite) refuse(FILE_EXISTS_MESSAGE);
  if (present && !is_file(resolved)) refuse(NOT_A_FILE_MESSAGE);
  // Checked before any directory is made, so a refused call leaves no trace.
  if (static_cast<long long>(content.size()) > settings_.policy.max_read_bytes) refuse(CONTENT_TOO_LARGE_MESSAGE);
  create_parent_directories(resolved);
  // The lock covers only the write itself; this path has no preview, backup or format check.
  const std::lock_guard lock(apply_mutex_);
  // Keep when overwrite is off, so a file that appears after the check makes the write fail
  // instead of being replaced.
  write_through_temporary(resolved, fs::text_mode_bytes(content), overwrite ? Existing::Replace : Existing::Keep);
  return resolved;
}

stdfs::path FileWorkspace::replace_text(const stdfs::path& path, const std::string& old_text,
                                        const std::string& new_text) {
  const long long max_bytes = settings_.policy.max_read_bytes;
  const stdfs::path resolved = policy_.assert_writable(path);
  if (!path_exists(resolved)) refuse(FILE_MISSING_MESSAGE);
  if (!is_file(resolved)) refuse(NOT_A_FILE_MESSAGE);
  // Held across the read and the write, so two replace_text calls on this workspace cannot
  // interleave.
  const std::lock_guard lock(apply_mutex_);
  const std::string bytes = read_bounded(resolved, max_bytes);
  // Unlike preview, invalid UTF-8 is refused here with the decoder's own message, position
  // included.
  if (const auto error = utf8_error(bytes)) refuse(*error);
  const std::string before = translate_line_ends(bytes);
  // An empty old_text counts as text::length plus one, so it is refused unless the file is empty.
  const std::size_t count = count_occurrences(before, old_text);
  if (count != 1) refuse(std::string(OLD_TEXT_COUNT_MESSAGE) + std::to_string(count));
  const std::string after = replace_once(before, old_text, new_text);
  if (static_cast<long long>(after.size()) > max_bytes) refuse(RESULT_TOO_LARGE_MESSAGE);
  write_through_temporary(resolved, fs::text_mode_bytes(after), Existing::Replace);
  return resolved;
}

void FileWorkspace::set_before_replace_hook(std::function<void(const stdfs::path&)> hook) {
  // The hook is used only by apply's write, not by write_text_file or replace_text.
  before_replace_hook_ = std::move(hook);
}

ToolHandlers FileWorkspace::tool_handlers() {
  ToolHandlers handlers;
  handlers["preview_file_change"] = [this](const Json& arguments, std::stop_token) {
    FileChangeRequest request;
    request.path = text_argument(arguments, "path");
    request.operation = text_argument(arguments, "operation");
    // text_value lets content be a JSON object, written out as indented text; absent content gives
    // "".
    request.content = text_value(arguments, "content");
    request.old_text = text_value(arguments, "old_text");
    request.new_text = text_value(arguments, "new_text");
    const auto format = arguments.find("format");
    // Only a present, non-null format overrides the request's default.
    if (format != arguments.end() && !format->is_null()) request.format = text_value(arguments, "format");
    const FilePreview preview = this->preview(request);
    return ToolResult(true, json::dump_spaced(preview.to_json()), Json{{"change_id", preview.change_id}});
  };
  handlers["apply_file_change"] = [this](const Json& arguments, std::stop_token) {
    const FileApplyResult applied = apply(text_argument(arguments, "change_id"));
    return ToolResult(true, json::dump_spaced(applied.to_json()), Json{{"path", applied.path.string()}});
  };
  handlers["create_directory"] = [this](const Json& arguments, std::stop_token) {
    const DirectoryResult directory = this->create_directory(text_argument(arguments, "path"));
    return ToolResult(true, json::dump_spaced(directory.to_json()), Json{{"path", directory.path.string()}});
  };
  handlers["write_text_file"] = [this](const Json& arguments, std::stop_token) {
    const std::string content = required_text(arguments, "content");
    const auto overwrite = arguments.find("overwrite");
    // Only a JSON true overwrites; the string "true" does not.
    const bool replace_existing = overwrite != arguments.end() && overwrite->is_boolean() && overwrite->get<bool>();
    const stdfs::path written = this->write_text_file(text_argument(arguments, "path"), content, replace_existing);
    // The count reported is text::length of the content as given.
    return ToolResult(true, "تمت كتابة " + std::to_string(text::length(content)) + " حرفاً إلى " + written.string());
  };
  handlers["replace_text"] = [this](const Json& arguments, std::stop_token) {
    const std::string path = text_argument(arguments, "path");
    // Both texts must be present, and the success message is reached only after exactly one
    // occurrence has been replaced.
    const stdfs::path written =
        this->replace_text(path, required_text(arguments, "old_text"), required_text(arguments, "new_text"));
    return ToolResult(true, "تم استبدال مقطع واحد في " + written.string());
  };
  return handlers;
}

}  // namespace zorvik
