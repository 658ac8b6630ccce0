/*
 * Writes and reads the multi-byte values of the core encoding, reading either from a span in
 * memory or from a pull source. Each read first makes sure its bytes are at hand, which over a
 * source may shift and refill the buffer, then decodes at pos_ and moves it forward. A fault
 * leaves its error in the decoder and comes back as false; the reads that return a Result wrap the
 * bool ones and hand that error over. Texts are checked as UTF-8 before they are given out.
 */
#include "index/core_file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>

namespace kelvarin::index::core_file {

namespace {

// The markers start right above 250, the largest value that stands for itself, so one byte tells a
// value from a marker.
constexpr uint8_t kMarker16 = 0xFB;
constexpr uint8_t kMarker32 = 0xFC;
constexpr uint8_t kMarker64 = 0xFD;
constexpr uint8_t kMarker128 = 0xFE;
constexpr size_t kReserveLimitBytes = size_t{1} << 20;
constexpr size_t kMinimumReadBytes = size_t{1} << 20;

// Whether every byte is below 0x80, eight bytes at a time.
bool is_ascii_fast(std::string_view s) {
  size_t i = 0;
  uint64_t acc = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    acc |= word;
  }
  // Leftover bytes land in the low byte of acc, whose top bit the mask also covers, so they need
  // no test of their own.
  for (; i < s.size(); ++i)
    acc |= static_cast<uint8_t>(s[i]);
  return (acc & 0x8080808080808080ull) == 0;
}

void put_le(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i)
    out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

// Takes the values above 250 that unsigned_int passes on. For example 300 is 0x012C and is written
// FB 2C 01, while 65536 no longer fits two bytes and becomes FC 00 00 01 00.
void Encoder::unsigned_int_long(uint64_t v) {
  if (v <= 0xFFFF) {
    out_.push_back(kMarker16);
    put_le(out_, v, 2);
  } else if (v <= 0xFFFFFFFFull) {
    out_.push_back(kMarker32);
    put_le(out_, v, 4);
  } else {
    out_.push_back(kMarker64);
    put_le(out_, v, 8);
  }
}

void Encoder::f32(float v) {
  put_le(out_, std::bit_cast<uint32_t>(v), 4);
}

void Encoder::text(std::string_view s) {
  unsigned_int(s.size());
  out_.insert(out_.end(), s.begin(), s.end());
}

bool Decoder::end_of_input(size_t need) {
  return fail(Error::format("Unexpected end of input (need {} more bytes)", need));
}

bool Decoder::refill(size_t need) {
  if (!source_ || source_ended_ || source_failed_) return false;
  // Keep the bytes not yet decoded at the front, then read as much as the buffer holds.
  const size_t kept = remaining();
  if (pos_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + pos_, kept);
    // base_ gains what pos_ gives up, so position() reads the same before and after the move.
    base_ += pos_;
    pos_ = 0;
  }
  size_t filled = kept;
  if (buffer_.size() < kMinimumReadBytes) buffer_.resize(kMinimumReadBytes);
  // The source may deliver short pieces; the loop ends as soon as `need` is met, even with room
  // left in the buffer.
  while (filled < need) {
    if (filled == buffer_.size()) buffer_.resize(buffer_.size() * 2);  // only as data arrives
    auto got = source_(buffer_.data() + filled, buffer_.size() - filled);
    if (!got.ok()) {
      source_failed_ = true;
      in_ = std::span<const uint8_t>(buffer_.data(), filled);
      return fail(std::move(got).error());
    }
    if (*got == 0) {
      source_ended_ = true;
      break;
    }
    filled += *got;
  }
  // The move and the resizes leave the old span stale, so in_ is set again even when the source
  // ended short of `need`.
  in_ = std::span<const uint8_t>(buffer_.data(), filled);
  return filled >= need;
}

