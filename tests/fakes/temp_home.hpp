// A fresh application home for one test: a unique temporary directory that
// ZORVIK_HOME points at while the object lives, removed afterwards. Other
// variables the program reads are cleared for the test and restored after.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace zorvik::testing {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes a file below the home, creating its directories.
  std::filesystem::path write(const std::string& relative, const std::string& content) const;
  // Sets a variable for the rest of the test (restored afterwards).
  void set_env(const std::string& name, const std::optional<std::string>& value);

 private:
  std::filesystem::path path_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// A unique empty temporary directory, removed when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace zorvik::testing
