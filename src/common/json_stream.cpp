/*
 * Reads JSON from a Stream straight into C++ values, consuming the text as it goes. A record's
 * field list calls StreamFieldReaders once per field, and each call stores a name, a presence, an
 * untyped member pointer and a function that knows the member's type. read_record hands that table
 * to read_struct, which runs a field's function when its key or array position comes up in the
 * text. The table points into the record, so the record must outlive the reading. The first
 * failing Status ends the read and leaves in place whatever was already stored.
 */
#include "common/json_stream.hpp"

#include <fmt/format.h>

namespace kelvarin::common::json_stream {

using json::FiniteF32;
using json::IntegerOnly;
using json::Kind;
using json::NonFiniteAs;
using json::Presence;
using json::Stream;
using json::Usize;
using json::Value;

// Scalars: the next value (or a stand-in for an array or object) handed to the Value reader, so
// that every message is that reader's.

Status read(Stream& s, std::string& out) {
  // json::read is an overload set, so its bare name could not be deduced as a template argument;
  // the lambda's parameter types pick the overload.
  return read_scalar_with(s, out, [](const Value& v, std::string& o) { return json::read(v, o); });
}

Status read(Stream& s, bool& out) {
  return read_scalar_with(s, out, [](const Value& v, bool& o) { return json::read(v, o); });
}

Status read(Stream& s, std::uint64_t& out) {
  return read_scalar_with(s, out,
                          [](const Value& v, std::uint64_t& o) { return json::read(v, o); });
}

Status read(Stream& s, std::int64_t& out) {
  return read_scalar_with(s, out, [](const Value& v, std::int64_t& o) { return json::read(v, o); });
}

Status read(Stream& s, std::uint32_t& out) {
  return read_scalar_with(s, out,
                          [](const Value& v, std::uint32_t& o) { return json::read(v, o); });
}

Status read(Stream& s, std::int32_t& out) {
  return read_scalar_with(s, out, [](const Value& v, std::int32_t& o) { return json::read(v, o); });
}

Status read(Stream& s, float& out) {
  return read_scalar_with(s, out, [](const Value& v, float& o) { return json::read(v, o); });
}

Status read(Stream& s, double& out) {
  return read_scalar_with(s, out, [](const Value& v, double& o) { return json::read(v, o); });
}

// Anything but an object is refused before `out` is cleared, so a value of the wrong kind leaves
// the map as it was. A failure further on leaves the entries read up to then.
Status read(Stream& s, std::map<std::string, std::string>& out) {
  if (!s.at_object()) {
    KELVARIN_ASSIGN_OR_RETURN(Value v, s.scalar_or_stand_in());
    return json::invalid_type(v, "a map");
  }
  KELVARIN_TRY_STATUS(s.begin());
  out.clear();
  for (;;) {
    std::uint32_t key_end = 0;
    KELVARIN_ASSIGN_OR_RETURN(std::optional<std::string_view> key, s.next_key(key_end));
    if (!key) return {};
    // The key's text may not outlive the value's.
    std::string name(*key);
    std::string value;
    KELVARIN_TRY_STATUS(read(s, value));
    // A repeated key is accepted and its last value wins: {"a":"1","a":"2"} gives a = "2".
    // read_struct, in contrast, refuses a repeated field.
    out.insert_or_assign(std::move(name), std::move(value));
  }
}

// Accepts a record as an object matched by name or as an array matched by position. `fields` may
// hold at most 64 entries, one for each bit of `seen`; read_record checks this before calling.
Status detail::read_struct(Stream& s, std::string_view struct_name,
                           std::span<const StreamFieldRef> fields) {
  if (s.at_object()) {
    KELVARIN_ASSIGN_OR_RETURN(std::uint32_t start, s.begin());
    // Bit i is set once the key of field i has been met. It serves both the duplicate check and
    // the search for missing fields.
    std::uint64_t seen = 0;
    // Written records keep their fields in list order: the field after the last one is tried
    // first.
    std::size_t expected = 0;
    for (;;) {
      std::uint32_t key_end = 0;
      KELVARIN_ASSIGN_OR_RETURN(std::optional<std::string_view> key, s.next_key(key_end));
      if (!key) break;
      // With fields a, b, c and keys in the order b, c, a: b misses at index 0 and is found by the
      // search at 1, c matches at once at 2, and for a the guess is 3, past the end, so the search
      // starts over from 0.
      std::size_t index = expected;
      if (index >= fields.size() || fields[index].name != *key) {
        index = 0;
        while (index < fields.size() && fields[index].name != *key)
          ++index;
      }
      if (index == fields.size()) {  // unknown keys are skipped
        // The value has to be consumed before the next key can be read. `expected` stays put, so
        // an unknown key between two ordered fields costs the second one no search.
        KELVARIN_TRY_STATUS(s.skip());
        continue;
      }
      const std::uint64_t bit = std::uint64_t{1} << index;
      // Tested before the value is read, so a second occurrence never overwrites the member.
      if (seen & bit) return s.duplicate_field(*key, key_end);
      seen |= bit;
      KELVARIN_TRY_STATUS(fields[index].call(fields[index].member, s));
      expected = index + 1;
    }
    // Runs only after the whole object is read, and reports the first missing field in list order.
    // Absent fields of any other presence pass, their members untouched.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!(seen & (std::uint64_t{1} << i)) && fields[i].presence == Presence::kRequired) {
        return json::missing_field(s.container_value(Kind::kObject, start), fields[i].name);
      }
    }
    return {};
  }
  if (s.at_array()) {
    KELVARIN_ASSIGN_OR_RETURN(std::uint32_t start, s.begin());
    for (std::size_t i = 0; i < fields.size(); ++i) {
      KELVARIN_ASSIGN_OR_RETURN(bool more, s.next_element());
      if (more) {
        KELVARIN_TRY_STATUS(fields[i].call(fields[i].member, s));
        continue;
      }
      // The array ended before field i. Stricter than the object form: every remaining field must
      // be kDefault, not merely other than kRequired. For a required, b kDefault, c required and
      // the text [1], i is 1, b passes, and c fails with the length given as its index, 2.
      for (std::size_t j = i; j < fields.size(); ++j) {
        if (fields[j].presence != Presence::kDefault) {
          return json::invalid_length(s.container_value(Kind::kArray, start), j,
                                      fmt::format("struct {} with {} element{}", struct_name,
                                                  fields.size(), fields.size() == 1 ? "" : "s"));
        }
      }
      return {};
    }
    // All fields are filled, so the array must end here. A record with no fields skips the loop
    // and accepts only an empty array.
    KELVARIN_ASSIGN_OR_RETURN(bool extra, s.next_element());
    if (extra) return json::trailing_characters(s.here());
    return {};
  }
  // Neither an object nor an array, null included: the error names the struct as what was
  // expected.
  KELVARIN_ASSIGN_OR_RETURN(Value v, s.scalar_or_stand_in());
  return json::invalid_type(v, fmt::format("struct {}", struct_name));
}