bool Decoder::read_unsigned_slow(uint64_t& out, bool is_u32) {
  if (!ensure(1)) return short_input(1);
  if (in_[pos_] <= 250) {  // it had not arrived yet
    out = in_[pos_++];
    return true;
  }
  const char* expected = is_u32 ? "u32" : "u64";
  int width = 0;
  switch (in_[pos_]) {
    case kMarker16:
      width = 2;
      break;
    case kMarker32:
      width = 4;
      break;
    case kMarker64:
      // Judged by the marker, not the value: even a small number in the 8-byte form is refused for
      // a u32, which lets read_u32 narrow its result without a range check.
      if (is_u32) {
        return fail(Error::format("Invalid integer type: expected {}, found u64", expected));
      }
      width = 8;
      break;
    case kMarker128:
      return fail(Error::format("Invalid integer type: expected {}, found u128", expected));
    default:
      return fail(Error::format("Invalid integer type: expected {}, found reserved", expected));
  }
  // Marker and payload are requested together and pos_ moves only when both are there. A refill
  // may move the bytes, so they are indexed through in_ again afterwards.
  if (!ensure(1 + static_cast<size_t>(width))) return short_input(1 + width);
  uint64_t v = 0;
  for (int i = 0; i < width; ++i)
    v |= uint64_t{in_[pos_ + 1 + i]} << (8 * i);
  pos_ += 1 + width;
  out = v;
  return true;
}

bool Decoder::read_f32(float& out) {
  if (!ensure(4)) return short_input(4);
  uint32_t bits = 0;
  for (int i = 0; i < 4; ++i)
    bits |= uint32_t{in_[pos_ + i]} << (8 * i);
  pos_ += 4;
  out = std::bit_cast<float>(bits);
  return true;
}

bool Decoder::read_text(std::string& out) {
  std::string_view bytes;
  if (!read_text_view(bytes)) return false;
  out.assign(bytes);
  return true;
}

bool Decoder::read_text_view(std::string_view& out) {
  uint64_t length = 0;
  if (!read_u64(length)) return false;
  // The length is only a claim: a memory span fails here at once, and a source grows the buffer
  // only while bytes keep coming. A source's own error must not be overwritten by the end-of-input
  // message.
  if (length > remaining() && !ensure(static_cast<size_t>(length))) {
    if (source_failed_) return false;
    return end_of_input(length - remaining());
  }
  const auto* begin = reinterpret_cast<const char*>(in_.data() + pos_);
  const std::string_view bytes(begin, static_cast<size_t>(length));
  if (!is_ascii_fast(bytes)) {
    // The reported offset counts from the start of this text, not of the input.
    auto [valid, what] = utf8_valid_prefix(bytes);
    if (valid != bytes.size()) {
      return fail(Error::format("UTF-8 error at byte offset {}: {}", valid, what));
    }
  }
  out = bytes;
  pos_ += length;
  return true;
}

Result<uint64_t> Decoder::u64() {
  uint64_t v = 0;
  if (!read_u64(v)) return take_error();
  return v;
}

Result<uint32_t> Decoder::u32() {
  uint32_t v = 0;
  if (!read_u32(v)) return take_error();
  return v;
}

Result<float> Decoder::f32() {
  float v = 0;
  if (!read_f32(v)) return take_error();
  return v;
}

Result<std::string> Decoder::text() {
  std::string s;
  if (!read_text(s)) return take_error();
  return s;
}

std::pair<size_t, std::string> utf8_valid_prefix(std::string_view bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    const uint8_t b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
    // C0 and C1 could only begin overlong forms, so they fall through to the invalid lead byte.
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      // The narrowed second byte shuts out overlong forms after E0 and F0, surrogates after ED,
      // and values beyond U+10FFFF after F4.
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return {i, fmt::format("invalid lead byte 0x{:02X}", b)};
    }
    // Count the bytes of the sequence that are well-formed so far.
    size_t good = 1;
    while (good < len && i + good < n) {
      const uint8_t c = p[i + good];
      const uint8_t l = good == 1 ? lo : 0x80;
      const uint8_t h = good == 1 ? hi : 0xBF;
      if (c < l || c > h) break;
      ++good;
    }
    if (good == len) {
      i += len;
      continue;
    }
    // Running out of bytes is told apart from a wrong byte: 61 E2 82 stops at offset 1 as an
    // incomplete 3-byte sequence, E2 28 at offset 0 as an invalid 1-byte sequence.
    if (i + good == n) return {i, fmt::format("incomplete {}-byte sequence at the end", len)};
    return {i, fmt::format("invalid {}-byte sequence", good)};
  }
  return {n, std::string()};
}

// With 16-byte elements the cap is 1048576 / 16 = 65536, so a declared billion reserves 65536 and
// a declared 10 reserves 10. Size 0 counts as 1 to avoid dividing by zero.
size_t capped_reservation(uint64_t count, size_t element_size) {
  const size_t cap = kReserveLimitBytes / std::max<size_t>(element_size, 1);
  return static_cast<size_t>(std::min<uint64_t>(count, cap));
}

}  // namespace kelvarin::index::core_file
