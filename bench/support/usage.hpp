// The command line of a benchmark program, read by hand (each has a few arguments): its usage
// text, the answer to "-h" and "--help", and numbers read strictly, so that a word where a number
// belongs is a usage error rather than a zero that the run then divides by.
//
//   const kelvarin::bench::Usage usage("usage: lexicon_trie_bench [BYTES]\n...");
//   usage.answer_help(argc, argv);  // first thing in main: nothing has run yet
//   const size_t bytes = argc > 1 ? usage.count(argv[1], "BYTES", 1) : 4'900'000;
#pragma once

#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

namespace kelvarin::bench {

class Usage {
 public:
  // `text` ends with a line feed and lives as long as the program (a literal).
  explicit constexpr Usage(std::string_view text) : text_(text) {}

  std::string_view text() const { return text_; }

  // "-h" or "--help" anywhere among the arguments prints the usage on standard output and ends
  // the process with status 0.
  void answer_help(int argc, char** argv) const {
    for (int i = 1; i < argc; ++i) {
      const std::string_view arg = argv[i];
      if (arg == "-h" || arg == "--help") {
        std::fwrite(text_.data(), 1, text_.size(), stdout);
        std::fflush(stdout);
        std::exit(0);
      }
    }
  }

  // Prints `why` (when not empty) and the usage on standard error; ends the process with status 2.
  [[noreturn]] void fail(std::string_view why = {}) const {
    if (!why.empty()) std::fprintf(stderr, "%.*s\n", static_cast<int>(why.size()), why.data());
    std::fwrite(text_.data(), 1, text_.size(), stderr);
    std::exit(2);
  }

  // An unsigned decimal number from `least` to `most` (digits only, no sign, no white space); any
  // other text fails, naming the argument.
  uint64_t count(std::string_view text, std::string_view name, uint64_t least = 0,
                 uint64_t most = UINT64_MAX) const {
    uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, value);
    const bool digits_only = !text.empty() && text.front() >= '0' && text.front() <= '9';
    if (!digits_only || error != std::errc() || at != end || value < least || value > most) {
      const std::string range =
          most == UINT64_MAX ? "of at least " + std::to_string(least)
                             : "from " + std::to_string(least) + " to " + std::to_string(most);
      fail(std::string(name) + ": expected a whole number " + range + ", got '" +
           std::string(text) + "'");
    }
    return value;
  }

  // count() for an int.
  int count_int(std::string_view text, std::string_view name, int least = 0) const {
    return static_cast<int>(count(text, name, static_cast<uint64_t>(least), INT_MAX));
  }

 private:
  std::string_view text_;
};

}  // namespace kelvarin::bench
