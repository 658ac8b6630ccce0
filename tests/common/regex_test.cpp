/*
 * Pins down how patterns behave on UTF-8 text: matching, captures, replacement, malformed input,
 * compile errors and use from several threads. Spans are half-open byte ranges into the subject,
 * so an accented letter moves later offsets by two, while matching itself steps by whole
 * characters. Most tests run a table of cases through one compiled pattern or compile one per
 * case, then compare spans or the text cut out by them.
 */
#include "common/regex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace kelvarin::common::regex {
namespace {

// Copies the matched text out of the subject, so that expectations can be written as words instead
// of byte offsets.
std::vector<std::string> texts(std::string_view subject, const std::vector<Span>& spans) {
  std::vector<std::string> out;
  for (const Span& s : spans)
    out.emplace_back(s.in(subject));
  return out;
}

using Strings = std::vector<std::string>;

TEST(RegexTest, UnicodeClasses) {
  struct Case {
    const char* name;
    const char* pattern;
    Options options;
    std::string subject;
    Strings expected;
  };
  // In the folding case STRASSE is missing from the expected list: ß folds as a single character
  // and doesn't match two letters.
  const Case cases[] = {
      {"word boundaries around accented letters",
       R"(\b\w+\b)",
       {},
       "Café naïve über",
       {"Café", "naïve", "über"}},
      {"cyrillic and greek words", R"(\w+)", {}, "Москва, Αθήνα!", {"Москва", "Αθήνα"}},
      {"unicode white space", R"(\S+)", {}, "a\u00a0b\u3000c\u2003d", {"a", "b", "c", "d"}},
      {"zero-width space is not white space", R"(\S+)", {}, "a\u200bb c", {"a\u200bb", "c"}},
      {"unicode digits", R"(\d+)", {}, "x ٣٤ y १२ 42", {"٣٤", "१२", "42"}},
      {"case-insensitive with unicode folding",
       "straße|ÉTÉ",
       {.case_insensitive = true},
       "STRASSE Straße été",
       {"Straße", "été"}},
      {"dot matches one code point", "c.t", {}, "cát c中t", {"cát", "c中t"}},
      {"multiline anchors", "^\\w+", {.multiline = true}, "one two\nthree", {"one", "three"}},
      {"dollar also before a final newline", "\\w+$", {}, "one two\n", {"two"}},
      {"dollar only at the very end", "\\w+$", {.dollar_end_only = true}, "one two\n", {}},
      {"dollar at the very end", "\\w+$", {.dollar_end_only = true}, "one two", {"two"}},
      {"ascii-only class stays ascii", "[A-Za-z]+", {}, "Café", {"Caf"}},
  };
  for (const auto& c : cases) {
    const Regex re(c.pattern, c.options);
    EXPECT_EQ(texts(c.subject, re.find_all(c.subject)), c.expected) << c.name;
  }
}

TEST(RegexTest, FindWithOffsets) {
  static const Regex re(R"(\d+)");
  const std::string subject = "é1 22 333";
  ASSERT_TRUE(re.find(subject).has_value());
  // é fills bytes 0 and 1, so the digit 1 is at [2, 3). Searching from byte 3, the space, finds 22
  // at [4, 6).
  EXPECT_EQ(*re.find(subject), (Span{2, 3}));
  EXPECT_EQ(*re.find(subject, 3), (Span{4, 6}));
  EXPECT_FALSE(re.find(subject, subject.size()).has_value());
  // A start beyond the end means no match, not an error.
  EXPECT_FALSE(re.find(subject, subject.size() + 5).has_value());
  EXPECT_TRUE(re.is_match(subject));
  EXPECT_FALSE(re.is_match("none"));

  // Text before the start offset still counts for \b.
  const Regex word(R"(\bb\w*)");
  EXPECT_FALSE(word.find("abc", 1).has_value());
  EXPECT_EQ(*word.find("a bc", 1), (Span{2, 4}));
}

TEST(RegexTest, EmptyMatches) {
  struct Case {
    const char* pattern;
    std::string subject;
    std::vector<Span> expected;
  };
  // In "baaa" the pattern matches empty before the b, then takes [1, 4); no further empty match is
  // reported at 4, where the last one ended.
  const Case cases[] = {
      {"a*", "baaa", {{0, 0}, {1, 4}}},
      {"a*", "", {{0, 0}}},
      {"x*", "é", {{0, 0}, {2, 2}}},  // steps over whole characters
      {"", "ab", {{0, 0}, {1, 1}, {2, 2}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Regex(c.pattern).find_all(c.subject), c.expected) << c.pattern << " " << c.subject;
  }
  // The empty match puts a dash before the b, which is copied, and the run of a's becomes the
  // second dash.
  EXPECT_EQ(Regex("a*").replace_all("baaa", "-"), "-b-");
  EXPECT_EQ(Regex("").replace_all("ab", "."), ".a.b.");
}

TEST(RegexTest, Captures) {
  const Regex re(R"((?<key>\w+)=(\d+)?(x)?)");
  // Named groups are numbered along with the others: key is 1, the digits 2, the x 3.
  ASSERT_EQ(re.capture_count(), 3u);
  EXPECT_EQ(re.group_index("key"), 1u);
  EXPECT_FALSE(re.group_index("nope").has_value());

  const std::string subject = "größe=12 name= ";
  const std::vector<Match> all = re.captures_all(subject);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].str(), "größe=12");
  // Group 0, the whole match, counts too, hence four for three groups.
  EXPECT_EQ(all[0].size(), 4u);
  EXPECT_EQ(all[0].group("key"), "größe");
  EXPECT_EQ(all[0].group(2), "12");
  // ö and ß take two bytes apiece, so größe= fills bytes 0 to 7 and the number starts at 8.
  EXPECT_EQ(all[0].span(2), (Span{8, 10}));
  EXPECT_FALSE(all[0].group(3).has_value());  // did not take part
  EXPECT_FALSE(all[0].group(9).has_value());  // does not exist
  EXPECT_EQ(all[1].group("key"), "name");
  EXPECT_FALSE(all[1].group(2).has_value());
  // Indexing gives empty text for a group that took no part, where group() gives no value.
  EXPECT_EQ(all[1][2], "");
  EXPECT_FALSE(all[1].group("nope").has_value());

