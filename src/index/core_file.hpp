// The compact positional encoding of a memory index's binary core (the tables themselves are
// index::model::PersistedMemoryCore).
//
// The file has no header, magic, version or checksum; a byte's meaning comes from its position
// alone. Values:
//   unsigned integers  0..250 as one byte; 0xFB + 2 bytes, 0xFC + 4 bytes, 0xFD + 8 bytes
//                      (little-endian). The writer uses the shortest form, the reader takes any.
//   32-bit floats      the 4 IEEE 754 bytes, little-endian, bit for bit.
//   texts              byte length, then the UTF-8 bytes.
//   lists, maps        element count, then the elements (a map entry is its key, then its value).
//   records, pairs     their fields one after another.
// Maps are written in byte order of their keys, so equal tables always give identical bytes.
//
// The decoder trusts nothing: a text length is checked against the bytes left before anything
// is reserved, and no declared count reserves more than 1 MiB ahead of the data. It checks only
// the encoding; whether the numbers inside fit their tables is checked by the index load.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace kelvarin::index::core_file {

// Appends encoded values to a byte buffer.
class Encoder {
 public:
  explicit Encoder(std::vector<uint8_t>& out) : out_(out) {}

  void unsigned_int(uint64_t v) {
    if (v <= 250) {
      out_.push_back(static_cast<uint8_t>(v));
    } else {
      unsigned_int_long(v);
    }
  }
  void f32(float v);
  void text(std::string_view s);

 private:
  void unsigned_int_long(uint64_t v);

  std::vector<uint8_t>& out_;
};

// Reads encoded values from the front of a byte slice, failing at the first fault with the
// decoder's messages: "Unexpected end of input (need N more bytes)", "Invalid integer type:
// expected u32, found u64" (also u128 for 0xFE and "reserved" for 0xFF), "UTF-8 error at byte
// offset N: ...".
class Decoder {
 public:
  explicit Decoder(std::span<const uint8_t> in) : in_(in) {}

  Result<uint64_t> u64();
  Result<uint32_t> u32();
  Result<float> f32();
  Result<std::string> text();

  // The same reads without a Result per value, for the table decoder's inner loops: false on a
  // fault, whose error then waits in take_error().
  bool read_u64(uint64_t& out) { return read_unsigned(out, false); }
  bool read_u32(uint32_t& out) {
    uint64_t v = 0;
    if (!read_unsigned(v, true)) return false;
    out = static_cast<uint32_t>(v);  // at most 4 payload bytes were read
    return true;
  }
  bool read_f32(float& out);
  bool read_text(std::string& out);
  Error take_error() { return std::move(error_); }

  size_t position() const { return pos_; }
  size_t remaining() const { return in_.size() - pos_; }

 private:
  bool read_unsigned(uint64_t& out, bool is_u32) {
    if (pos_ < in_.size() && in_[pos_] <= 250) {
      out = in_[pos_++];
      return true;
    }
    return read_unsigned_slow(out, is_u32);
  }
  bool read_unsigned_slow(uint64_t& out, bool is_u32);
  bool fail(Error error) {
    error_ = std::move(error);
    return false;
  }
  bool end_of_input(size_t need);

  std::span<const uint8_t> in_;
  size_t pos_ = 0;
  Error error_;
};

// The length of the longest valid UTF-8 prefix of `bytes`, and a description of the sequence
// that stops it; the description is empty when the whole text is valid.
std::pair<size_t, std::string> utf8_valid_prefix(std::string_view bytes);

// How many elements a list or map of `count` declared elements may reserve before they arrive:
// never more than 1 MiB of `element_size`-byte elements.
size_t capped_reservation(uint64_t count, size_t element_size);

}  // namespace kelvarin::index::core_file
