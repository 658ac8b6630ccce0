// The lexicons and their image compiled into the program, and the process-wide store.
#include "text/query_expansion.hpp"

// Assembled into the program from the build directory: the lexicon blobs by
// scripts/gen-lexicons, the image by the lexicon image compiler.
extern "C" {
__attribute__((visibility("hidden"))) extern const unsigned char kelvarin_lexicon_1_begin[];
__attribute__((visibility("hidden"))) extern const unsigned char kelvarin_lexicon_1_end[];
__attribute__((visibility("hidden"))) extern const unsigned char kelvarin_lexicon_2_begin[];
__attribute__((visibility("hidden"))) extern const unsigned char kelvarin_lexicon_2_end[];
__attribute__((visibility("hidden"))) extern const unsigned char kelvarin_lexicon_image_begin[];
__attribute__((visibility("hidden"))) extern const unsigned char kelvarin_lexicon_image_end[];
}

namespace kelvarin::text::query_expansion {

LexiconBlobs builtin_lexicon_blobs() {
  return {{kelvarin_lexicon_1_begin, kelvarin_lexicon_1_end},
          {kelvarin_lexicon_2_begin, kelvarin_lexicon_2_end}};
}

std::span<const std::uint8_t> builtin_lexicon_image() {
  return {kelvarin_lexicon_image_begin, kelvarin_lexicon_image_end};
}

const LazyLexicalStore STORE([] { return LexicalStore::from_image(builtin_lexicon_image()); });

}  // namespace kelvarin::text::query_expansion
