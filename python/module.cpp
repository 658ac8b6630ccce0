// The Python extension module `kelvarin`: the function version() and the class Memory, which runs
// the memory service in this process (in memory or over a store directory) or sends every call
// to a running resident service (remote_client.hpp).
//
// Written against the CPython limited API, so one kelvarin.abi3.so serves every interpreter from
// 3.8 on. Values cross as JSON text: Python values through json.dumps and the records' strict
// readers, results through the records' writers and json.loads. The interpreter lock is released
// exactly around each backend call; no backend thread ever calls into Python, and no C++
// exception crosses into the interpreter.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "pipeline/config.hpp"
#include "records/memory_api/records.hpp"
#include "records/memory_api/search.hpp"
#include "records/memory_api/write.hpp"
#include "remote_client.hpp"
#include "services/memory_service.hpp"

namespace kelvarin::python {
namespace {

namespace json = common::json;

constexpr const char* kVersion = "0.6.0";
// Largest list that add_batch accepts, for the local and the remote backend alike: 128 entries
// pass, 129 raise ValueError before the backend is called.
constexpr std::size_t kMaxBatch = 128;

// The panic exception: raised for broken invariants (a call from a foreign thread, a store that
// cannot even be built in memory). It derives from BaseException so that `except Exception`
// handlers do not swallow it.
PyObject* g_internal_error = nullptr;

// ---- the backend ------------------------------------------------------------------------------

// One of the two backends, fixed for the instance's life.
struct PyMemoryCore {
  // Exactly one of the two pointers is set once memory_new succeeds. The methods test `local` and
  // otherwise dereference `remote` without another check, so a core with both null must never
  // reach an instance.
  std::unique_ptr<services::MemoryService> local;
  std::unique_ptr<RemoteMemoryClient> remote;

