// The store's image: its writer, and the checked view that reads it in place.
#include "text/query_expansion/image.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <limits>
#include <string>
#include <vector>

namespace kelvarin::text::query_expansion {

namespace image {
namespace {

void put_u32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value) {
  for (int k = 0; k < 4; ++k)
    out[at + k] = static_cast<std::uint8_t>(value >> (8 * k));
}

void append_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  out.resize(out.size() + 4);
  put_u32(out, out.size() - 4, value);
}

std::uint32_t offset_of(std::size_t at) {
  assert(at <= std::numeric_limits<std::uint32_t>::max() && "an image under 4 GB");
  return static_cast<std::uint32_t>(at);
}

// Appends the block of one key: its link records and, after them, each text they name once,
// in the order they are first named.
void append_block(std::vector<std::uint8_t>& out, std::string_view key,
                  const LexicalStore::Links& links) {
  const std::size_t block = out.size();
  append_u32(out, offset_of(links.size()));
  append_u32(out, 0);  // the key's text, once placed
  const std::size_t records = out.size();
  out.resize(records + links.size() * kLinkBytes);
  // Lists are short (a few hundred links at most): a linear search finds a text placed before.
  std::vector<std::pair<std::string_view, std::uint32_t>> placed;
  const auto place = [&](std::string_view text) {
    for (const auto& [seen, at] : placed) {
      if (seen == text) return at;
    }
    const std::uint32_t at = offset_of(out.size());
    for (std::size_t length = text.size(); true; length >>= 7) {
      const auto low = static_cast<std::uint8_t>(length & 0x7f);
      out.push_back(length >= 0x80 ? low | 0x80 : low);
      if (length < 0x80) break;
    }
    out.insert(out.end(), text.begin(), text.end());
    placed.emplace_back(text, at);
    return at;
  };
  put_u32(out, block + 4, place(key));
  for (std::size_t i = 0; i < links.size(); ++i) {
    const LexicalStore::Link link = links[i];
    const std::size_t record = records + i * kLinkBytes;
    put_u32(out, record, std::bit_cast<std::uint32_t>(link.confidence));
    put_u32(out, record + 4, place(link.term->text));
    put_u32(out, record + 8, place(link.term->key));
    put_u32(out, record + 12, static_cast<std::uint32_t>(link.relation));
  }
  out.resize((out.size() + 3) / 4 * 4, 0);
}

}  // namespace
}  // namespace image

std::vector<std::uint8_t> compile_image(const LexicalStore& store) {
  using namespace image;
  const std::vector<std::string_view> keys = store.keys();
  const std::size_t bucket_count =
      std::bit_ceil(std::max<std::size_t>(1, keys.size() / kKeysPerBucket));
  std::vector<std::vector<std::uint32_t>> buckets(bucket_count);
  std::vector<std::uint64_t> hashes(keys.size());
  for (std::size_t k = 0; k < keys.size(); ++k) {
    hashes[k] = key_hash(keys[k]);
    buckets[hashes[k] & (bucket_count - 1)].push_back(static_cast<std::uint32_t>(k));
  }
  const std::size_t keys_at = kHeaderBytes + bucket_count * 4;
  const std::size_t buckets_at = keys_at + keys.size() * 4;

  std::vector<std::uint8_t> out(buckets_at, 0);
  std::size_t link_count = 0;
  for (std::size_t b = 0; b < bucket_count; ++b) {
    const std::vector<std::uint32_t>& members = buckets[b];
    const std::size_t bucket = out.size();
    put_u32(out, kHeaderBytes + b * 4, offset_of(bucket));
    append_u32(out, offset_of(members.size()));
    out.resize(out.size() + members.size() * 8);
    for (std::size_t i = 0; i < members.size(); ++i) {
      const std::uint32_t k = members[i];
      const std::uint32_t block = offset_of(out.size());
      const LexicalStore::Links links = store.related(keys[k]);
      link_count += links.size();
      append_block(out, keys[k], links);
      put_u32(out, bucket + 4 + i * 4, static_cast<std::uint32_t>(hashes[k] >> 32));
      put_u32(out, bucket + 4 + members.size() * 4 + i * 4, block);
      put_u32(out, keys_at + k * 4, block);
    }
  }

  std::copy(kMagic.begin(), kMagic.end(), out.begin());
  put_u32(out, 8, kVersion);
  put_u32(out, 12, offset_of(keys.size()));
  put_u32(out, 16, offset_of(link_count));
  put_u32(out, 20, offset_of(bucket_count));
  put_u32(out, 24, offset_of(out.size() - buckets_at));
  return out;
}