// ---- field forms
// --------------------------------------------------------------------------------

namespace {

// A named function rather than a lambda in place, since both the single float fields and the list
// elements use it.
Status read_f32_finite(Stream& s, float& out) {
  return read_scalar_with(s, out,
                          [](const Value& v, float& o) { return json::read_f32_clamped(v, o); });
}

template <typename T>
Status read_integer_only(Stream& s, T& out) {
  return read_scalar_with(s, out,
                          [](const Value& v, T& o) { return json::read_integer_literal(v, o); });
}

}  // namespace

// The lambda captures nothing, so it converts to the plain function pointer that `add` stores. Its
// cast must name exactly the type of the member whose address is passed beside it; the compiler
// can't check that through void*.
void StreamFieldReaders::operator()(std::string_view name, float& value, Presence presence,
                                    FiniteF32) {
  add(name, presence, &value,
      [](void* p, Stream& s) { return read_f32_finite(s, *static_cast<float*>(p)); });
}

// Three readers nest here: null empties the optional, anything else must be a list, and each
// element goes through read_f32_finite.
void StreamFieldReaders::operator()(std::string_view name,
                                    std::optional<std::vector<float>>& values, Presence presence,
                                    FiniteF32) {
  add(name, presence, &values, [](void* p, Stream& s) {
    auto& out = *static_cast<std::optional<std::vector<float>>*>(p);
    return read_optional(s, out, [](Stream& list, std::vector<float>& to) {
      return read_list(list, to, read_f32_finite);
    });
  });
}

