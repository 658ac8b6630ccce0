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
#include <functional>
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

// Where a decoder's bytes come from when they are not all in memory: copies up to `size` further
// bytes to `buffer` and says how many (0 at the end), or fails.
using ByteSource = std::function<Result<size_t>(uint8_t* buffer, size_t size)>;

// Reads encoded values from the front of a byte slice, or of a source read piece by piece through
// a buffer that grows only as far as one value needs, failing at the first fault with the
// decoder's messages: "Unexpected end of input (need N more bytes)", "Invalid integer type:
// expected u32, found u64" (also u128 for 0xFE and "reserved" for 0xFF), "UTF-8 error at byte
// offset N: ...".
class Decoder {
 public:
  explicit Decoder(std::span<const uint8_t> in) : in_(in) {}
  explicit Decoder(ByteSource source) : source_(std::move(source)) {}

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
  // A text as a view of the input bytes, with the same checks as read_text. Over a source the
  // view lasts until the next read.
  bool read_text_view(std::string_view& out);
  Error take_error() { return std::move(error_); }

  // Bytes read so far.
  size_t position() const { return base_ + pos_; }
  // Bytes at hand: over a source, those read from it and not yet decoded.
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
  // Whether `need` bytes are at hand, reading from the source if there is one; a source's fault
  // is then the decoder's error (source_failed_).
  bool ensure(size_t need) { return remaining() >= need || refill(need); }
  bool refill(size_t need);
  // The fault for `need` bytes that ensure could not bring.
  bool short_input(size_t need) {
    return source_failed_ ? false : end_of_input(need - remaining());
  }

  std::span<const uint8_t> in_;
  size_t pos_ = 0;
  Error error_;
  ByteSource source_;
  std::vector<uint8_t> buffer_;  // over a source: in_ views its start
  size_t base_ = 0;              // bytes before buffer_'s first
  bool source_ended_ = false;
  bool source_failed_ = false;
};

// The length of the longest valid UTF-8 prefix of `bytes`, and a description of the sequence
// that stops it; the description is empty when the whole text is valid.
std::pair<size_t, std::string> utf8_valid_prefix(std::string_view bytes);

// How many elements a list or map of `count` declared elements may reserve before they arrive:
// never more than 1 MiB of `element_size`-byte elements.
size_t capped_reservation(uint64_t count, size_t element_size);

}  // namespace kelvarin::index::core_file
