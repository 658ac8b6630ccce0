// The strict reader without the tree: a large text read straight into its records, value by
// value, by the same rules and with the same messages as common/json's Document and `read`
// overloads. Where a record reader over `Value` would build a tree of the whole text first (the
// store's records file holds every document of a store), a stream reader keeps one value at a
// time.
//
//   template <json::MaybeConst<Entry> Self, typename Field>
//   void fields(Self& e, Field&& field) { ... }          // the record's one field list
//   Status read_json(json::Stream& s, Entry& out) {
//     return json_stream::read_fields(s, "Entry", out);
//   }
//   auto file = json_stream::from_text_streamed<std::vector<Entry>>(std::move(text));
//
// The text of a stream is read once, front to back, so a fault is met in text order. The
// whole-text reader checks the syntax of all of the text before it reads a record, so a syntax
// error anywhere wins over a type error before it; the stream keeps that rule by checking the
// rest of the text after a record fault (from_text_streamed does it), and so every text gets the
// very error the whole-text reader gives it. Reader kinds other than ReaderKind::kText (paths,
// generic values) are left to the whole-text reader.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace kelvarin::common::json_stream {

// ---- typed reading ----------------------------------------------------------------------------
// The overloads of common/json.hpp with a stream in place of the value, each with the same rules
// and messages. Record types take part by declaring `Status read_json(json::Stream&, T&)`.

Status read(json::Stream& s, std::string& out);
Status read(json::Stream& s, bool& out);
Status read(json::Stream& s, std::uint64_t& out);
Status read(json::Stream& s, std::int64_t& out);
Status read(json::Stream& s, std::uint32_t& out);
Status read(json::Stream& s, std::int32_t& out);
Status read(json::Stream& s, float& out);
Status read(json::Stream& s, double& out);
Status read(json::Stream& s, std::map<std::string, std::string>& out);

// The next value read with a reader of Values (json::read_f32_clamped, ...), given a stand-in
// for an array or object, whose reader must then refuse it.
template <typename T, typename F>
Status read_scalar_with(json::Stream& s, T& out, F&& read_value) {
  KELVARIN_ASSIGN_OR_RETURN(json::Value v, s.scalar_or_stand_in());
  return read_value(v, out);
}

template <typename T>
requires requires(json::Stream& s, T& t) {
  { read_json(s, t) } -> std::same_as<Status>;
}
Status read(json::Stream& s, T& out) {
  return read_json(s, out);
}

// Declared ahead so that each finds the other for an optional list or a list of optionals.
template <typename T>
Status read(json::Stream& s, std::optional<T>& out);
template <typename T>
Status read(json::Stream& s, std::vector<T>& out);

template <typename T, typename F>
Status read_optional(json::Stream& s, std::optional<T>& out, F&& read_element) {
  if (s.at_null()) {
    KELVARIN_TRY_STATUS(s.scalar_or_stand_in());
    out.reset();
    return {};
  }
  T value{};
  KELVARIN_TRY_STATUS(read_element(s, value));
  out = std::move(value);
  return {};
}

template <typename T, typename F>
Status read_list(json::Stream& s, std::vector<T>& out, F&& read_element) {
  if (!s.at_array()) {
    KELVARIN_ASSIGN_OR_RETURN(json::Value v, s.scalar_or_stand_in());
    return json::invalid_type(v, "a sequence");
  }
  KELVARIN_TRY_STATUS(s.begin());
  out.clear();
  for (;;) {
    KELVARIN_ASSIGN_OR_RETURN(bool more, s.next_element());
    if (!more) return {};
    T element{};
    KELVARIN_TRY_STATUS(read_element(s, element));
    out.push_back(std::move(element));
  }
}

template <typename T>
Status read(json::Stream& s, std::optional<T>& out) {
  return read_optional(s, out, [](json::Stream& e, T& t) { return read(e, t); });
}

template <typename T>
Status read(json::Stream& s, std::vector<T>& out) {
  return read_list(s, out, [](json::Stream& e, T& t) { return read(e, t); });
}

// ---- records ----------------------------------------------------------------------------------

namespace detail {
struct StreamFieldRef {
  std::string_view name;
  json::Presence presence;
  void* member;
  Status (*call)(void* member, json::Stream& s);
};
Status read_struct(json::Stream& s, std::string_view struct_name,
                   std::span<const StreamFieldRef> fields);
}  // namespace detail

// The stream's FieldReaders: the same field list, forms and rules (read_struct in json.hpp).
class StreamFieldReaders {
 public:
  template <typename T>
  void operator()(std::string_view name, T& value,
                  json::Presence presence = json::Presence::kRequired) {
    add(name, presence, &value,
        [](void* p, json::Stream& s) { return read(s, *static_cast<T*>(p)); });
  }
  template <typename T>
  void operator()(std::string_view name, std::optional<T>& value, json::Presence presence,
                  json::OmitAbsent) {
    (*this)(name, value, presence);
  }
  void operator()(std::string_view name, float& value, json::Presence presence,
                  json::FiniteF32 form);
  void operator()(std::string_view name, std::optional<std::vector<float>>& values,
                  json::Presence presence, json::FiniteF32 form);
  void operator()(std::string_view name, float& value, json::Presence presence,
                  json::NonFiniteAs form);
  template <typename T>
  void operator()(std::string_view name, std::vector<T>& value, json::Presence presence,
                  json::OmitEmpty) {
    (*this)(name, value, presence);
  }
  void operator()(std::string_view name, std::uint64_t& value, json::Presence presence,
                  json::IntegerOnly);
  void operator()(std::string_view name, std::int64_t& value, json::Presence presence,
                  json::IntegerOnly);
  void operator()(std::string_view name, std::optional<std::uint64_t>& value,
                  json::Presence presence, json::IntegerOnly);
  void operator()(std::string_view name, std::optional<std::int64_t>& value,
                  json::Presence presence, json::IntegerOnly);
  void operator()(std::string_view name, std::uint64_t& value, json::Presence presence,
                  json::Usize);

  Status read_record(json::Stream& s, std::string_view struct_name) const;

 private:
  void add(std::string_view name, json::Presence presence, void* member,
           Status (*call)(void* member, json::Stream& s));

  static constexpr std::size_t kMaxFields = 64;
  detail::StreamFieldRef refs_[kMaxFields];
  std::size_t size_ = 0;
};

// The record from an object or the array form, with read_struct's rules.
template <typename T>
Status read_fields(json::Stream& s, std::string_view struct_name, T& record) {
  StreamFieldReaders readers;
  fields(record, readers);
  return readers.read_record(s, struct_name);
}

// ---- whole texts ------------------------------------------------------------------------------

// As from_text<T>, read as a stream: the same value or the same error.
template <typename T>
Result<T> from_text_streamed(std::string&& text) {
  if (!json::detail::plain_text_reader()) return json::from_text<T>(text);
  KELVARIN_ASSIGN_OR_RETURN(json::Stream s, json::Stream::open(std::move(text)));
  T out{};
  Status read_status = read(s, out);
  if (!read_status.ok()) return s.settle(std::move(read_status).error());
  KELVARIN_TRY_STATUS(s.finish());
  return out;
}

template <typename T>
Result<T> from_text_streamed(std::string_view text) {
  return from_text_streamed<T>(std::string(text));
}

}  // namespace kelvarin::common::json_stream