  // add_batch: the service takes the whole list in one call (one flush); the remote client sends
  // one request per entry and stops at the first failure.
  Result<std::vector<memory_api::AddResponse>> add_many(
      const std::vector<memory_api::AddRequest>& requests) {
    // The instance keeps its service; the answers come back as the service returned them, one call
    // for the whole list.
    if (local) return local->add_batch(requests);
    std::vector<memory_api::AddResponse> responses;
    responses.reserve(requests.size());
    // Entries go out in list order, one at a time. If the third of five fails, the caller gets
    // only that error: the first two have already been sent, their answers are dropped, and the
    // last two are not tried.
    for (const memory_api::AddRequest& request : requests) {
      KELVARIN_ASSIGN_OR_RETURN(memory_api::AddResponse response, remote->add(request));
      responses.push_back(std::move(response));
    }
    return responses;
  }
};

// PyObject_HEAD comes first so that a PyObject* and a PyMemory* to the same instance can be cast
// into each other. The memory comes from the type's allocator, so no C++ constructor or destructor
// runs on it: the members stay plain types, memory_new fills them and memory_dealloc gives up the
// core.
struct PyMemory {
  PyObject_HEAD PyMemoryCore* core;  // owned; null only while construction fails
  unsigned long owner;               // the thread that created the instance
  int borrow;                        // 0 free, > 0 shared uses, -1 exclusive use
};

// ---- exceptions -------------------------------------------------------------------------------

std::string py_type_name(PyObject* object) {
  // The limited API hides the fields of the type object, so the name is fetched as the attribute
  // `__name__`.
  PyObject* name = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__name__");
  std::string out = "object";
  if (name != nullptr) {
    PyObject* bytes = PyUnicode_Check(name) ? PyUnicode_AsUTF8String(name) : nullptr;
    if (bytes != nullptr) {
      out = PyBytes_AsString(bytes);
      Py_DECREF(bytes);
    }
    Py_DECREF(name);
  }
  // A failed lookup or encoding leaves an exception set. It is dropped here, because the caller is
  // about to raise its own and "object" already stands in for the name.
  PyErr_Clear();
  return out;
}

// Returning nullptr_t lets a function that yields PyObject* write `return raise(...)`: the
// exception is set and the null result tells the interpreter to look for it. Functions that yield
// bool call it and then return false.
std::nullptr_t raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  return nullptr;
}

// A backend error: its outermost message only.
std::nullptr_t runtime_error(const Error& error) {
  return raise(PyExc_RuntimeError, error.message());
}

// A JSON reader or writer error.
std::nullptr_t json_error(const Error& error) {
  return raise(PyExc_ValueError, error.message());
}

// Maps a C++ exception thrown below the binding to a Python one.
std::nullptr_t raise_current_exception() {
  // Callable only from inside a catch block: the bare throw picks up the exception being handled,
  // and with none active it would end the process. bad_alloc is caught first because it also
  // derives from std::exception and would otherwise become a RuntimeError.
  try {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise(PyExc_RuntimeError, e.what());
  } catch (...) {
    raise(PyExc_RuntimeError, "unknown internal error");
  }
  return nullptr;
}

// ---- argument conversion ----------------------------------------------------------------------

bool py_text(PyObject* object, std::string& out) {
  // Goes through a temporary bytes object, since the limited API of 3.8 has no call that hands out
  // the UTF-8 text directly. A str with a lone surrogate cannot be encoded; the UnicodeEncodeError
  // then stays set and the result is false.
  PyObject* bytes = PyUnicode_AsUTF8String(object);
  if (bytes == nullptr) return false;
  char* data = nullptr;
  Py_ssize_t size = 0;
  // Asking for the size as well keeps text with embedded zero bytes whole; without the size
  // argument Python refuses such bytes with a ValueError.
  const bool ok = PyBytes_AsStringAndSize(bytes, &data, &size) == 0;
  if (ok) out.assign(data, static_cast<std::size_t>(size));
  Py_DECREF(bytes);
  return ok;
}

// Returns false in every case, so a converter can return its result directly. An int passed as
// user_id gives "argument 'user_id': 'int' object cannot be converted to 'str'".
bool arg_type_error(const char* name, PyObject* object, const char* expected) {
  raise(PyExc_TypeError, fmt::format("argument '{}': '{}' object cannot be converted to '{}'", name,
                                     py_type_name(object), expected));
  return false;
}

// On false a Python exception is set, and this holds for all the arg_ converters: the caller must
// return null at once and raise nothing on top.
bool arg_text(const char* name, PyObject* object, std::string& out) {
  if (!PyUnicode_Check(object)) return arg_type_error(name, object, "str");
  return py_text(object, out);
}

// None (or not given) is absent; any str, the empty one included, is present.
bool arg_optional_text(const char* name, PyObject* object, std::optional<std::string>& out) {
  out.reset();
  if (object == nullptr || object == Py_None) return true;
  std::string text;
  if (!arg_text(name, object, text)) return false;
  out = std::move(text);
  return true;
}

bool arg_unsigned(const char* name, PyObject* object, std::uint64_t& out) {
  // bool is a subclass of int in Python, so True passes this test and arrives as 1. None does not
  // pass; parameters that may be None go through arg_optional_unsigned.
  if (!PyLong_Check(object)) {
    raise(PyExc_TypeError, fmt::format("argument '{}': '{}' object cannot be interpreted as an "
                                       "integer",
                                       name, py_type_name(object)));
    return false;
  }
  const unsigned long long value = PyLong_AsUnsignedLongLong(object);
  // The all-ones value is both the error mark and the valid number 2^64 - 1, so only a pending
  // exception tells them apart. A negative int such as -5, or one above 64 bits, fails here with
  // Python's OverflowError.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = value;
  return true;
}

bool arg_optional_signed(const char* name, PyObject* object, std::optional<std::int64_t>& out) {
  out.reset();
  if (object == nullptr || object == Py_None) return true;
  if (!PyLong_Check(object)) {
    raise(PyExc_TypeError, fmt::format("argument '{}': '{}' object cannot be interpreted as an "
                                       "integer",
                                       name, py_type_name(object)));
    return false;
  }
  const long long value = PyLong_AsLongLong(object);
  // -1 is a legal value as well as the error mark, so the pending exception decides. An int
  // outside the signed 64-bit range raises OverflowError.
  if (value == -1 && PyErr_Occurred()) return false;
  out = value;
  return true;
}

bool arg_optional_unsigned(const char* name, PyObject* object, std::optional<std::uint64_t>& out) {
  out.reset();
  if (object == nullptr || object == Py_None) return true;
  std::uint64_t value = 0;
  if (!arg_unsigned(name, object, value)) return false;
  out = value;
  return true;
}

// Only a bool: an int is refused.
bool arg_bool(const char* name, PyObject* object, bool& out) {
  // A parameter that was not given leaves `out` as the request record already had it. An explicit
  // None is not the same as not given here: it falls through to the TypeError.
  if (object == nullptr) return true;
  if (!PyBool_Check(object)) return arg_type_error(name, object, "PyBool");
  out = object == Py_True;
  return true;
}

bool arg_optional_filters(const char* name, PyObject* object,
                          std::optional<std::map<std::string, std::string>>& out) {
  // None or no argument leaves the filters absent, while an empty dict makes them present with no
  // entries. The backend can therefore tell the two apart.
  out.reset();
  if (object == nullptr || object == Py_None) return true;
  if (!PyDict_Check(object)) return arg_type_error(name, object, "PyDict");
  std::map<std::string, std::string> filters;
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  // PyDict_Next hands out borrowed references, so neither key nor value is released here. The
  // entries are gathered in a local map and moved to `out` only after the last one converts; one
  // key or value that is not a str fails the whole argument.
  while (PyDict_Next(object, &position, &key, &value)) {
    std::string k;
    std::string v;
    if (!arg_text(name, key, k) || !arg_text(name, value, v)) return false;
    filters[std::move(k)] = std::move(v);
  }
  out = std::move(filters);
  return true;
}

// ---- JSON across the boundary -----------------------------------------------------------------

// json.dumps(value) with its defaults, as text; an exception of json propagates unchanged.
bool python_value_to_json_text(PyObject* value, std::string& out) {
  PyObject* module = PyImport_ImportModule("json");
  if (module == nullptr) return false;
  // The parentheses in the format wrap the value in a one-element tuple. With a bare "O", a tuple
  // given as the value would be spread out as the arguments of dumps instead of being written as
  // one JSON array.
  PyObject* text = PyObject_CallMethod(module, "dumps", "(O)", value);
  Py_DECREF(module);
  if (text == nullptr) return false;
  bool ok = false;
  // The function is looked up at run time and may have been replaced, so the type of its result is
  // tested before it is read as text.
  if (PyUnicode_Check(text)) {
    ok = py_text(text, out);
  } else {
    raise(PyExc_TypeError, "json.dumps did not return a str");
  }
  Py_DECREF(text);
  return ok;
}

// The value as a record T read by the system's strict reader; a reader error is a ValueError.
template <typename T>
bool python_value_to_json(PyObject* value, T& out) {
  std::string text;
  if (!python_value_to_json_text(value, text)) return false;
  // Reading happens on a C++ string while the interpreter lock is held. `out` is assigned only on
  // success, so a rejected value leaves the request record's field untouched.
  Result<T> read = json::from_text<T>(text);
  if (!read.ok()) {
    json_error(read.error());
    return false;
  }
  out = std::move(read).value();
  return true;
}

// The record written as compact JSON, decoded by json.loads.
template <typename T>
PyObject* json_to_python(const T& value) {
  const std::string text = json::to_text(value);
  PyObject* module = PyImport_ImportModule("json");
  if (module == nullptr) return nullptr;
  // The text is passed with its length, so it need not end at a zero byte. The "#" form takes a
  // Py_ssize_t because PY_SSIZE_T_CLEAN is defined before Python.h; the cast must match it, as
  // variadic arguments are not converted.
  PyObject* result = PyObject_CallMethod(module, "loads", "(s#)", text.data(),
                                         static_cast<Py_ssize_t>(text.size()));
  Py_DECREF(module);
  return result;
}

// ---- ownership and borrowing ------------------------------------------------------------------

bool check_owner_thread(PyMemory* self) {
  // Every method passes through here before it touches the instance. The borrow count is a plain
  // int, and it stays consistent because only the owner thread gets as far as changing it.
  const unsigned long current = PyThread_get_thread_ident();
  if (current == self->owner) return true;
  raise(g_internal_error,
        fmt::format("assertion failed: kelvarin::PyMemory is unsendable, but sent to another "
                    "thread! (owner thread {}, current thread {})",
                    self->owner, current));
  return false;
}

// Holds the instance for one call; gives it up when the call ends, on every path.
class Borrow {
 public:
  Borrow(PyMemory* self, bool exclusive) : self_(self), exclusive_(exclusive) {
    // An exclusive hold needs a count of 0, a shared one any count that is not negative. With two
    // shared uses the count is 2: a third makes it 3, while an exclusive request raises. Such
    // nesting can arise on one thread, when Python code run by a conversion, for example inside
    // json.dumps, calls the same instance again.
    if (exclusive) {
      if (self->borrow != 0) {
        raise(PyExc_RuntimeError, "Already borrowed");
        return;
      }
      self->borrow = -1;
    } else {
      if (self->borrow < 0) {
        raise(PyExc_RuntimeError, "Already mutably borrowed");
        return;
      }
      ++self->borrow;
    }
    // Reached only when the count was really taken. A refused borrow returns earlier with its
    // Python exception set, and the caller must ask held() before going on.
    held_ = true;
  }
  ~Borrow() {
    // A refused borrow changed nothing, so it must give nothing back; otherwise it would free the
    // hold of the outer call that is still running.
    if (!held_) return;
    if (exclusive_) {
      self_->borrow = 0;
    } else {
      --self_->borrow;
    }
  }
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  bool held() const { return held_; }

