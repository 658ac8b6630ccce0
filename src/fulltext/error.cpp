#include "fulltext/error.hpp"

#include <cerrno>
#include <utility>

namespace kelvarin::fulltext {

namespace {

int errno_of(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kOther:
      return 0;
    case ErrorKind::kFileAlreadyExists:
      return EEXIST;
    case ErrorKind::kLockFailed:
      return ENOLCK;
    case ErrorKind::kCorrupt:
      return EBADMSG;
    case ErrorKind::kFormatVersion:
      return EPROTONOSUPPORT;
    case ErrorKind::kNotAnIndex:
      return ENOTEMPTY;
    case ErrorKind::kIndexNotFound:
      return ENOENT;
    case ErrorKind::kInvalidArgument:
      return EINVAL;
  }
  return 0;
}

}  // namespace

Error make_error(ErrorKind kind, std::string message) {
  return Error(std::move(message), errno_of(kind));
}

ErrorKind error_kind(const Error& error) {
  switch (error.os_error()) {
    case EEXIST:
      return ErrorKind::kFileAlreadyExists;
    case ENOLCK:
      return ErrorKind::kLockFailed;
    case EBADMSG:
      return ErrorKind::kCorrupt;
    case EPROTONOSUPPORT:
      return ErrorKind::kFormatVersion;
    case ENOTEMPTY:
      return ErrorKind::kNotAnIndex;
    case ENOENT:
      return ErrorKind::kIndexNotFound;
    case EINVAL:
      return ErrorKind::kInvalidArgument;
    default:
      return ErrorKind::kOther;
  }
}

const char* error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kOther:
      return "other";
    case ErrorKind::kFileAlreadyExists:
      return "file already exists";
    case ErrorKind::kLockFailed:
      return "lock failed";
    case ErrorKind::kCorrupt:
      return "corrupt";
    case ErrorKind::kFormatVersion:
      return "format version";
    case ErrorKind::kNotAnIndex:
      return "not an index";
    case ErrorKind::kIndexNotFound:
      return "index not found";
    case ErrorKind::kInvalidArgument:
      return "invalid argument";
  }
  return "other";
}

}  // namespace kelvarin::fulltext
