/*
 * Sends batches of short texts to a helper process as one line of JSON and turns the reply line
 * into lists the callers can use. A public analyze_ function tests the switch, takes a reference
 * to the installed implementation and calls it without holding a lock. The built-in implementation
 * numbers the texts through their ids, asks through the process-wide handle, and either puts the
 * answers back in place by id or passes them on in reply order. Replies are read by one set of
 * templates that works over two JSON trees. A failure travels as an empty optional inside and
 * reaches the caller as an empty result. The installed implementation and the retry time are
 * shared between threads, each under its own mutex.
 */
#include "text/quiset_query.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <system_error>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/daemon.hpp"
#include "common/json.hpp"
#include "common/regex.hpp"
#include "common/unicode.hpp"

namespace kelvarin::text::quiset_query {

// Read with relaxed ordering throughout: the flag publishes no other data, so a reader needs
// nothing but its value.
std::atomic<bool> TOVRIN_ENABLED{false};  // NOLINT

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// ---- reading a reply ----------------------------------------------------------------------------
//
// One set of rules over two kinds of tree: nlohmann's (parse_text_results) and the system's own
// strict reader's, which reads reply lines several times faster. An adapter gives each the same
// small interface.

namespace {

// The pointers handed out lead into the tree, so the tree must outlive them; the readers below
// copy what they keep.
struct NlohmannTree {
  using Value = Json;
  static const Value* find(const Value& object, const char* key) {
    // A non-object answers like an object without the key. Readers that make no type check of
    // their own, such as read_scope and read_entity, rely on this to get defaults.
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
  }
  static bool is_null(const Value& v) { return v.is_null(); }
  static bool is_object(const Value& v) { return v.is_object(); }
  static bool is_array(const Value& v) { return v.is_array(); }
  // Ranging over a Json object would yield its member values, so callers must test is_array first.
  static const Value& items(const Value& array) { return array; }
  // Gives a pointer where StrictTree gives an optional view. Both can be tested and dereferenced
  // the same way, which is all string_member asks of them.
  static const std::string* string(const Value& v) {
    return v.is_string() ? v.get_ptr<const std::string*>() : nullptr;
  }
  static std::optional<bool> boolean(const Value& v) {
    return v.is_boolean() ? std::optional<bool>(v.get<bool>()) : std::nullopt;
  }
  // A non-negative JSON integer ("-0" included, and the signed form a tree built in memory may
  // hold); fractions, negatives and numbers beyond u64 are refused.
  static std::optional<std::uint64_t> non_negative_integer(const Value& v) {
    // Must come before the signed test, because is_number_integer is also true for unsigned
    // values. Read as signed, 18446744073709551615 would turn into -1 and be refused.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (!v.is_number_integer() || v.get<std::int64_t>() < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  }
  static std::optional<double> number(const Value& v) {
    return v.is_number() ? std::optional<double>(v.get<double>()) : std::nullopt;
  }
};

// Same interface over the strict reader's values. The differences in how the two libraries class
// numbers are evened out here, so that the templates need not know which tree they read.
struct StrictTree {
  using Value = common::json::Value;
  static const Value* find(const Value& object, const char* key) { return object.find(key); }
  static bool is_null(const Value& v) { return v.is_null(); }
  static bool is_object(const Value& v) { return v.is_object(); }
  static bool is_array(const Value& v) { return v.is_array(); }
  static std::span<const Value> items(const Value& array) { return array.items(); }
  static std::optional<std::string_view> string(const Value& v) {
    return v.is_string() ? std::optional<std::string_view>(v.as_string()) : std::nullopt;
  }
  static std::optional<bool> boolean(const Value& v) {
    return v.is_bool() ? std::optional<bool>(v.as_bool()) : std::nullopt;
  }
  // As nlohmann reads them: "-0" is the integer 0 there, a float here.
  static bool is_minus_zero(const Value& v) {
    // Compares the text, not the value: "-0.0" does not match and stays a fraction, as it does for
    // nlohmann.
    return v.number_kind() == common::json::NumberKind::kFloat && v.float_text() == "-0";
  }
  static std::optional<std::uint64_t> non_negative_integer(const Value& v) {
    if (!v.is_number()) return std::nullopt;
    // Whatever is neither unsigned nor "-0" falls through to the refusal, for example -5 or 3.0.
    if (v.number_kind() == common::json::NumberKind::kUnsigned) return v.as_unsigned();
    if (is_minus_zero(v)) return 0;
    return std::nullopt;
  }
  static std::optional<double> number(const Value& v) {
    if (!v.is_number()) return std::nullopt;
    // nlohmann's integer 0 has no sign, so plain 0.0 is returned to give the same double from both
    // trees.
    return is_minus_zero(v) ? 0.0 : v.to_double();
  }
};

// Tree cannot be deduced from a parameter of this type, so every call of the templates below has
// to name it, as in member<Tree>(value, key).
template <typename Tree>
using TreeValue = typename Tree::Value;

template <typename Tree>
const TreeValue<Tree>* member(const TreeValue<Tree>& object, const char* key) {
  return Tree::find(object, key);
}

// A missing key and a value of another type both give nothing, while an empty string is a value.
// Hence {"text": ""} still makes an entity and {"text": 5} does not.
template <typename Tree>
std::optional<std::string> string_member(const TreeValue<Tree>& object, const char* key) {
  const TreeValue<Tree>* value = member<Tree>(object, key);
  if (value == nullptr) return std::nullopt;
  const auto text = Tree::string(*value);
  if (!text) return std::nullopt;
  return std::string(*text);
}

template <typename Tree>
std::string string_or_empty(const TreeValue<Tree>& object, const char* key) {
  return string_member<Tree>(object, key).value_or(std::string());
}

// Only a JSON true counts; the string "true" and the number 1 read as false.
template <typename Tree>
bool bool_or_false(const TreeValue<Tree>& object, const char* key) {
  const TreeValue<Tree>* value = member<Tree>(object, key);
  return value != nullptr && Tree::boolean(*value).value_or(false);
}

// The string elements of an array member, in order; elements of other types are skipped.
template <typename Tree>
std::vector<std::string> strings_of(const TreeValue<Tree>& object, const char* key) {
  std::vector<std::string> out;
  const TreeValue<Tree>* value = member<Tree>(object, key);
  if (value == nullptr || !Tree::is_array(*value)) return out;
  for (const TreeValue<Tree>& element : Tree::items(*value)) {
    if (const auto text = Tree::string(element)) out.emplace_back(*text);
  }
  return out;
}

// Any JSON number narrowed to 32 bits; values beyond the float range become infinite.
std::optional<float> narrowed(std::optional<double> d) {
  // Converting a double beyond the float range is undefined in C++, so the limits are compared as
  // doubles before the cast: 1e39 becomes infinity and -1e39 negative infinity.
  if (!d) return std::nullopt;
  constexpr double kMax = std::numeric_limits<float>::max();
  if (*d > kMax) return std::numeric_limits<float>::infinity();
  if (*d < -kMax) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(*d);
}

template <typename Tree>
FusedScope read_scope(const TreeValue<Tree>& value) {
  FusedScope scope;
  scope.activity_phrase = string_or_empty<Tree>(value, "activity_phrase");
  scope.temporal_words = strings_of<Tree>(value, "temporal_words");
  scope.habitual = bool_or_false<Tree>(value, "habitual");
  scope.where_phrase = string_or_empty<Tree>(value, "where_phrase");
  return scope;
}

template <typename Tree>
std::optional<QueryEntity> read_entity(const TreeValue<Tree>& value) {
  // The text is the one field an entity cannot do without; the other two have defaults.
  std::optional<std::string> text = string_member<Tree>(value, "text");
  if (!text) return std::nullopt;
  QueryEntity entity;
  entity.text = std::move(*text);
  // Assigned only when the judge gave a string, since an unconditional assignment would wipe the
  // default "thing". An empty string counts as given and is kept.
  if (std::optional<std::string> kind = string_member<Tree>(value, "kind"))
    entity.kind = std::move(*kind);
  entity.closed_sets = strings_of<Tree>(value, "closed_sets");
  return entity;
}

template <typename Tree>
FusedActivity read_activity(const TreeValue<Tree>& value) {
  // Refuses nothing: an element that is not an object gives an entry with is_activity false, which
  // the analyses below skip.
  FusedActivity activity;
  activity.category = string_or_empty<Tree>(value, "category");
  activity.siblings = strings_of<Tree>(value, "siblings");
  activity.hypernym = string_or_empty<Tree>(value, "hypernym");
  activity.is_activity = bool_or_false<Tree>(value, "is_activity");
  return activity;
}

template <typename Tree>
std::optional<GroundedEvidenceSignal> read_signal(const TreeValue<Tree>& value) {
  // A signal is taken whole or not at all. Four numbers and six strings must be present with the
  // right type, and one bad field drops this signal without touching its neighbours.
  if (!Tree::is_object(value)) return std::nullopt;
  auto integer = [&](const char* key) -> std::optional<std::uint64_t> {
    const TreeValue<Tree>* v = member<Tree>(value, key);
    return v == nullptr ? std::nullopt : Tree::non_negative_integer(*v);
  };
  const std::optional<std::uint64_t> version = integer("schema_version");
  const std::optional<std::uint64_t> start = integer("start_byte");
  const std::optional<std::uint64_t> end = integer("end_byte");
  const TreeValue<Tree>* confidence_value = member<Tree>(value, "confidence");
  const std::optional<float> confidence =
      confidence_value == nullptr ? std::nullopt : narrowed(Tree::number(*confidence_value));
  if (!version || !start || !end || !confidence) return std::nullopt;
  GroundedEvidenceSignal signal;
  // Keeps the low byte of the version: 1 stays 1 and 258 becomes 2.
  signal.schema_version = static_cast<std::uint8_t>(*version % 256);
  signal.start_byte = *start;
  signal.end_byte = *end;
  signal.confidence = *confidence;
  // The table points into the local signal, which is filled in place. On an early return the
  // half-filled signal is simply discarded.
  const std::pair<const char*, std::string*> required[] = {
      {"kind", &signal.kind},
      {"predicate", &signal.predicate},
      {"subject", &signal.subject},
      {"object", &signal.object},
      {"evidence_text", &signal.evidence_text},
      {"polarity", &signal.polarity},
  };
  for (const auto& [key, field] : required) {
    std::optional<std::string> text = string_member<Tree>(value, key);
    if (!text) return std::nullopt;
    *field = std::move(*text);
  }
  // These two may be absent; null or a value of another type leaves them unset and the signal
  // still counts.
  signal.status = string_member<Tree>(value, "status");
  signal.event_time = string_member<Tree>(value, "event_time");
  return signal;
}

template <typename Tree>
FusedTextResult read_result(const TreeValue<Tree>& value) {
  FusedTextResult result;
  // An element that is not an object still yields a result, with an empty id, so the list stays as
  // long as the reply's array. The empty id matches no text when answers are put back by position.
  if (!Tree::is_object(value)) return result;
  result.id = string_or_empty<Tree>(value, "id");
  // Any value but null sets the scope: "scope": {} and even "scope": 7 give a scope with empty
  // fields. Consumers therefore learn from result.scope only that the judge sent something there.
  if (const TreeValue<Tree>* scope = member<Tree>(value, "scope");
      scope != nullptr && !Tree::is_null(*scope)) {
    result.scope = read_scope<Tree>(*scope);
  }
  if (const TreeValue<Tree>* entities = member<Tree>(value, "entities");
      entities != nullptr && Tree::is_array(*entities)) {
    for (const TreeValue<Tree>& element : Tree::items(*entities)) {
      // An entity that cannot be read is left out and the rest keep their order.
      if (std::optional<QueryEntity> entity = read_entity<Tree>(element))
        result.entities.push_back(std::move(*entity));
    }
  }
  if (const TreeValue<Tree>* activity = member<Tree>(value, "activity");
      activity != nullptr && Tree::is_array(*activity)) {
    for (const TreeValue<Tree>& element : Tree::items(*activity))
      result.activity.push_back(read_activity<Tree>(element));
  }
  result.location = strings_of<Tree>(value, "location");
  if (const TreeValue<Tree>* signals = member<Tree>(value, "evidence_signals");
      signals != nullptr && Tree::is_array(*signals)) {
    for (const TreeValue<Tree>& element : Tree::items(*signals)) {
      if (std::optional<GroundedEvidenceSignal> signal = read_signal<Tree>(element))
        result.evidence_signals.push_back(std::move(*signal));
    }
  }
  return result;
}

template <typename Tree>
std::optional<std::vector<FusedTextResult>> read_results(const TreeValue<Tree>& reply) {
  // No array means the reply is unusable and gives nothing, whereas an empty array is a valid
  // answer with no readings. Callers of the client can tell the two apart.
  const TreeValue<Tree>* results = member<Tree>(reply, "text_results");
  if (results == nullptr || !Tree::is_array(*results)) return std::nullopt;
  std::vector<FusedTextResult> out;
  for (const TreeValue<Tree>& element : Tree::items(*results))
    out.push_back(read_result<Tree>(element));
  return out;
}

// Whether every number of the tree is within the double range, as nlohmann requires of a text.
bool numbers_in_range(const common::json::Value& v) {
  using common::json::Kind;
  switch (v.kind()) {
    case Kind::kNumber: {
      if (v.number_kind() != common::json::NumberKind::kFloat) return true;
      // Without an exponent, 300 characters stay below 1e300, well under the largest double of
      // about 1.8e308, so the cheap test on the text spares most conversions. 1e400 has an
      // exponent and goes on to the conversion.
      const std::string_view text = v.float_text();
      // Only an exponent or more than 300 digits can leave the range.
      if (text.size() <= 300 && text.find_first_of("eE") == std::string_view::npos) return true;
      return std::isfinite(v.to_double());
    }
    // The walk recurses once per level of nesting, so its depth is bounded by the depth limit of
    // the strict reader that built the tree.
    case Kind::kArray:
      return std::all_of(v.items().begin(), v.items().end(),
                         [](const common::json::Value& item) { return numbers_in_range(item); });
    case Kind::kObject:
      return std::all_of(
          v.members().begin(), v.members().end(),
          [](const common::json::Member& member) { return numbers_in_range(member.value); });
    default:
      return true;
  }
}

}  // namespace

std::optional<std::vector<FusedTextResult>> parse_text_results(const Json& reply) {
  return read_results<NlohmannTree>(reply);
}

std::optional<std::vector<FusedTextResult>> parse_reply_line(std::string_view line) {
  // The strict reader takes the lines nlohmann takes, with two exceptions: numbers beyond the
  // double range (nlohmann refuses the line, checked here) and nesting beyond the strict reader's
  // depth limit (it refuses; nlohmann, asked next, decides). Every refused line goes to nlohmann,
  // so both give the same answer for every line.
  if (Result<common::json::Document> document = common::json::Document::parse(line);
      document.ok()) {
    // Answers at once without the fallback: nlohmann would refuse the same line, and a second
    // parse would change nothing.
    if (!numbers_in_range(document->root())) return std::nullopt;
    // The results own their strings, so they may outlive the document, which ends with this
    // branch.
    return read_results<StrictTree>(document->root());
  }
  // With exceptions off, a malformed line comes back as a discarded value, tested next, instead of
  // throwing out of the client.
  const Json reply = Json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
  if (reply.is_discarded()) return std::nullopt;
  return parse_text_results(reply);
}

// One item with id "q" and text "When?", scope wanted and no location, gives
// {"texts":[{"id":"q","text":"When?","with_activity":true,"with_scope":true}]}.
std::string judge_request_line(std::span<const JudgeRequestItem> items, bool with_location) {
  std::string line;
  // An estimate that usually avoids regrowth: the outer frame takes 12 characters and the keys,
  // flags and punctuation of one item at most 81. Escapes in a text can exceed it, and then the
  // string just grows.
  size_t size = 16;
  for (const JudgeRequestItem& item : items)
    size += item.id.size() + item.text.size() + 96;
  line.reserve(size);
  common::json::Writer writer(line);
  writer.begin_object().key("texts").begin_array();
  for (const JudgeRequestItem& item : items) {
    writer.begin_object();
    writer.key("id").string(item.id);
    writer.key("text").string(item.text);
    writer.key("with_activity").boolean(true);
    // Left out altogether when not wanted, instead of being sent as false.
    if (with_location) writer.key("with_location").boolean(true);
    writer.key("with_scope").boolean(item.with_scope);
    writer.end_object();
  }
  writer.end_array().end_object();
  return line;
}

// ---- finding the program ------------------------------------------------------------------------

namespace {

bool is_regular_file(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a link to a regular file passes, while a directory, a dangling
  // link or a missing file does not.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::optional<std::filesystem::path> tovrin_bin() {
  // A value that fails one of the checks is not an error; the search goes on through PATH as if
  // the variable were unset.
  if (const char* named = std::getenv("QUISET_BIN")) {
    const std::string path = named;
    if (!path.empty() && common::unicode::is_valid_utf8(path) && is_regular_file(path)) {
      // Made absolute now, so that the file checked is the file run: a bare name would otherwise
      // be looked up on PATH when started, and a relative one depend on a later working folder.
      std::error_code error;
      std::filesystem::path absolute = std::filesystem::absolute(path, error);
      if (!error) return absolute;
    }
  }
  const char* search = std::getenv("PATH");
  if (search == nullptr) return std::nullopt;
  // Each round cuts off one entry. With "/opt/bin::bin:/usr/bin" the candidates come from /opt/bin
  // and /usr/bin, and the empty and relative entries between them are passed over.
  std::string_view rest = search;
  for (;;) {
    const size_t colon = rest.find(':');
    // Without a further colon the length is npos and substr takes all that is left, so the last
    // entry is examined before the loop ends.
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      for (const char* name : {"tovrin", "quiset"}) {
        std::string candidate(dir);
        // Avoids a doubled slash for entries such as "/" or "/opt/bin/". The candidate cannot be
        // empty here because dir was tested above.
        if (candidate.back() != '/') candidate += '/';
        candidate += name;
        if (is_regular_file(candidate)) return std::filesystem::path(candidate);
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// ---- the client ---------------------------------------------------------------------------------

struct TovrinDaemon::RetryGate {
  // Held only to read or set the time, not while the helper is being asked, so one slow question
  // does not hold up others at the gate.
  std::mutex mutex;
  // The gate is open once the clock reaches this point. The steady clock keeps it unaffected by
  // changes to the system time.
  Clock::time_point retry_after;  // guarded by mutex
};

TovrinDaemon TovrinDaemon::new_(const std::filesystem::path& program, Duration request_timeout,
                                Duration retry_delay) {
  TovrinDaemon handle;
  handle.daemon_ = std::make_shared<const common::daemon::JsonLinesDaemon>("tovrin", program);
  handle.retry_after_ = std::make_shared<RetryGate>();
  // Starts open: the gate refuses only while now is earlier than this time, and a steady clock
  // does not run backwards.
  handle.retry_after_->retry_after = Clock::now();
  handle.request_timeout_ = request_timeout;
  handle.retry_delay_ = retry_delay;
  return handle;
}

// The static is initialised once, with other first callers waiting for it. When no program is
// found the handle is still made, with an empty path, so callers have no null case to handle and
// just see failing requests.
const TovrinDaemon& TovrinDaemon::global() {
  // Never destroyed: threads may still ask the judge while the process exits. The helper then
  // reads the end of its input and ends on its own.
  static const TovrinDaemon* const handle =
      new TovrinDaemon(new_(tovrin_bin().value_or(std::filesystem::path())));
  return *handle;
}

std::optional<std::vector<FusedTextResult>> TovrinDaemon::judge_texts_bulk(
    std::span<const JudgeRequestItem> items) const {
  // Neither looks at the retry gate nor sets it. A closed gate does not hold back batch work, and
  // a failed batch does not silence questions.
  const common::daemon::DaemonReply reply =
      daemon_->query_with_status(judge_request_line(items, true), request_timeout_);
  const auto* line = std::get_if<common::daemon::Reply>(&reply);
  if (line == nullptr) return std::nullopt;
  return parse_reply_line(line->line);
}

std::optional<std::vector<FusedTextResult>> TovrinDaemon::judge_texts(
    std::span<const JudgeRequestItem> items) const {
  if (!TOVRIN_ENABLED.load(std::memory_order_relaxed)) return std::nullopt;
  {
    // The lock ends with this block, before the query, which may last as long as the request
    // time-out. Several callers can therefore pass an open gate together.
    std::lock_guard<std::mutex> lock(retry_after_->mutex);
    if (Clock::now() < retry_after_->retry_after) return std::nullopt;
  }
  const common::daemon::DaemonReply reply =
      daemon_->query_with_status(judge_request_line(items, false), request_timeout_);
  if (const auto* line = std::get_if<common::daemon::Reply>(&reply)) {
    {
      std::lock_guard<std::mutex> lock(retry_after_->mutex);
      // Set as soon as a line arrives, before it is parsed. A helper that answers counts as
      // working even if its line turns out to be unreadable.
      retry_after_->retry_after = Clock::now();
    }
    return parse_reply_line(line->line);
  }
  // Only a reply marked as failed closes the gate; any other missing reply returns nothing and
  // leaves the time as it was.
  if (std::get<common::daemon::NoReply>(reply).failed) {
    // The helper was stopped (or never started): give it a rest before the next question.
    std::lock_guard<std::mutex> lock(retry_after_->mutex);
    // The clock is read again after the query, so the rest counts from the failure and not from
    // the start of the request. Otherwise a 30-second time-out would use up the whole 30-second
    // delay.
    retry_after_->retry_after = Clock::now() + retry_delay_;
  }
  return std::nullopt;
}

// ---- the analyses -------------------------------------------------------------------------------

namespace {

// Bounds how many texts lose their signals when one request fails.
constexpr size_t kEvidenceChunk = 32;

// The text a position id names: `prefix`, an optional "+", then decimal digits (leading zeros
// allowed, no u64 overflow) forming a number below `count`.
std::optional<size_t> position_of(std::string_view id, std::string_view prefix, size_t count) {
  // With prefix "a:" and count 10, "a:7" and "a:+07" both give 7, while "a:", "a:++7" and "a:12"
  // give nothing.
  if (!id.starts_with(prefix)) return std::nullopt;
  std::string_view digits = id.substr(prefix.size());
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, as the sum itself would wrap. At 1844674407370955161 a further
    // digit 5 still fits and reaches the largest u64, while a 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // Callers index their output with the result unchecked, so this bound is what keeps them inside
  // it.
  if (value >= count) return std::nullopt;
  return static_cast<size_t>(value);
}

// The text whose id is exactly "evidence:" and its decimal number, among texts [first, end):
// the number as written for an id, so "evidence:07" and "evidence:+7" name none.
std::optional<size_t> evidence_position(std::string_view id, size_t first, size_t end) {
  constexpr std::string_view kPrefix = "evidence:";
  if (!id.starts_with(kPrefix)) return std::nullopt;
  const std::string_view digits = id.substr(kPrefix.size());
  // Nineteen digits stay below 10^19, which fits in a u64, so the loop below needs no overflow
  // test. A lone "0" is allowed, other leading zeros are not.
  if (digits.empty() || digits.size() > 19 || (digits.size() > 1 && digits.front() == '0'))
    return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // An id outside the current request is refused even if the batch has such a text: in the request
  // for texts 32 to 63, "evidence:5" cannot replace what an earlier request stored.
  if (value < first || value >= end) return std::nullopt;
  return static_cast<size_t>(value);
}

// Lower-cased, without U+0020 and "-".
std::string squeezed_lower(std::string_view word) {
  // "Living-Room" and "living room" both become "livingroom". Erasing single bytes cannot damage
  // other characters, since in UTF-8 these two byte values occur only as the characters
  // themselves.
  std::string lowered = common::unicode::to_lower(word);
  std::erase_if(lowered, [](char c) { return c == ' ' || c == '-'; });
  return lowered;
}

// The items hold views of the texts, not copies, so the texts must stay alive until the request
// line has been written.
std::vector<JudgeRequestItem> numbered_items(std::span<const std::string_view> texts,
                                             std::string_view prefix, bool with_scope) {
  std::vector<JudgeRequestItem> items;
  items.reserve(texts.size());
  for (size_t i = 0; i < texts.size(); ++i)
    items.push_back({std::string(prefix) + std::to_string(i), texts[i], with_scope});
  return items;
}

std::vector<FusedTextResult> ask_bulk(std::span<const std::string_view> texts,
                                      std::string_view prefix, bool with_scope) {
  const std::vector<JudgeRequestItem> items = numbered_items(texts, prefix, with_scope);
  // A failed request and an answer without readings look the same from here on: an empty list. The
  // whole batch goes out as one request, whatever its size.
  return TovrinDaemon::global().judge_texts_bulk(items).value_or(std::vector<FusedTextResult>());
}

// The initialisers are positional and ScopeVerdict has where_phrase before habitual, the reverse
// of FusedScope. A change of field order in ScopeVerdict must be repeated here.
ScopeVerdict scope_verdict(std::string id, FusedScope scope) {
  return ScopeVerdict{std::move(id), std::move(scope.activity_phrase),
                      std::move(scope.temporal_words), std::move(scope.where_phrase),
                      scope.habitual};
}

// The client of the judge program, behind set_judge_analyses(nullptr).
class JudgeClient final : public JudgeAnalyses {
 public:
  // Not one entry per text: texts without a scope or an answer are missing, so a caller has to
  // match verdicts to texts by id and not by position.
  std::vector<ScopeVerdict> scope_verdicts(std::span<const std::string_view> texts) override {
    std::vector<ScopeVerdict> verdicts;
    for (FusedTextResult& result : ask_bulk(texts, "s:", true)) {
      if (result.scope) verdicts.push_back(scope_verdict(std::move(result.id), *result.scope));
    }
    return verdicts;
  }

  // Unlike scope_verdicts, each result gives a verdict, with no hits when the judge named no
  // entity.
  std::vector<KindVerdict> kind_verdicts(std::span<const std::string_view> texts) override {
    std::vector<KindVerdict> verdicts;
    for (FusedTextResult& result : ask_bulk(texts, "k:", false)) {
      KindVerdict verdict{std::move(result.id), {}};
      verdict.hits.reserve(result.entities.size());
      for (QueryEntity& entity : result.entities) {
        verdict.hits.push_back(
            KindHit{std::move(entity.text), std::move(entity.kind), std::move(entity.closed_sets)});
      }
      verdicts.push_back(std::move(verdict));
    }
    return verdicts;
  }

  std::vector<std::vector<std::string>> activity_categories(
      std::span<const std::string_view> texts) override {
    // Sized up front, so a text the judge leaves out keeps its empty list.
    std::vector<std::vector<std::string>> out(texts.size());
    for (const FusedTextResult& result : ask_bulk(texts, "a:", false)) {
      // The id decides the place, so the reply may come in any order. An id that fits no text is
      // ignored, and if one is repeated the later answer replaces the earlier.
      const std::optional<size_t> i = position_of(result.id, "a:", texts.size());
      if (!i) continue;
      std::vector<std::string> words;
      for (const FusedActivity& activity : result.activity) {
        if (!activity.is_activity) continue;
        if (!activity.hypernym.empty())
          words.push_back(common::unicode::to_lower(activity.hypernym));
        for (const std::string& sibling : activity.siblings)
          words.push_back(common::unicode::to_lower(sibling));
      }
      // unique removes only neighbouring repeats, so the words must be sorted first, and
      // lower-cased before that for "Tennis" and "tennis" to merge. Hypernym "Sport" with siblings
      // "tennis" and "sport" gives "sport", "tennis".
      std::sort(words.begin(), words.end());
      words.erase(std::unique(words.begin(), words.end()), words.end());
      out[*i] = std::move(words);
    }
    return out;
  }

  std::vector<std::vector<std::string>> location_categories(
      std::span<const std::string_view> texts) override {
    std::vector<std::vector<std::string>> out(texts.size());
    for (const FusedTextResult& result : ask_bulk(texts, "l:", false)) {
      const std::optional<size_t> i = position_of(result.id, "l:", texts.size());
      if (!i) continue;
      // Order and repeats are kept as the judge gave them, unlike the activity words above.
      std::vector<std::string> words;
      words.reserve(result.location.size());
      for (const std::string& word : result.location)
        words.push_back(squeezed_lower(word));
      out[*i] = std::move(words);
    }
    return out;
  }

  std::vector<QueryTags> query_tags(std::span<const std::string_view> texts) override {
    std::vector<QueryTags> out(texts.size());
    for (const FusedTextResult& result : ask_bulk(texts, "q:", false)) {
      const std::optional<size_t> i = position_of(result.id, "q:", texts.size());
      if (!i) continue;
      QueryTags tags;
      // A place the query already names in its own words adds nothing as a tag.
      const bool named = !result.location.empty() &&
                         common::unicode::to_lower(texts[*i]).find(common::unicode::to_lower(
                             result.location.front())) != std::string::npos;
      // Only the first location is looked for, as a lower-cased substring of the query, but a
      // match drops all of them: "cafes in Paris" with locations "Paris" and "France" gets no
      // location tags.
      if (!named) {
        for (const std::string& word : result.location)
          tags.first.push_back(squeezed_lower(word));
      }
      // Takes the siblings alone, without the hypernym, in reply order and with repeats, so these
      // tags can differ from activity_categories for the same text.
      for (const FusedActivity& activity : result.activity) {
        if (!activity.is_activity) continue;
        for (const std::string& sibling : activity.siblings)
          tags.second.push_back(common::unicode::to_lower(sibling));
      }
      out[*i] = std::move(tags);
    }
    return out;
  }

  std::vector<std::vector<GroundedEvidenceSignal>> evidence_signals(
      std::span<const std::string_view> texts) override {
    std::vector<std::vector<GroundedEvidenceSignal>> out(texts.size());
    const TovrinDaemon& judge = TovrinDaemon::global();
    std::vector<JudgeRequestItem> items;
    // 70 texts are asked as 0 to 31, 32 to 63 and 64 to 69, one request after the other, so the
    // time-outs add up: three requests of 30 seconds can take 90.
    for (size_t first = 0; first < texts.size(); first += kEvidenceChunk) {
      const size_t end = std::min(texts.size(), first + kEvidenceChunk);
      items.clear();
      for (size_t i = first; i < end; ++i)
        items.push_back({"evidence:" + std::to_string(i), texts[i], false});
      // A failed request costs only its own texts' signals.
      std::optional<std::vector<FusedTextResult>> results = judge.judge_texts_bulk(items);
      if (!results) continue;
      for (FusedTextResult& result : *results) {
        // The ids run over the whole batch, so the position found indexes out directly without
        // adding first.
        if (const std::optional<size_t> i = evidence_position(result.id, first, end))
          out[*i] = std::move(result.evidence_signals);
      }
    }
    return out;
  }

  QuerySemantics query_semantics(std::string_view question) override {
    // The lone question goes through judge_texts and so respects the retry gate, which the batch
    // analyses above do not.
    const JudgeRequestItem item{"q", question, true};
    std::optional<std::vector<FusedTextResult>> results =
        TovrinDaemon::global().judge_texts(std::span<const JudgeRequestItem>(&item, 1));
    // Without an answer the result is wholly empty: the temporal word is not reported on its own,
    // although finding it needs no judge.
    if (!results || results->empty()) return {};
    FusedTextResult& first = results->front();
    QuerySemantics semantics;
    // Only the first reading is used and its id is not looked at. The verdict gets the id a
    // one-text scope batch would have given it.
    if (first.scope) semantics.second.push_back(scope_verdict("s:0", std::move(*first.scope)));
    std::vector<QueryEntity> entities;
    entities.reserve(first.entities.size() + 1);
    // Put in front so that it wins the removal of repeats below: if the judge also names "when",
    // the entry of kind "time" stays and the judge's is dropped.
    if (std::optional<QueryEntity> when = temporal_question_entity(question))
      entities.push_back(std::move(*when));
    for (QueryEntity& entity : first.entities)
      entities.push_back(std::move(entity));
    for (QueryEntity& entity : entities) {
      // Texts are compared exactly. The temporal word is lower-cased, so a judge's "When" is not a
      // repeat of "when" and both remain.
      const bool repeated =
          std::any_of(semantics.first.begin(), semantics.first.end(),
                      [&](const QueryEntity& earlier) { return earlier.text == entity.text; });
      if (!repeated) semantics.first.push_back(std::move(entity));
    }
    return semantics;
  }
};

struct Installed {
  std::mutex mutex;
  std::shared_ptr<JudgeAnalyses> analyses;  // never null; guarded by mutex
};

// The first implementation is in place before the static is set, so no caller can meet a null
// pointer.
Installed& installed() {
  static Installed* state = [] {
    auto* s = new Installed;  // lives for the whole process, so no destruction-order issues
    s->analyses = std::make_shared<JudgeClient>();
    return s;
  }();
  return *state;
}

// Hands out a reference of its own, so an analysis can run for long without the lock, and an
// implementation replaced meanwhile lives until that call has ended.
std::shared_ptr<JudgeAnalyses> current() {
  Installed& state = installed();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.analyses;
}

bool judge_wanted(std::span<const std::string_view> texts) {
  return !texts.empty() && TOVRIN_ENABLED.load(std::memory_order_relaxed);
}

// Keeps the one-entry-per-text promise even when an implementation answers short or long.
std::vector<std::vector<std::string>> fit(std::vector<std::vector<std::string>> lists, size_t n) {
  // Cuts extra lists off the end or appends empty ones: two lists for three texts leave the third
  // text with an empty list.
  lists.resize(n);
  return lists;
}

// The pattern is all lower case, so the text must be lower-cased before the search. The word
// boundaries keep "whenever" from counting as "when".
const common::regex::Regex& temporal_question_re() {
  static const common::regex::Regex re(
      R"(\b(when|what time|how long|what date|which date|what day|which day)\b)");
  return re;
}

}  // namespace

std::shared_ptr<JudgeAnalyses> set_judge_analyses(std::shared_ptr<JudgeAnalyses> analyses) {
  if (!analyses) analyses = std::make_shared<JudgeClient>();
  Installed& state = installed();
  std::lock_guard<std::mutex> lock(state.mutex);
  // After the swap the parameter holds the former implementation, which is returned. Nothing is
  // destroyed under the lock, and calls already running finish on the implementation they took.
  state.analyses.swap(analyses);
  return analyses;
}

std::vector<ScopeVerdict> analyze_scope_verdicts(std::span<const std::string_view> texts) {
  if (!judge_wanted(texts)) return {};
  return current()->scope_verdicts(texts);
}

std::vector<KindVerdict> analyze_kind_verdicts(std::span<const std::string_view> texts) {
  if (!judge_wanted(texts)) return {};
  return current()->kind_verdicts(texts);
}

std::vector<std::vector<std::string>> analyze_activity_categories(
    std::span<const std::string_view> texts) {
  // Callers index the result by text, so even with the judge off the list has an entry for each
  // one.
  if (!judge_wanted(texts)) return std::vector<std::vector<std::string>>(texts.size());
  return fit(current()->activity_categories(texts), texts.size());
}

std::vector<std::vector<std::string>> analyze_location_categories(
    std::span<const std::string_view> texts) {
  if (!judge_wanted(texts)) return std::vector<std::vector<std::string>>(texts.size());
  return fit(current()->location_categories(texts), texts.size());
}

std::vector<QueryTags> analyze_query_tags(std::span<const std::string_view> texts) {
  if (!judge_wanted(texts)) return std::vector<QueryTags>(texts.size());
  std::vector<QueryTags> tags = current()->query_tags(texts);
  // Does for pairs what fit does for word lists: an installed implementation may answer with too
  // few or too many.
  tags.resize(texts.size());
  return tags;
}

std::vector<std::vector<GroundedEvidenceSignal>> analyze_evidence_signals_bulk(
    std::span<const std::string_view> texts) {
  using Lists = std::vector<std::vector<GroundedEvidenceSignal>>;
  if (!judge_wanted(texts)) return Lists(texts.size());
  Lists lists = current()->evidence_signals(texts);
  lists.resize(texts.size());
  return lists;
}

QuerySemantics analyze_query_semantics(std::string_view question) {
  // Tests the switch alone, as there is no batch to be empty; an empty question is still passed
  // on.
  if (!TOVRIN_ENABLED.load(std::memory_order_relaxed)) return {};
  return current()->query_semantics(question);
}

std::optional<QueryEntity> temporal_question_entity(std::string_view question) {
  const std::string lowered = common::unicode::to_lower(question);
  const std::optional<common::regex::Span> found = temporal_question_re().find(lowered);
  if (!found) return std::nullopt;
  // The entity is copied out of the lower-cased local string, so "What Day is it?" gives the text
  // "what day" with kind "time".
  return QueryEntity{std::string(found->in(lowered)), "time", {}};
}

}  // namespace kelvarin::text::quiset_query