 private:
  PyMemory* self_;
  bool exclusive_;
  bool held_ = false;
};

// Runs `call` with the interpreter lock released; the lock is back before anything else happens,
// also when the call throws.
template <typename F>
auto without_interpreter_lock(F&& call) -> decltype(call()) {
  // From here until the restore, `call` may touch C++ values only, no Python object or API. That
  // is why the methods convert their arguments into records first and build the Python result
  // afterwards.
  PyThreadState* state = PyEval_SaveThread();
  try {
    // The result is kept in a variable so that the lock can be taken back before returning. `call`
    // must therefore return something: the callers that only destroy a backend return a dummy 0.
    auto result = call();
    PyEval_RestoreThread(state);
    return result;
  } catch (...) {
    // The lock has to be back before the exception leaves, because the handler further up calls
    // the Python API to translate it.
    PyEval_RestoreThread(state);
    throw;
  }
}

// ---- the methods ------------------------------------------------------------------------------

// The steps every method shares: owner thread, borrow, then `body` (conversion, backend call,
// result), with C++ exceptions turned into Python ones.
template <typename F>
PyObject* run_method(PyObject* object, bool exclusive, F&& body) {
  auto* self = reinterpret_cast<PyMemory*>(object);
  // The order matters: the thread is checked before the borrow count is read or written, and the
  // borrow is held before the core is handed out. Borrow is declared outside the try block, so it
  // outlives the body and is given up with the interpreter lock held.
  if (!check_owner_thread(self)) return nullptr;
  Borrow borrow(self, exclusive);
  if (!borrow.held()) return nullptr;
  try {
    return body(*self->core);
  } catch (...) {
    return raise_current_exception();
  }
}

PyObject* memory_add(PyObject* self, PyObject* args, PyObject* kwargs) {
  // The order of the names is the positional order seen from Python, and it must match the order
  // of the pointers passed to the parser. "OOOO" makes all four required; the text after the colon
  // is the name shown in argument errors. The parsed pointers are borrowed from the caller's
  // arguments.
  static const char* keywords[] = {"request_id", "user_id", "session_id", "messages", nullptr};
  PyObject *request_id, *user_id, *session_id, *messages;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO:add", const_cast<char**>(keywords),
                                   &request_id, &user_id, &session_id, &messages)) {
    return nullptr;
  }
  return run_method(self, true, [&](PyMemoryCore& core) -> PyObject* {
    memory_api::AddRequest request;
    // Converts from left to right and stops at the first failure, so a call with several bad
    // arguments reports the first of them.
    if (!arg_text("request_id", request_id, request.request_id) ||
        !arg_text("user_id", user_id, request.user_id) ||
        !arg_text("session_id", session_id, request.session_id) ||
        !python_value_to_json(messages, request.messages)) {
      return nullptr;
    }
    Result<memory_api::AddResponse> response = without_interpreter_lock(
        [&] { return core.local ? core.local->add(request) : core.remote->add(request); });
    if (!response.ok()) return runtime_error(response.error());
    return json_to_python(*response);
  });
}

