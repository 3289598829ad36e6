// The error types every layer of Zorvik derives from.
//
// Each layer throws its own type (derived from `Error`) carrying the text the
// user sees as what(). Callers branch on the type or on `kind()`, never on the
// message. `type_name()` is the short stable name stored with failure texts
// ("ProviderError: ...").
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace zorvik {

enum class ErrorKind {
  Other,
  NotFound,
  InvalidArgument,
  PermissionDenied,
  Unavailable,
  Cancelled,
  TimedOut,
};

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message, ErrorKind kind = ErrorKind::Other)
      : std::runtime_error(message), kind_(kind) {}

  ErrorKind kind() const { return kind_; }
  virtual std::string_view type_name() const { return "Error"; }

 private:
  ErrorKind kind_;
};

// A value that breaks a record's rules (a role outside its set, a setting out
// of range). The message names the field.
class ValidationError : public Error {
 public:
  explicit ValidationError(const std::string& message) : Error(message, ErrorKind::InvalidArgument) {}
  std::string_view type_name() const override { return "ValidationError"; }
};

// A failure reported by the operating system (a file, a permission).
class OsError : public Error {
 public:
  explicit OsError(const std::string& message, ErrorKind kind = ErrorKind::Other) : Error(message, kind) {}
  std::string_view type_name() const override { return "OSError"; }
};

class FileNotFoundError : public OsError {
 public:
  explicit FileNotFoundError(const std::string& message) : OsError(message, ErrorKind::NotFound) {}
  std::string_view type_name() const override { return "FileNotFoundError"; }
};

class PermissionDeniedError : public OsError {
 public:
  explicit PermissionDeniedError(const std::string& message) : OsError(message, ErrorKind::PermissionDenied) {}
  std::string_view type_name() const override { return "PermissionError"; }
};

// An operation stopped because its stop token fired.
class CancelledError : public Error {
 public:
  explicit CancelledError(const std::string& message = "cancelled") : Error(message, ErrorKind::Cancelled) {}
  std::string_view type_name() const override { return "CancelledError"; }
};

// Work asked of an owner (the runtime and the parts it holds) after its
// shutdown began.
class RuntimeClosedError : public CancelledError {
 public:
  RuntimeClosedError() : CancelledError("the runtime has been shut down") {}
};

// An id that names no stored record (a task, a team run); the message is the
// id itself.
class KeyNotFoundError : public Error {
 public:
  explicit KeyNotFoundError(const std::string& key) : Error(key, ErrorKind::NotFound) {}
  std::string_view type_name() const override { return "KeyError"; }
};

// "TypeName: message", the form stored with failed tasks and steps.
std::string describe_error(const std::exception& error);

}  // namespace zorvik
