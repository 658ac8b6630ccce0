// Errors as values: an `Error` is a message with the chain of context messages added on the way
// up, and a code that says what kind of failure it is; `Result<T>` holds either a value or an
// `Error`, never both. No exception crosses a module boundary; library exceptions are caught where
// the library is called and become an Error. Code that decides on a kind of failure tests code(),
// never os_error() or a message text: an errno says which system call failed how, not what the
// failure means to the caller.
#pragma once

#include <fmt/core.h>

#include <cassert>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace kelvarin {

// What kind of failure an error is. The code is set where the error is made and kept through
// every context added on the way up.
enum class ErrorCode : std::uint8_t {
  kUnknown,          // no particular kind: the message says it all
  kNotFound,         // a file, entry or object is missing
  kAlreadyExists,    // something to be created is already there
  kInvalidArgument,  // the request itself is malformed
  kCorrupt,          // stored data is damaged or inconsistent
  kLocked,           // another holder has the lock
  kTimedOut,         // a deadline passed
  kIo,               // any other failure of the operating system
  kUnavailable,      // a service or helper cannot answer now
  kInternal,         // a broken invariant of this program
  kFormatVersion,    // stored data is of another format version
  kNotAnIndex,       // a directory holds something other than a full-text index
  kOverloaded,       // too much work is waiting already: the caller may try again later
  kStopped,          // the worker that would have done it has ended
  kNoSpace,          // the file system is full (or the user's quota is used up)
};

// The code's name, for messages and test output.
const char* error_code_name(ErrorCode code);

class Error {
 public:
  Error() = default;
  // An error of no particular kind (kUnknown).
  explicit Error(std::string message) : chain_{std::move(message)} {}
  explicit Error(ErrorCode code, std::string message) : chain_{std::move(message)}, code_(code) {}
  // An error from an operating-system call with a message of its own: the code is the one
  // from_errno gives `os_error`, which is kept as detail.
  explicit Error(std::string message, int os_error);

  // An error of `code` whose cause is the operating-system error `os_error` (kept as detail).
  static Error with_code(ErrorCode code, std::string message, int os_error) {
    Error error(code, std::move(message));
    error.os_error_ = os_error;
    return error;
  }

  template <typename... Args>
  static Error format(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
  }

  // An error from an operating-system call: the message is the standard text of `errnum`, the
  // code is what `errnum` means (ENOENT kNotFound, EEXIST kAlreadyExists, EINVAL
  // kInvalidArgument, ETIMEDOUT kTimedOut, ENOSPC and EDQUOT kNoSpace, any other kIo; 0 kUnknown)
  // and os_error() is `errnum`.
  static Error from_errno(int errnum);
  // As above with a leading description: "{what}: {strerror}".
  static Error from_errno(int errnum, std::string_view what);

  // Wraps the error in a new outermost message; the old messages become its causes.
  Error& context(std::string message) & {
    chain_.insert(chain_.begin(), std::move(message));
    return *this;
  }
  // On a temporary the result is a new value, not a reference into the temporary, so it may be
  // bound to a reference (as KELVARIN_TRY_STATUS does) without dangling.
  Error context(std::string message) && { return std::move(context(std::move(message))); }
  template <typename... Args>
  Error context(fmt::format_string<Args...> f, Args&&... args) && {
    return std::move(context(fmt::format(f, std::forward<Args>(args)...)));
  }

  // The outermost message.
  const std::string& message() const {
    static const std::string empty;
    return chain_.empty() ? empty : chain_.front();
  }
  // Every message, outermost first; causes are chain()[1..].
  const std::vector<std::string>& chain() const { return chain_; }
  // What kind of failure this is; context added later never changes it.
  ErrorCode code() const { return code_; }
  // The operating-system error number behind the innermost message, or 0. Detail for messages
  // and diagnostics only: decisions test code().
  int os_error() const { return os_error_; }

  // "outer: cause: innermost" on one line.
  std::string to_string() const;
  // The program's error report: "Error: {message}", then, when there are causes, a blank line,
  // "Caused by:" and one line per cause (numbered when there are two or more); a cause's later
  // lines stay aligned under its first. Ends with '\n'.
  std::string report() const;

 private:
  std::vector<std::string> chain_;
  ErrorCode code_ = ErrorCode::kUnknown;
  int os_error_ = 0;
};

struct Unit {};  // the value of a Result that carries nothing

template <typename T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(const T& value) : v_(std::in_place_index<0>, value) {}  // NOLINT: implicit by design
  Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  template <typename U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, Error> && !std::is_same_v<std::decay_t<U>, Result>)
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}      // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  Error&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

  // Adds a context message to an error; a value passes through. Returns a new Result (moved from
  // this one), so the result of a call on a temporary never dangles.
  Result context(std::string message) && {
    if (!ok()) std::get<1>(v_).context(std::move(message));
    return std::move(*this);
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Unit) {}                                            // NOLINT
  Result(Error error) : error_(std::move(error)) {}          // NOLINT

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& {
    assert(!ok());
    return *error_;
  }
  Error&& error() && {
    assert(!ok());
    return std::move(*error_);
  }
  Result context(std::string message) && {
    if (error_) error_->context(std::move(message));
    return std::move(*this);
  }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Status ok_status() { return {}; }

}  // namespace kelvarin

// Returns the error of a Result-valued expression from the enclosing function.
#define KELVARIN_TRY_STATUS(expr)                           \
  do {                                                      \
    auto&& kelvarin_try_status_ = (expr);                   \
    if (!kelvarin_try_status_.ok())                         \
      return std::move(kelvarin_try_status_).error();       \
  } while (0)

// Declares `decl` from the value of a Result-valued expression, or returns its error.
#define KELVARIN_CONCAT_INNER_(a, b) a##b
#define KELVARIN_CONCAT_(a, b) KELVARIN_CONCAT_INNER_(a, b)
#define KELVARIN_ASSIGN_OR_RETURN(decl, expr) \
  KELVARIN_ASSIGN_OR_RETURN_IMPL_(KELVARIN_CONCAT_(kelvarin_result_, __LINE__), decl, expr)
#define KELVARIN_ASSIGN_OR_RETURN_IMPL_(tmp, decl, expr) \
  auto tmp = (expr);                                     \
  if (!tmp.ok()) return std::move(tmp).error();          \
  decl = std::move(tmp).value()