PyObject* memory_add_batch(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"requests", nullptr};
  PyObject* requests_arg;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:add_batch", const_cast<char**>(keywords),
                                   &requests_arg)) {
    return nullptr;
  }
  return run_method(self, true, [&](PyMemoryCore& core) -> PyObject* {
    std::vector<memory_api::AddRequest> requests;
    if (!python_value_to_json(requests_arg, requests)) return nullptr;
    // Both size checks come after the whole list has been read into records, so a malformed entry
    // is reported as such even when the list is also too long.
    if (requests.empty()) return raise(PyExc_ValueError, "requests must not be empty");
    if (requests.size() > kMaxBatch) {
      return raise(PyExc_ValueError,
                   fmt::format("requests must contain at most {} entries", kMaxBatch));
    }
    Result<std::vector<memory_api::AddResponse>> responses =
        without_interpreter_lock([&] { return core.add_many(requests); });
    if (!responses.ok()) return runtime_error(responses.error());
    return json_to_python(*responses);
  });
}

PyObject* memory_search(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Names before the "|" of the format are required, those after it optional. Their pointers start
  // as null because the parser leaves the variables of missing arguments untouched.
  static const char* keywords[] = {"query",   "user_id", "top_k", "session_id",
                                   "filters", "scope",   nullptr};
  PyObject *query, *user_id, *top_k = nullptr, *session_id = nullptr, *filters = nullptr,
                             *scope = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|OOOO:search", const_cast<char**>(keywords),
                                   &query, &user_id, &top_k, &session_id, &filters, &scope)) {
    return nullptr;
  }
  return run_method(self, true, [&](PyMemoryCore& core) -> PyObject* {
    memory_api::SearchRequest request;
    // The default when top_k is not given; the signature text in g_memory_methods repeats it and
    // has to change with it. An explicit None is refused, because the value goes through
    // arg_unsigned.
    request.top_k = 10;
    if (!arg_text("query", query, request.query) ||
        !arg_text("user_id", user_id, request.user_id) ||
        (top_k != nullptr && !arg_unsigned("top_k", top_k, request.top_k)) ||
        !arg_optional_text("session_id", session_id, request.session_id) ||
        !arg_optional_filters("filters", filters, request.filters) ||
        !arg_optional_text("scope", scope, request.scope)) {
      return nullptr;
    }
    Result<std::vector<memory_api::SearchMemory>> hits = without_interpreter_lock(
        [&] { return core.local ? core.local->search(request) : core.remote->search(request); });
    if (!hits.ok()) return runtime_error(hits.error());
    return json_to_python(*hits);
  });
}