// The form's replacement value plays no part in reading, so the parameter is unnamed and the field
// reads just as a FiniteF32 one does.
void StreamFieldReaders::operator()(std::string_view name, float& value, Presence presence,
                                    NonFiniteAs) {
  add(name, presence, &value,
      [](void* p, Stream& s) { return read_f32_finite(s, *static_cast<float*>(p)); });
}

void StreamFieldReaders::operator()(std::string_view name, std::uint64_t& value, Presence presence,
                                    IntegerOnly) {
  add(name, presence, &value,
      [](void* p, Stream& s) { return read_integer_only(s, *static_cast<std::uint64_t*>(p)); });
}

void StreamFieldReaders::operator()(std::string_view name, std::int64_t& value, Presence presence,
                                    IntegerOnly) {
  add(name, presence, &value,
      [](void* p, Stream& s) { return read_integer_only(s, *static_cast<std::int64_t*>(p)); });
}

// Null is handled by read_optional before the integer reader sees the value, so null empties the
// member instead of failing as a non-integer.
void StreamFieldReaders::operator()(std::string_view name, std::optional<std::uint64_t>& value,
                                    Presence presence, IntegerOnly) {
  add(name, presence, &value, [](void* p, Stream& s) {
    return read_optional(s, *static_cast<std::optional<std::uint64_t>*>(p),
                         read_integer_only<std::uint64_t>);
  });
}

void StreamFieldReaders::operator()(std::string_view name, std::optional<std::int64_t>& value,
                                    Presence presence, IntegerOnly) {
  add(name, presence, &value, [](void* p, Stream& s) {
    return read_optional(s, *static_cast<std::optional<std::int64_t>*>(p),
                         read_integer_only<std::int64_t>);
  });
}

// Differs from the IntegerOnly form just in the type name "usize" handed to the integer reader.
void StreamFieldReaders::operator()(std::string_view name, std::uint64_t& value, Presence presence,
                                    Usize) {
  add(name, presence, &value, [](void* p, Stream& s) {
    return read_scalar_with(
        s, *static_cast<std::uint64_t*>(p),
        [](const Value& v, std::uint64_t& o) { return json::read_integer_literal(v, o, "usize"); });
  });
}

void StreamFieldReaders::add(std::string_view name, Presence presence, void* member,
                             Status (*call)(void* member, Stream& s)) {
  // Entries beyond the array are counted but not stored, so nothing is written out of bounds and
  // read_record can report the true number: 66 fields leave 64 stored and size_ at 66.
  if (size_ < kMaxFields) refs_[size_] = detail::StreamFieldRef{name, presence, member, call};
  ++size_;
}

Status StreamFieldReaders::read_record(Stream& s, std::string_view struct_name) const {
  // Must come before the span is made, which would otherwise reach past refs_. Exactly 64 fields
  // are allowed, using bits 0 to 63.
  if (size_ > kMaxFields) {
    return Error::format("struct {} has {} fields, more than {}", struct_name, size_, kMaxFields);
  }
  return detail::read_struct(s, struct_name, std::span<const detail::StreamFieldRef>(refs_, size_));
}

}  // namespace kelvarin::common::json_stream
