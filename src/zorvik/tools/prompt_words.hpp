// The words of a prompt as tool choice compares them, and the file intent
// read from them: "create the file X", "write hello into notes.txt",
// "احفظ الملاحظة" name a file action even though no fixed phrase matches.
//
// Words are lower-cased; Arabic words lose their diacritics, the forms of
// alef are made one, and a leading conjunction (و، ف) and article (ال، بال،
// لل) are taken off, so "والملف" and "ملف" are one word. Attached pronouns
// and plurals are matched by stem (a word starting with "ملف").
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik {

// The prompt's words in order, normalized as above. Separators are every
// character that is neither a letter, a digit nor part of a path ("/", "\",
// ".", "_", "-", "~", ":").
std::vector<std::string> prompt_words(std::string_view prompt);

// True for a word that reads as a file path: it holds "/" or "\" (and is no
// web address), or ends in a short extension ("notes.txt", "a.md").
bool looks_like_path(std::string_view word);

// The file tools a prompt asks for: a file verb together with a file noun
// or a path. Writing verbs (create, make, write, save, append, add, edit,
// change and their Arabic forms) give the preview, apply and folder tools;
// moving verbs (rename, move, انقل) rename_path; reading verbs (list, read,
// open, اقرأ) the reading tools. Empty when no verb or no noun or path is
// present.
std::set<std::string> file_tools_for(std::string_view prompt);

// The words of a tool's name and description worth matching a prompt
// against: at least three characters, common words left out.
std::set<std::string> matching_terms(std::string_view name_and_description);

}  // namespace zorvik