PyObject* memory_get(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"memory_id", "user_id", "include_inactive", nullptr};
  PyObject *memory_id, *user_id, *include_inactive = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O:get", const_cast<char**>(keywords),
                                   &memory_id, &user_id, &include_inactive)) {
    return nullptr;
  }
  // A shared borrow, as in list: it may overlap other shared uses of the instance but not an
  // exclusive one. The other methods, search included, ask for exclusive use.
  return run_method(self, false, [&](PyMemoryCore& core) -> PyObject* {
    memory_api::GetRequest request;
    if (!arg_text("memory_id", memory_id, request.memory_id) ||
        !arg_text("user_id", user_id, request.user_id) ||
        !arg_bool("include_inactive", include_inactive, request.include_inactive)) {
      return nullptr;
    }
    Result<std::optional<memory_api::MemoryRecord>> record = without_interpreter_lock(
        [&] { return core.local ? core.local->reads().get(request) : core.remote->get(request); });
    if (!record.ok()) return runtime_error(record.error());
    // No separate case for a record that was not found: the empty optional goes through the same
    // JSON writer as a found one.
    return json_to_python(*record);
  });
}

PyObject* memory_list(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"user_id", "session_id",       "limit",
                                   "cursor",  "include_inactive", nullptr};
  PyObject *user_id, *session_id = nullptr, *limit = nullptr, *cursor = nullptr,
                     *include_inactive = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOOO:list", const_cast<char**>(keywords),
                                   &user_id, &session_id, &limit, &cursor, &include_inactive)) {
    return nullptr;
  }
  return run_method(self, false, [&](PyMemoryCore& core) -> PyObject* {
    memory_api::ListRequest request;
    // The default page size, repeated in the signature text of g_memory_methods; keep the two
    // equal. As with top_k, an explicit None raises TypeError.
    request.limit = 100;
    if (!arg_text("user_id", user_id, request.user_id) ||
        !arg_optional_text("session_id", session_id, request.session_id) ||
        (limit != nullptr && !arg_unsigned("limit", limit, request.limit)) ||
        !arg_optional_text("cursor", cursor, request.cursor) ||
        !arg_bool("include_inactive", include_inactive, request.include_inactive)) {
      return nullptr;
    }
    Result<memory_api::ListResponse> page = without_interpreter_lock([&] {
      return core.local ? core.local->reads().list(request) : core.remote->list(request);
    });
    if (!page.ok()) return runtime_error(page.error());
    return json_to_python(*page);
  });
}

PyObject* memory_update(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"memory_id", "user_id",       "content", "role",
                                   "timestamp", "expires_at_ms", nullptr};
  PyObject *memory_id, *user_id, *content, *role = nullptr, *timestamp = nullptr,
                                           *expires_at_ms = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|OOO:update", const_cast<char**>(keywords),
                                   &memory_id, &user_id, &content, &role, &timestamp,
                                   &expires_at_ms)) {
    return nullptr;
  }
  return run_method(self, true, [&](PyMemoryCore& core) -> PyObject* {
    memory_api::UpdateRequest request;
    // Role, timestamp and expires_at_ms stay absent when not given or None, and the backend
    // decides what absence means. The timestamp is signed and may be negative; a negative
    // expires_at_ms raises OverflowError.
    if (!arg_text("memory_id", memory_id, request.memory_id) ||
        !arg_text("user_id", user_id, request.user_id) ||
        !arg_text("content", content, request.content) ||
        !arg_optional_text("role", role, request.role) ||
        !arg_optional_signed("timestamp", timestamp, request.timestamp) ||
        !arg_optional_unsigned("expires_at_ms", expires_at_ms, request.expires_at_ms)) {
      return nullptr;
    }
    Result<std::optional<memory_api::MemoryRecord>> record = without_interpreter_lock(
        [&] { return core.local ? core.local->update(request) : core.remote->update(request); });
    if (!record.ok()) return runtime_error(record.error());
    return json_to_python(*record);
  });
}