Result<LexicalStore::Image> LexicalStore::Image::open(std::span<const std::uint8_t> bytes) {
  using namespace image;
  const auto damaged = [](std::string what) {
    return Error(ErrorCode::kCorrupt, "lexicon image: " + what);
  };
  if (bytes.size() < kHeaderBytes) {
    return damaged(fmt::format("{} bytes, too short for a header", bytes.size()));
  }
  const std::uint8_t* data = bytes.data();
  if (std::string_view(reinterpret_cast<const char*>(data), kMagic.size()) != kMagic) {
    return damaged("not a lexicon image");
  }
  const std::uint32_t version = load_u32(data + 8);
  if (version != kVersion) {
    return Error(ErrorCode::kFormatVersion,
                 fmt::format("lexicon image: version {}, expected {}", version, kVersion));
  }
  const std::uint64_t key_count = load_u32(data + 12);
  const std::uint64_t link_count = load_u32(data + 16);
  const std::uint64_t bucket_count = load_u32(data + 20);
  const std::uint64_t bucket_bytes = load_u32(data + 24);
  if (!std::has_single_bit(bucket_count)) {
    return damaged(fmt::format("{} buckets", bucket_count));
  }
  const std::uint64_t least =
      bucket_count * 4 + key_count * (8 + kBlockHeaderBytes) + link_count * kLinkBytes;
  if (bucket_bytes < least) {
    return damaged(fmt::format("{} bytes of buckets for {} buckets, {} keys and {} links",
                               bucket_bytes, bucket_count, key_count, link_count));
  }
  const std::uint64_t expected = kHeaderBytes + bucket_count * 4 + key_count * 4 + bucket_bytes;
  if (bytes.size() != expected) {
    return damaged(fmt::format("{} bytes, expected {}", bytes.size(), expected));
  }
  Image image;
  image.data_ = data;
  image.buckets_ = data + kHeaderBytes;
  image.keys_ = image.buckets_ + bucket_count * 4;
  image.bucket_mask_ = static_cast<std::uint32_t>(bucket_count - 1);
  image.key_count_ = static_cast<std::uint32_t>(key_count);
  return image;
}

std::string_view LexicalStore::Image::key(std::size_t i) const {
  const std::uint32_t block = image::load_u32(keys_ + i * 4);
  return image::text_at(data_, image::load_u32(data_ + block + 4));
}

std::pair<const std::uint8_t*, std::size_t> LexicalStore::Image::find(std::string_view key) const {
  using namespace image;
  const std::uint64_t hash = key_hash(key);
  const auto tag = static_cast<std::uint32_t>(hash >> 32);
  const std::uint8_t* bucket = data_ + load_u32(buckets_ + (hash & bucket_mask_) * 4);
  const std::uint32_t count = load_u32(bucket);
  const std::uint8_t* tags = bucket + 4;
  const std::uint8_t* blocks = tags + std::size_t{count} * 4;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (load_u32(tags + i * 4) != tag) continue;
    const std::uint8_t* block = data_ + load_u32(blocks + i * 4);
    if (text_at(data_, load_u32(block + 4)) == key) {
      return {block + kBlockHeaderBytes, load_u32(block)};
    }
  }
  return {nullptr, 0};
}

Result<LexicalStore> LexicalStore::from_image(std::span<const std::uint8_t> bytes) {
  KELVARIN_ASSIGN_OR_RETURN(Image image, Image::open(bytes));
  return LexicalStore(std::make_unique<const Image>(image));
}

}  // namespace kelvarin::text::query_expansion
