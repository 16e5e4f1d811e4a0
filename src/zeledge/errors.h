// The system's error kinds. Every refusal is an exception rooted in one of
// three bases (invalid value, lookup, state); each carries the name of its
// kind, which the worker's response lines and the MCP results report.
#pragma once

#include <stdexcept>
#include <string>

#include "zeledge/error_kinds.h"

namespace zeledge {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& text) : std::runtime_error(text) {}
  // The kind's name as it appears on the wire, e.g. "GrammarError".
  virtual const char* kind() const noexcept = 0;
};

// A value that cannot be accepted as it stands.
class InvalidValueError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return kinds::VALUE; }
};

// A value of the wrong kind where a specific kind is required.
class TypeMismatchError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return kinds::TYPE; }
};

// A name or key that is not there. The text is the key in quoted form.
class LookupError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return kinds::KEY; }
};

// Text that is not valid UTF-8 (an unpaired surrogate included).
class EncodingError : public InvalidValueError {
 public:
  using InvalidValueError::InvalidValueError;
  const char* kind() const noexcept override { return kinds::ENCODING; }
};

// Decimal work that cannot be carried out exactly within its precision.
class InvalidOperationError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return kinds::INVALID_OPERATION; }
};

// An invalid-value error with a stable upper-case code; its text is the detail.
class CodedError : public InvalidValueError {
 public:
  CodedError(std::string code, std::string detail)
      : InvalidValueError(detail), code_(std::move(code)), detail_(std::move(detail)) {}
  const std::string& code() const noexcept { return code_; }
  const std::string& detail() const noexcept { return detail_; }

 private:
  std::string code_;
  std::string detail_;
};

}  // namespace zeledge