PyObject* memory_delete(PyObject* self, PyObject* args, PyObject* kwargs) {
  // user_id comes first here, while get and update take memory_id first. Both are str, so a
  // positional call with the two swapped passes the conversion.
  static const char* keywords[] = {"user_id", "memory_id", nullptr};
  PyObject *user_id, *memory_id;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:delete", const_cast<char**>(keywords),
                                   &user_id, &memory_id)) {
    return nullptr;
  }
  return run_method(self, true, [&](PyMemoryCore& core) -> PyObject* {
    std::string user;
    std::string id;
    if (!arg_text("user_id", user_id, user) || !arg_text("memory_id", memory_id, id)) {
      return nullptr;
    }
    Result<bool> deleted = without_interpreter_lock([&] {
      return core.local ? core.local->delete_(user, id) : core.remote->delete_(user, id);
    });
    // Only a backend error raises. A false answer from the backend is an ordinary result and
    // reaches Python as False.
    if (!deleted.ok()) return runtime_error(deleted.error());
    return PyBool_FromLong(*deleted ? 1 : 0);
  });
}

PyObject* memory_refresh(PyObject* self, PyObject* /*unused*/) {
  return run_method(self, true, [&](PyMemoryCore& core) -> PyObject* {
    // The inbox is drained before the flush, so that what the drain brings in is there when the
    // flush runs. The status returned is the flush's, or the remote client's own refresh.
    Status done = without_interpreter_lock([&]() -> Status {
      if (!core.local) return core.remote->refresh();
      core.local->drain_enrichment_inbox();
      return core.local->flush();
    });
    if (!done.ok()) return runtime_error(done.error());
    Py_RETURN_NONE;
  });
}

// ---- construction and destruction -------------------------------------------------------------

PyObject* memory_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"path",         "base_url",    "api_key",
                                   "ner_provider", "spacy_model", nullptr};
  PyObject *path_arg = nullptr, *base_url_arg = nullptr, *api_key_arg = nullptr,
           *ner_provider_arg = nullptr, *spacy_model_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOOOO:Memory", const_cast<char**>(keywords),
                                   &path_arg, &base_url_arg, &api_key_arg, &ner_provider_arg,
                                   &spacy_model_arg)) {
    return nullptr;
  }
  // All arguments become C++ values before any backend is built, so the opening below can run
  // without the interpreter lock.
  std::optional<std::string> path;
  std::optional<std::string> base_url;
  std::optional<std::string> api_key;
  std::string ner_provider = "heuristic";
  std::optional<std::string> spacy_model;
  if (!arg_optional_text("path", path_arg, path) ||
      !arg_optional_text("base_url", base_url_arg, base_url) ||
      !arg_optional_text("api_key", api_key_arg, api_key) ||
      (ner_provider_arg != nullptr && !arg_text("ner_provider", ner_provider_arg, ner_provider)) ||
      !arg_optional_text("spacy_model", spacy_model_arg, spacy_model)) {
    return nullptr;
  }
  // Setting neither is allowed and selects the in-memory store. api_key is used only together with
  // base_url; without it the key is accepted and left unused.
  if (path && base_url) return raise(PyExc_ValueError, "path and base_url cannot both be set");
  // Checked for the remote backend too, although that one does not use the value: a misspelt
  // provider raises ValueError in either mode.
  if (ner_provider != "heuristic" && ner_provider != "spacy") {
    return raise(
        PyExc_ValueError,
        fmt::format("ner_provider must be 'heuristic' or 'spacy' (got '{}')", ner_provider));
  }

  // Until the Python object exists the core belongs to this unique_ptr, so the early returns below
  // free it without further cleanup.
  auto core = std::make_unique<PyMemoryCore>();
  try {
    if (!base_url) {
      pipeline::config::PipelineOptions options = pipeline::config::PipelineOptions::defaults();
      options.tier1_ner_provider = ner_provider == "spacy"
                                       ? pipeline::config::Tier1NerProvider::Spacy
                                       : pipeline::config::Tier1NerProvider::Heuristic;
      options.spacy_model = spacy_model.value_or("en_core_web_sm");
      if (path) {
        // Opening a store can take a while; other Python threads run meanwhile. The call works on
        // `path` and `options` alone, which are C++ values of this frame.
        Result<services::MemoryService> service = without_interpreter_lock(
            [&] { return services::MemoryService::at_path(*path, std::move(options)); });
        if (!service.ok()) return runtime_error(service.error());
        core->local = std::make_unique<services::MemoryService>(std::move(service).value());
      } else {
        Result<services::MemoryService> service = without_interpreter_lock(
            [&] { return services::MemoryService::in_memory(std::move(options)); });
        // There is no directory that could be at fault here, so a failure counts as a broken
        // invariant and raises InternalError, which `except Exception` does not catch. The store
        // directory case above raises an ordinary RuntimeError.
        if (!service.ok()) return raise(g_internal_error, service.error().message());
        core->local = std::make_unique<services::MemoryService>(std::move(service).value());
      }
    } else {
      Result<std::unique_ptr<RemoteMemoryClient>> client =
          RemoteMemoryClient::create(*base_url, std::move(api_key));
      if (!client.ok()) return runtime_error(client.error());
      core->remote = std::move(client).value();
    }
  } catch (...) {
    return raise_current_exception();
  }

  // The Python object is allocated last, when nothing else can fail, so no instance without a
  // working core is ever returned. The allocator is fetched through PyType_GetSlot because the
  // limited API does not expose the type's fields.
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* object = alloc(type, 0);
  if (object == nullptr) {
    // Stop the backend's threads without holding the lock.
    without_interpreter_lock([&] {
      core.reset();
      return 0;
    });
    return nullptr;
  }
  auto* self = reinterpret_cast<PyMemory*>(object);
  // Ownership passes from the unique_ptr to the instance; from now on memory_dealloc is the place
  // that deletes the core.
  self->core = core.release();
  self->owner = PyThread_get_thread_ident();
  self->borrow = 0;
  return object;
}