  // Byte 3 is the second half of ö, so the match starts at the next whole character, ß.
  const auto first = re.captures(subject, 3);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->str(), "ße=12");
  EXPECT_FALSE(re.captures("no pairs here").has_value());
}

TEST(RegexTest, ReplaceTemplate) {
  const Regex re(R"((?<word>\w+)@(\w+)(!)?)");
  struct Case {
    const char* replacement;
    const char* expected;
  };
  const std::string subject = "mail jürgen@host, b@c!";
  // Braces end a group's name or number where text follows directly, and a doubled dollar gives a
  // literal one. Groups that are unset or don't exist expand to nothing, while a dollar that
  // starts no valid reference is kept as written.
  const Case cases[] = {
      {"<$2:$1>", "mail <host:jürgen>, <c:b>"},
      {"${word}.${2}x", "mail jürgen.hostx, b.cx"},
      {"$word$3", "mail jürgen, b!"},
      {"$$1 $0", "mail $1 jürgen@host, $1 b@c!"},
      {"[$9$nope]", "mail [], []"},
      {"$ ${} $-", "mail $ ${} $-, $ ${} $-"},
      {"", "mail , "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(re.replace_all(subject, c.replacement), c.expected) << c.replacement;
  }
  EXPECT_EQ(re.replace_all("nothing", "x"), "nothing");
}

TEST(RegexTest, ReplaceWithCallback) {
  static const Regex word(R"(\w+)");
  static const Regex vowel("[aeioué]");
  // The callback may use another pattern on the same thread.
  const std::string out = word.replace_all_with("Café au lait", [](const Match& m) {
    // This search runs while the outer replacement is still under way, so it must not disturb the
    // outer match. Café has a and é, au has a and u, lait has a and i: two every time.
    return std::to_string(vowel.find_all(m.str()).size());
  });
  EXPECT_EQ(out, "2 2 2");
}

TEST(RegexTest, IllFormedSubjectNeverFails) {
  const Regex re(R"(\w+)");
  // One byte that never occurs in UTF-8, then a three-byte character cut short. The literal is
  // split because a hex escape would otherwise swallow the c and d that follow it.
  const std::string subject =
      "ab\xff"
      "cd\xe4\xb8"
      "ef";
  EXPECT_EQ(texts(subject, re.find_all(subject)), (Strings{"ab", "cd", "ef"}));
  // The bad byte is stepped over like one character, leaving empty matches before and after it.
  EXPECT_EQ(Regex("x*").find_all("\xff").size(), 2u);
}

TEST(RegexTest, CompileErrors) {
  const auto bad = Regex::compile("(unclosed");
  ASSERT_FALSE(bad.ok());
  // Offset 9 is the end of the nine-character pattern, where the closing parenthesis was still
  // expected.
  EXPECT_NE(bad.error().message().find("invalid regular expression `(unclosed` at offset 9"),
            std::string::npos)
      << bad.error().message();
  EXPECT_TRUE(Regex::compile(R"(\p{Han}+)").ok());
  // The constructor has no result to return an error in, so a bad pattern ends the process. The
  // expected text is itself a pattern, hence the escaped brackets.
  EXPECT_DEATH(Regex("[z-a]"), "invalid regular expression `\\[z-a\\]`");
}

TEST(RegexTest, SharedAcrossThreads) {
  static const Regex re(R"((\p{Han}+)|(\w+))");
  const std::string subject = "東京 tower 大阪 castle";
  std::vector<std::thread> threads;
  // Ints rather than bools: vector<bool> packs its elements into shared words, and threads writing
  // neighbouring ones would race.
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        const auto all = re.captures_all(subject);
        ok[t] += all.size() == 4 && all[2].group(1) == "大阪" && all[3].group(2) == "castle";
      }
    });
  }
  for (auto& th : threads)
    th.join();
  for (int t = 0; t < 8; ++t)
    EXPECT_EQ(ok[t], 500) << t;
}

}  // namespace
}  // namespace kelvarin::common::regex
