#include "common/error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace kelvarin {

namespace {

ErrorCode code_of_errno(int errnum) {
  switch (errnum) {
    case 0:
      return ErrorCode::kUnknown;
    case ENOENT:
      return ErrorCode::kNotFound;
    case EEXIST:
      return ErrorCode::kAlreadyExists;
    case EINVAL:
      return ErrorCode::kInvalidArgument;
    case ETIMEDOUT:
      return ErrorCode::kTimedOut;
    case ENOSPC:
    case EDQUOT:
      return ErrorCode::kNoSpace;
    default:
      return ErrorCode::kIo;
  }
}

}  // namespace

const char* error_code_name(ErrorCode code) {
  switch (code) {
    case ErrorCode::kUnknown:
      return "unknown";
    case ErrorCode::kNotFound:
      return "not found";
    case ErrorCode::kAlreadyExists:
      return "already exists";
    case ErrorCode::kInvalidArgument:
      return "invalid argument";
    case ErrorCode::kCorrupt:
      return "corrupt";
    case ErrorCode::kLocked:
      return "locked";
    case ErrorCode::kTimedOut:
      return "timed out";
    case ErrorCode::kIo:
      return "i/o";
    case ErrorCode::kNoSpace:
      return "no space";
    case ErrorCode::kUnavailable:
      return "unavailable";
    case ErrorCode::kInternal:
      return "internal";
    case ErrorCode::kFormatVersion:
      return "format version";
    case ErrorCode::kNotAnIndex:
      return "not an index";
    case ErrorCode::kOverloaded:
      return "overloaded";
    case ErrorCode::kStopped:
      return "stopped";
  }
  return "unknown";
}

Error::Error(std::string message, int os_error)
    : chain_{std::move(message)}, code_(code_of_errno(os_error)), os_error_(os_error) {}

Error Error::from_errno(int errnum) { return Error(std::strerror(errnum), errnum); }

Error Error::from_errno(int errnum, std::string_view what) {
  return Error(fmt::format("{}: {}", what, std::strerror(errnum)), errnum);
}

std::string Error::to_string() const {
  std::string out;
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (i > 0) out += ": ";
    out += chain_[i];
  }
  return out;
}

namespace {

// Appends `text`, indenting every line after the first by `indent` spaces.
void append_indented(std::string& out, std::string_view text, size_t indent) {
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    out.append(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
    out.push_back('\n');
    if (nl == std::string_view::npos) break;
    start = nl + 1;
    out.append(indent, ' ');
  }
}

}  // namespace

std::string Error::report() const {
  // The message is written as it is; only the causes are indented under their labels.
  std::string out = "Error: " + message() + "\n";
  if (chain_.size() <= 1) return out;
  out += "\nCaused by:\n";
  if (chain_.size() == 2) {
    out += "    ";
    append_indented(out, chain_[1], 4);
    return out;
  }
  for (size_t i = 1; i < chain_.size(); ++i) {
    out += fmt::format("{:>5}: ", i - 1);
    append_indented(out, chain_[i], 7);
  }
  return out;
}

}  // namespace kelvarin