void memory_dealloc(PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  // The object leaves the collector's list before anything is torn down. The interpreter lock is
  // released further down, and a collection started by another thread in that time must not meet a
  // half-destroyed instance.
  PyObject_GC_UnTrack(object);
  auto* self = reinterpret_cast<PyMemory*>(object);
  if (self->core != nullptr) {
    if (PyThread_get_thread_ident() != self->owner) {
      // A backend is only ever dropped on its own thread: leak it and say so.
      PyObject *saved_type, *saved_value, *saved_traceback;
      // Deallocation can happen while an exception is on its way through the caller. It is set
      // aside while the message is reported and then put back, so that it is not lost.
      PyErr_Fetch(&saved_type, &saved_value, &saved_traceback);
      PyErr_SetString(g_internal_error,
                      "kelvarin::PyMemory is unsendable, but is being dropped on another thread");
      PyErr_WriteUnraisable(Py_None);
      PyErr_Restore(saved_type, saved_value, saved_traceback);
    } else {
      // Dropping a local service stops and joins its worker threads, which never need the lock.
      PyMemoryCore* core = self->core;
      without_interpreter_lock([&] {
        delete core;
        return 0;
      });
    }
    self->core = nullptr;
  }
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(object);
  // An instance of a heap type holds a reference to its type, given back here. The type pointer
  // was read at the start because the object's memory is gone after free_slot.
  Py_DECREF(type);
}

// An instance holds no Python references: the collector has nothing to visit or clear.
int memory_traverse(PyObject* /*self*/, visitproc /*visit*/, void* /*arg*/) {
  return 0;
}
int memory_clear(PyObject* /*self*/) {
  return 0;
}

constexpr const char* kMemoryDoc =
    "Memory(path=None, base_url=None, api_key=None, ner_provider=\"heuristic\", "
    "spacy_model=None)\n--\n\n"
    "Agent memory backed by kelvarin's `MemoryService`.\n\n"
    "Local mode keeps the index in-process: `path` selects a persistent\n"
    "directory, otherwise the memory lives in memory only. Remote mode talks\n"
    "to a running kelvarin server over HTTP (`base_url`, optional `api_key`).\n\n"
    "`ner_provider` is `'heuristic'` (the default, free of Python\n"
    "dependencies) or `'spacy'`, with an optional explicit `spacy_model`;\n"
    "both apply to the local backend only and are ignored by the remote one,\n"
    "whose configuration is the server's. Language is detected per text by\n"
    "the engine.\n\n"
    "An instance is `unsendable`: it must not be shared across Python\n"
    "threads. Releasing the interpreter lock during calls does not make\n"
    "concurrent use safe.";

