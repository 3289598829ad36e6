#include "zorvik/tools/prompt_words.hpp"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "zorvik/platform/text.hpp"

namespace zorvik {
namespace {

using Words = std::initializer_list<std::string_view>;

const Words WRITE_VERBS_EN = {"create", "make", "write", "save", "append", "add", "edit", "change", "update", "put"};
const Words MOVE_VERBS_EN = {"rename", "move"};
const Words READ_VERBS_EN = {"list", "read", "open", "show"};
const Words FILE_NOUNS_EN = {"file", "files", "folder", "folders", "directory", "directories", "dir", "note", "notes"};
const Words FOLDER_NOUNS_EN = {"folder", "folders", "directory", "directories", "dir"};

// Arabic stems after normalization, matched as word prefixes (attached
// pronouns and plural endings follow them).
const Words WRITE_STEMS_AR = {"انشئ", "انشا", "اكتب", "احفظ", "اضف", "عدل", "سوي", "اعمل"};
const Words MOVE_STEMS_AR = {"انقل", "تسميه"};
const Words READ_STEMS_AR = {"اقرا", "اعرض", "افتح"};
const Words FILE_STEMS_AR = {"ملف", "مجلد", "ملاحظ"};
const Words FOLDER_STEMS_AR = {"مجلد"};
// "غير" alone also means "not" and "other": it counts as "change" only when
// written with its shadda.
constexpr std::string_view CHANGE_AR = "غير";

const Words COMMON_WORDS = {"the", "and", "for", "with", "from", "that", "this", "your", "into", "tool", "mcp",
                            "returns", "return", "given", "use", "using", "are", "was", "you", "its", "any",
                            "all", "can", "will", "when", "what", "which", "من", "في", "على", "الى", "عن",
                            "مع", "هذا", "هذه", "التي", "الذي"};

bool is_word_char(char32_t c) {
  if (c == U'/' || c == U'\\' || c == U'.' || c == U'_' || c == U'-' || c == U'~' || c == U':') return true;
  const std::string_view category = text::general_category(c);
  return !category.empty() && (category[0] == 'L' || category[0] == 'N' || category == "Mn");
}

// Diacritics, tatweel and the alef forms.
char32_t arabic_fold(char32_t c) {
  if (c == U'أ' || c == U'إ' || c == U'آ' || c == U'ٱ') return U'ا';
  if (c == U'ى') return U'ي';
  if (c == U'ة') return U'ه';
  return c;
}

bool is_arabic_mark(char32_t c) { return (c >= 0x064B && c <= 0x065F) || c == 0x0670 || c == 0x0640; }

bool starts_with_any(std::string_view word, Words stems) {
  return std::any_of(stems.begin(), stems.end(), [&](std::string_view stem) { return word.starts_with(stem); });
}

bool is_any(std::string_view word, Words words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Takes one leading conjunction and one article off an Arabic word, when
// enough of it stays.
std::string strip_arabic_prefixes(std::string word) {
  const auto strip = [&word](std::string_view prefix) {
    if (word.starts_with(prefix) && text::length(word) - text::length(prefix) >= 3) {
      word.erase(0, prefix.size());
      return true;
    }
    return false;
  };
  // "و" before any word ("واكتب"), "ف" only before the article ("فالملف").
  if (!strip("و") && word.starts_with("فال")) strip("ف");
  for (std::string_view article : {"بال", "لل", "ال"}) {
    if (strip(article)) break;
  }
  return word;
}

struct Word {
  std::string normalized;
  bool had_shadda = false;
};

std::vector<Word> split_words(std::string_view prompt) {
  std::vector<Word> words;
  Word current;
  bool arabic = false;
  const auto flush = [&] {
    if (!current.normalized.empty()) {
      if (arabic) current.normalized = strip_arabic_prefixes(std::move(current.normalized));
      words.push_back(std::move(current));
    }
    current = Word{};
    arabic = false;
  };
  for (char32_t c : text::decode(text::to_lower(prompt))) {
    if (c == 0x0651) current.had_shadda = true;
    if (is_arabic_mark(c)) continue;
    if (!is_word_char(c)) {
      flush();
      continue;
    }
    if (c >= 0x0600 && c <= 0x06FF) arabic = true;
    text::append_code_point(current.normalized, arabic_fold(c));
  }
  flush();
  // Trailing sentence dots and colons belong to no word.
  for (Word& word : words) {
    while (!word.normalized.empty() && (word.normalized.back() == '.' || word.normalized.back() == ':')) {
      word.normalized.pop_back();
    }
  }
  std::erase_if(words, [](const Word& word) { return word.normalized.empty(); });
  return words;
}

}  // namespace

std::vector<std::string> prompt_words(std::string_view prompt) {
  std::vector<std::string> out;
  for (auto& word : split_words(prompt)) out.push_back(std::move(word.normalized));
  return out;
}

bool looks_like_path(std::string_view word) {
  if (word.find("://") != std::string_view::npos) return false;
  if (word.find('/') != std::string_view::npos || word.find('\\') != std::string_view::npos) return true;
  const std::size_t dot = word.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 >= word.size()) return false;
  const std::string_view extension = word.substr(dot + 1);
  if (extension.size() > 5) return false;
  const bool letters = std::all_of(extension.begin(), extension.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
  const bool has_letter = std::any_of(extension.begin(), extension.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  return letters && has_letter;
}

std::set<std::string> file_tools_for(std::string_view prompt) {
  bool write = false;
  bool move = false;
  bool read = false;
  bool noun = false;
  bool folder = false;
  const std::vector<Word> words = split_words(prompt);
  for (const Word& word : words) {
    const std::string& w = word.normalized;
    write = write || is_any(w, WRITE_VERBS_EN) || starts_with_any(w, WRITE_STEMS_AR) ||
            (w.starts_with(CHANGE_AR) && word.had_shadda);
    move = move || is_any(w, MOVE_VERBS_EN) || starts_with_any(w, MOVE_STEMS_AR);
    read = read || is_any(w, READ_VERBS_EN) || starts_with_any(w, READ_STEMS_AR);
    noun = noun || is_any(w, FILE_NOUNS_EN) || starts_with_any(w, FILE_STEMS_AR) || looks_like_path(w);
    folder = folder || is_any(w, FOLDER_NOUNS_EN) || starts_with_any(w, FOLDER_STEMS_AR);
  }
  std::set<std::string> tools;
  if (!noun) return tools;
  if (write) {
    tools.insert({"read_text_file", "preview_file_change", "apply_file_change"});
    if (folder) tools.insert("create_directory");
  }
  if (move) tools.insert({"rename_path", "list_directory"});
  if (read) tools.insert({"read_text_file", "list_directory"});
  return tools;
}

std::set<std::string> matching_terms(std::string_view name_and_description) {
  std::set<std::string> terms;
  for (std::string word : prompt_words(name_and_description)) {
    // Names split at their separators: "search_notes" gives both words.
    std::string part;
    const auto keep = [&terms](std::string piece) {
      if (text::length(piece) >= 3 && !is_any(piece, COMMON_WORDS)) terms.insert(std::move(piece));
    };
    for (char c : word) {
      if (c == '_' || c == '-' || c == '.' || c == '/' || c == '\\' || c == ':' || c == '~') {
        keep(std::exchange(part, std::string()));
      } else {
        part += c;
      }
    }
    keep(std::move(part));
  }
  return terms;
}

}  // namespace zorvik
