/*
 * Streams the fields that define a document or chunk through one FNV-1a state and prints the
 * digest as its id. Sources, headings and contents are normalised first, so case and spacing do
 * not change an id; the order of the hash calls does.
 */
#include "records/ids.hpp"

#include <charconv>

#include "common/hash.hpp"
#include "common/unicode.hpp"

namespace kelvarin::records::ids {

namespace {

constexpr uint8_t kSeparator = 0xFF;

void hash_component(common::hash::Fnv1a64& h, std::string_view bytes) {
  h.update(bytes);
  h.update_byte(kSeparator);
}

void hash_decimal(common::hash::Fnv1a64& h, uint64_t value) {
  // Exactly fits the largest value, 18446744073709551615; no terminator is written, so the length
  // comes from result.ptr.
  char digits[20];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  hash_component(h, std::string_view(digits, static_cast<size_t>(result.ptr - digits)));
}

}  // namespace

std::string normalize_component(std::string_view text) {
  return common::unicode::to_lower(common::unicode::collapse_white_space(text));
}

std::string stable_doc_id_from_source(std::string_view source) {
  common::hash::Fnv1a64 h;
  hash_component(h, normalize_component(source));
  return "doc:" + common::hash::hex_u64(h.digest());
}

std::string stable_chunk_id(std::string_view doc_id, std::string_view heading,
                            std::string_view content, uint64_t start_line, uint64_t end_line) {
  // Each component goes into the hash in turn; they are never joined into one buffer.
  common::hash::Fnv1a64 h;
  hash_component(h, doc_id);
  hash_component(h, normalize_component(heading));
  hash_component(h, normalize_component(content));
  hash_decimal(h, start_line);
  hash_decimal(h, end_line);
  return "chunk:" + common::hash::hex_u64(h.digest());
}

}  // namespace kelvarin::records::ids