// Each flag must fit the signature of its function: METH_KEYWORDS makes the interpreter pass a
// third argument, METH_NOARGS does not. The cast through `void (*)()` avoids a compiler warning
// about incompatible function types. The part of each text before "--" is what Python shows as the
// signature; its defaults are only text, the effective ones are set in the methods.
PyMethodDef g_memory_methods[] = {
    {"add", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(memory_add)),
     METH_VARARGS | METH_KEYWORDS, "add($self, request_id, user_id, session_id, messages)\n--\n\n"},
    {"add_batch", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(memory_add_batch)),
     METH_VARARGS | METH_KEYWORDS,
     "add_batch($self, requests)\n--\n\n"
     "Add several memories in one call. Each entry is a dict with\n"
     "`request_id`, `user_id`, `session_id`, and `messages`."},
    {"search", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(memory_search)),
     METH_VARARGS | METH_KEYWORDS,
     "search($self, query, user_id, top_k=10, session_id=None, filters=None, scope=None)"
     "\n--\n\n"},
    {"get", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(memory_get)),
     METH_VARARGS | METH_KEYWORDS,
     "get($self, memory_id, user_id, include_inactive=False)\n--\n\n"},
    {"list", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(memory_list)),
     METH_VARARGS | METH_KEYWORDS,
     "list($self, user_id, session_id=None, limit=100, cursor=None, include_inactive=False)"
     "\n--\n\n"},
    {"update", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(memory_update)),
     METH_VARARGS | METH_KEYWORDS,
     "update($self, memory_id, user_id, content, role=None, timestamp=None, "
     "expires_at_ms=None)\n--\n\n"},
    {"delete", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(memory_delete)),
     METH_VARARGS | METH_KEYWORDS, "delete($self, user_id, memory_id)\n--\n\n"},
    {"refresh", memory_refresh, METH_NOARGS, "refresh($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_memory_slots[] = {
    {Py_tp_doc, const_cast<char*>(kMemoryDoc)},
    {Py_tp_new, reinterpret_cast<void*>(memory_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(memory_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(memory_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(memory_clear)},
    {Py_tp_methods, g_memory_methods},
    {0, nullptr},
};

// The class belongs to no module of its own, which Python reports as "builtins". Spelled out here:
// a bare "Memory" gives the same type but makes the interpreter warn at import.
PyType_Spec g_memory_spec = {
    "builtins.Memory", sizeof(PyMemory), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, g_memory_slots,
};

// ---- the module -------------------------------------------------------------------------------

PyObject* module_version(PyObject* /*module*/, PyObject* /*unused*/) {
  return PyUnicode_FromString(kVersion);
}

PyMethodDef g_module_methods[] = {
    {"version", module_version, METH_NOARGS, "version()\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Runs once for each module object created, which can be more than once in a process, for example
// when the module is removed from sys.modules and imported again. libcurl and the exception class
// are therefore set up behind guards, while the Memory type is made anew each time.
int module_exec(PyObject* module) {
  static bool curl_ready = false;
  if (!curl_ready) {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      PyErr_SetString(PyExc_ImportError, "failed to initialize libcurl");
      return -1;
    }
    curl_ready = true;
  }
  PyObject* type = PyType_FromSpec(&g_memory_spec);
  if (type == nullptr) return -1;
  // PyModule_AddObject takes over the reference only when it succeeds; on failure it is still ours
  // and must be released here.
  if (PyModule_AddObject(module, "Memory", type) < 0) {
    Py_DECREF(type);
    return -1;
  }
  if (g_internal_error == nullptr) {
    g_internal_error =
        PyErr_NewExceptionWithDoc("kelvarin.InternalError",
                                  "A broken invariant of the binding (for example a Memory used "
                                  "from a thread other than its owner's).",
                                  PyExc_BaseException, nullptr);
    if (g_internal_error == nullptr) return -1;
  }
  // Two references are needed: one stays with the global, which the methods use for as long as the
  // process runs, the other goes to the module. Without the increment, dropping the module could
  // free the class while the global still points to it.
  Py_INCREF(g_internal_error);
  if (PyModule_AddObject(module, "InternalError", g_internal_error) < 0) {
    Py_DECREF(g_internal_error);
    return -1;
  }
  return 0;
}

PyModuleDef_Slot g_module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

// The state size is 0: the module keeps no state of its own, and what it shares lives in the
// globals above. Initialization in phases, through the slots, needs a size that is not negative.
PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT, "kelvarin", "",      0,       g_module_methods,
    g_module_slots,        nullptr,    nullptr, nullptr,
};

}  // namespace
}  // namespace kelvarin::python

// The name must be PyInit_ followed by the module's name, as the import system looks it up in the
// library; the attribute keeps it exported when the build hides symbols by default. It returns
// only the definition; the interpreter then creates the module and runs module_exec.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_kelvarin() {
  return PyModuleDef_Init(&kelvarin::python::g_module);
}
