// The redaction policy of recorded payloads: the credential detector (PEM and bearer openings,
// vendor prefixes at their minimum lengths, compact JSON Web Tokens, token separators) and the
// walk that replaces credentials and sensitive keys by the marker, cuts long strings and arrays
// and lists the redacted paths.
//
// Credential-shaped test tokens are assembled at run time from pieces so that no whole token
// sits in the source.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "integrations/session_recording.hpp"

namespace kelvarin::integrations::session_recording {
namespace {

using nlohmann::json;

// `head` + `tail` filled up with `fill` to `length` bytes.
std::string redaction_token(std::string_view head, std::string_view tail, std::size_t length,
                            char fill = 'a') {
  // Padding is added only while the joined prefix is shorter than length; a smaller length cuts
  // nothing. For "gh", "p_" and 20, the four prefix bytes are followed by sixteen "a".
  std::string token(head);
  token += tail;
  if (token.size() < length) token.append(length - token.size(), fill);
  return token;
}

// A token shaped like a GitHub personal access token, long enough to match.
std::string redaction_github_token() {
  return redaction_token("gh", "p_", 20);
}

// ---- the credential detector --------------------------------------------------------------------

struct PrefixCase {
  const char* head;  // the prefix, split in two
  const char* tail;
  // Counts the whole token, prefix included. In each row of the table below it is the prefix plus
  // eight bytes: 3 + 8 = 11 for the shortest prefixes, 11 + 8 = 19 for the longest.
  std::size_t min_length;
};

TEST(SessionRecordingRedactionDetector, EachPrefixMatchesFromItsMinimumLength) {
  const PrefixCase cases[] = {
      {"s", "k-", 11},  {"sk_", "live_", 16},    {"rk_", "live_", 16}, {"x", "ox", 11},
      {"gh", "p_", 12}, {"gh", "o_", 12},        {"gh", "u_", 12},     {"gh", "s_", 12},
      {"gh", "r_", 12}, {"github", "_pat_", 19}, {"gl", "pat-", 14},   {"AK", "IA", 12},
      {"AS", "IA", 12}, {"AI", "za", 12},        {"ya", "29.", 13},    {"h", "f_", 11},
      {"np", "m_", 12},
  };
  for (const PrefixCase& c : cases) {
    SCOPED_TRACE(std::string(c.head) + c.tail);
    EXPECT_FALSE(contains_credential_material(redaction_token(c.head, c.tail, c.min_length - 1)));
    EXPECT_TRUE(contains_credential_material(redaction_token(c.head, c.tail, c.min_length)));
    EXPECT_TRUE(contains_credential_material(
        "see " + redaction_token(c.head, c.tail, c.min_length + 20) + " here"));
  }
}

// The tokens here are longer than their minimum, so a missing match comes from position or case.
// "/" and "." do not split tokens, which leaves the prefix in the middle of a longer one.
TEST(SessionRecordingRedactionDetector, PrefixesAreCaseSensitiveAndAnchoredAtTheTokenStart) {
  const std::string token = redaction_github_token();
  EXPECT_FALSE(contains_credential_material("my" + token));
  EXPECT_FALSE(contains_credential_material("path/" + token));
  EXPECT_FALSE(contains_credential_material("x." + token));
  EXPECT_FALSE(contains_credential_material(redaction_token("GH", "P_", 20)));
  EXPECT_FALSE(contains_credential_material(redaction_token("Sk", "-", 30)));
}

// A separator closes the token before it and the next byte may open a new one. In "key=" plus the
// token, "=" closes "key"; without that split the prefix would sit at offset 4 of one long token
// and be missed.
TEST(SessionRecordingRedactionDetector, EverySeparatorStartsANewToken) {
  const std::string token = redaction_github_token();
  const std::string separators[] = {
      "=",
      ":",
      "\"",
      "'",
      "(",
      ")",
      ",",
      ";",
      "<",
      ">",
      "[",
      "]",
      "{",
      "}",
      " ",
      "\t",
      "\n",
      "\r",
      "\v",
      "\f",
      "\xC2\x85",      // U+0085 next line
      "\xC2\xA0",      // U+00A0 no-break space
      "\xE1\x9A\x80",  // U+1680 ogham space mark
      "\xE2\x80\x80",  // U+2000 en quad
      "\xE2\x80\x8A",  // U+200A hair space
      "\xE2\x80\xA8",  // U+2028 line separator
      "\xE2\x80\xA9",  // U+2029 paragraph separator
      "\xE2\x80\xAF",  // U+202F narrow no-break space
      "\xE2\x81\x9F",  // U+205F medium mathematical space
      "\xE3\x80\x80",  // U+3000 ideographic space
  };
  for (const std::string& separator : separators) {
    SCOPED_TRACE(::testing::PrintToString(separator));
    EXPECT_TRUE(contains_credential_material("key" + separator + token));
    EXPECT_TRUE(contains_credential_material(token + separator + "tail"));
  }
}

TEST(SessionRecordingRedactionDetector, CharactersThatAreNotSeparatorsJoinTheToken) {
  const std::string token = redaction_github_token();
  // Several entries share leading bytes with a real separator: U+200B differs from the hair space
  // U+200A in its last byte alone, and the lone 0xC2 also begins U+0085 and U+00A0. Matching on a
  // lead byte, or on a range one too wide, would split here and fail the test.
  const std::string joiners[] = {
      "\xE2\x80\x8B",  // U+200B zero width space: not White_Space
      "\xEF\xBB\xBF",  // U+FEFF
      "\xE2\x80\x99",  // U+2019 right single quotation mark
      "\xC3\xA9",      // U+00E9
      "\xC2",          // a lone lead byte
      "/",
      ".",
      "-",
      "|",
      "`",
  };
  for (const std::string& joiner : joiners) {
    SCOPED_TRACE(::testing::PrintToString(joiner));
    EXPECT_FALSE(contains_credential_material("key" + joiner + token));
  }
}

// The accepted shape is three non-empty parts joined by two dots, made of letters, digits, "-" and
// "_", at least 40 bytes long with the dots. The parts need not decode to JSON: runs of one letter
// pass.
TEST(SessionRecordingRedactionDetector, CompactJsonWebTokens) {
  struct Case {
    std::string text;
    bool matches;
  };
  const std::string p12(12, 'a');
  // The length boundary is 12 + 1 + 12 + 1 + 14 = 40 bytes. Apart from the 39-byte row, the
  // rejected rows hold 40 to 42 bytes and so fail by shape: a fourth part, an empty part, a "+" or
  // "/" from the standard base64 alphabet, or no dot. In the last row "=" and ";" are separators,
  // which leaves exactly the 40-byte token between them.
  const Case cases[] = {
      {p12 + "." + p12 + "." + std::string(14, 'c'), true},   // 40 bytes
      {p12 + "." + p12 + "." + std::string(13, 'c'), false},  // 39 bytes
      {"eyJ-_09." + p12 + "." + std::string(19, 'Z'), true},
      {p12 + "." + p12 + "." + std::string(7, 'c') + "." + std::string(7, 'd'), false},
      {p12 + ".." + std::string(26, 'b'), false},
      {"." + std::string(20, 'a') + "." + std::string(19, 'b'), false},
      {std::string(20, 'a') + "." + std::string(19, 'b') + ".", false},
      {p12 + "." + p12 + "+b." + std::string(14, 'c'), false},
      {p12 + "." + p12 + "/b." + std::string(14, 'c'), false},
      {std::string(40, 'a'), false},
      {"token=" + p12 + "." + p12 + "." + std::string(14, 'c') + ";", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(contains_credential_material(c.text), c.matches);
  }
}

// Unlike the vendor prefixes, these openings also count in the middle of a token, so a leading "x"
// does not hide them. Case and the closing space are part of the opening: a tab, a dash or the end
// of the text in its place gives no match.
TEST(SessionRecordingRedactionDetector, PemAndBearerOpenings) {
  struct Case {
    std::string text;
    bool matches;
  };
  const std::string dashes(5, '-');
  const Case cases[] = {
      {dashes + "BEGIN " + "OPENSSH PRIVATE KEY" + dashes + "\nabc", true},
      {"x" + dashes + "BEGIN CERTIFICATE", true},
      {dashes + "BEGIN" + dashes, false},
      {dashes + "begin PRIVATE KEY", false},
      {std::string("Authorization: Bear") + "er abc", true},
      {std::string("xBear") + "er z", true},
      {std::string("bear") + "er abc", false},
      {std::string("BEAR") + "ER abc", false},
      {std::string("the Bear") + "er", false},
      {std::string("Bear") + "er\tabc", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(contains_credential_material(c.text), c.matches);
  }
}

TEST(SessionRecordingRedactionDetector, OrdinaryTextDoesNotMatch) {
  // Some rows come close to a rule: the comma closes "gh" as a token of two bytes, and "npm" is
  // followed by a space instead of "_". The last row is not valid UTF-8 and must give a plain
  // answer, not an exception.
  const std::string texts[] = {
      "",
      "sk",
      "The skeleton key opened the shed; gh, no tokens here (honestly).",
      "npm install --save-dev eslint && git push origin main",
      "https://example.com/a/b/c?d=e&f=g#section-with-a-long-anchor-name-here",
      "caf\xC3\xA9 \xE2\x80\x94 na\xC3\xAFve \xE2\x80\x99quoted\xE2\x80\x99 text",
      "\xFF\xFE\x80 ill-formed bytes",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(contains_credential_material(text));
  }
}

// ---- redaction and bounding ---------------------------------------------------------------------

struct Redacted {
  json value;
  std::vector<std::string> paths;
};

// The list starts empty for each call, so empty paths mean that nothing was redacted. Taking the
// value by copy leaves the caller's object intact for comparison.
Redacted redaction_run(json value, std::string_view path = "payload") {
  Redacted out;
  out.value = redact_and_bound(std::move(value), out.paths, path);
  return out;
}

// The value is replaced as a whole and not walked, so "scheme" and "n" vanish and a single path is
// listed. Key matching ignores case, yet the key keeps its own spelling in both results.
TEST(SessionRecordingRedaction, SensitiveKeyWithAnObjectValueIsReplacedAndListedAsSpelled) {
  const Redacted r = redaction_run({{"Authorization", {{"scheme", "basic"}, {"n", 1}}}});
  EXPECT_EQ(r.value, json({{"Authorization", "[REDACTED]"}}));
  EXPECT_EQ(r.paths, std::vector<std::string>{"payload.Authorization"});
}

TEST(SessionRecordingRedaction, SensitiveKeysReplaceValuesOfEveryKind) {
  const json values[] = {json(42),      json(1.5),           json(true),    json(nullptr),
                         json("plain"), json::array({1, 2}), json::object()};
  // Keys match by a fragment, regardless of case and with or without a separator, as "X-ApiKey"
  // beside "api_key" shows. The test is broad: "tokenizer" and "max_tokens" contain "token" and
  // are replaced too.
  const char* keys[] = {
      "api_key",    "X-ApiKey",    "aws_access_key_id", "proxy-authorization", "bearer_value",
      "Set-Cookie", "credentials", "CLIENT_SECRET",     "db_password",         "private_key_pem",
      "secretName", "max_tokens",  "tokenizer",         "refresh_token"};
  for (const char* key : keys) {
    for (const json& value : values) {
      SCOPED_TRACE(std::string(key) + " = " + value.dump());
      const Redacted r = redaction_run({{key, value}});
      EXPECT_EQ(r.value, json({{key, "[REDACTED]"}}));
      EXPECT_EQ(r.paths, std::vector<std::string>{std::string("payload.") + key});
    }
  }
}

// The exemption from the "token" fragment covers whole names, compared without regard to case or
// underscores. "total_tokens_x" merely contains an exempt name and is still replaced.
TEST(SessionRecordingRedaction, UsageCounterKeysKeepTheirValues) {
  const json usage = {{"input_tokens", 10},
                      {"InputTokens", 11},
                      {"output_tokens", 12},
                      {"outputTokens", 13},
                      {"total_tokens", 14},
                      {"totalTokens", 15},
                      {"prompt_tokens", 16},
                      {"completion_tokens", 17},
                      {"cache_read_input_tokens", 18},
                      {"CACHE_CREATION_INPUT_TOKENS", 19},
                      {"max_tokens", 20},
                      {"tokenizer", "cl100k"},
                      {"total_tokens_x", 21}};
  const Redacted r = redaction_run({{"usage", usage}});
  json expected = usage;
  expected["max_tokens"] = "[REDACTED]";
  expected["tokenizer"] = "[REDACTED]";
  expected["total_tokens_x"] = "[REDACTED]";
  EXPECT_EQ(r.value, json({{"usage", expected}}));
  EXPECT_EQ(r.paths,
            (std::vector<std::string>{"payload.usage.max_tokens", "payload.usage.tokenizer",
                                      "payload.usage.total_tokens_x"}));
}

// The exemption lifts the replacement by key, not the inspection below it; skipping the subtree
// would let a credential through under a counter's name.
TEST(SessionRecordingRedaction, UsageCounterValuesAreStillWalked) {
  const Redacted r = redaction_run({{"total_tokens", {{"note", redaction_github_token()}}}});
  EXPECT_EQ(r.value, json({{"total_tokens", {{"note", "[REDACTED]"}}}}));
  EXPECT_EQ(r.paths, std::vector<std::string>{"payload.total_tokens.note"});
}

// The walk visits keys as nlohmann::json stores them, sorted by byte value and not as written
// here. "Z" (0x5A) precedes "a" (0x61), so Z_password leads the list. The key "m" is listed for
// its value, not its name.
TEST(SessionRecordingRedaction, PathsFollowTheByteOrderOfKeys) {
  const Redacted r = redaction_run(
      {{"b_secret", 1}, {"a_token", 2}, {"Z_password", 3}, {"m", redaction_github_token()}});
  EXPECT_EQ(r.paths, (std::vector<std::string>{"payload.Z_password", "payload.a_token",
                                               "payload.b_secret", "payload.m"}));
}

TEST(SessionRecordingRedaction, NestedPathNamesKeysAndIndexes) {
  json items = json::array();
  for (int i = 0; i < 5; ++i)
    items.push_back({{"headers", {{"accept", "text/plain"}}}});
  // This text is no credential by the detector's rules; the key "cookie" gets it replaced. The
  // other items lack that key, so one path with index 3 is expected.
  items[3]["headers"]["cookie"] = "session=abc";
  const Redacted r = redaction_run({{"items", items}});
  EXPECT_EQ(r.paths, std::vector<std::string>{"payload.items[3].headers.cookie"});
  EXPECT_EQ(r.value["items"][3]["headers"]["cookie"], "[REDACTED]");
  EXPECT_EQ(r.value["items"][3]["headers"]["accept"], "text/plain");
  EXPECT_EQ(r.value["items"][2], items[2]);
}

// A match replaces the whole string, so the command around the token is lost as well. In "cmd" the
// ":" lets the token start; in the nested list the "=" does.
TEST(SessionRecordingRedaction, CredentialStringsAreReplacedWherever) {
  const std::string token = redaction_github_token();
  const Redacted r = redaction_run({{"cmd", "git push https://x:" + token + "@host/repo"},
                                    {"list", {"ok", json::array({"fine", "export K=" + token})}},
                                    {"safe", "nothing to see"}});
  EXPECT_EQ(r.value["cmd"], "[REDACTED]");
  EXPECT_EQ(r.value["list"], json::array({"ok", json::array({"fine", "[REDACTED]"})}));
  EXPECT_EQ(r.value["safe"], "nothing to see");
  EXPECT_EQ(r.paths, (std::vector<std::string>{"payload.cmd", "payload.list[1][1]"}));
}

TEST(SessionRecordingRedaction, RootPathIsTheCallersAndScalarsPassUnchanged) {
  const Redacted root = redaction_run(json(redaction_github_token()), "event");
  EXPECT_EQ(root.value, "[REDACTED]");
  EXPECT_EQ(root.paths, std::vector<std::string>{"event"});

  for (const json& scalar : {json(7), json(-2.25), json(false), json(nullptr), json("hi")}) {
    const Redacted r = redaction_run(scalar);
    EXPECT_EQ(r.value, scalar);
    EXPECT_TRUE(r.paths.empty());
  }
}

// The list is extended, not cleared, so a caller can gather the paths of several payloads in one
// vector.
TEST(SessionRecordingRedaction, PathsAreAppendedToTheCallersList) {
  std::vector<std::string> paths = {"earlier"};
  redact_and_bound({{"password", 1}}, paths, "payload");
  EXPECT_EQ(paths, (std::vector<std::string>{"earlier", "payload.password"}));
}

// U+2026 takes three bytes in UTF-8 and is added after the cut, so a shortened string can reach
// 8,192 + 3 = 8,195 bytes.
const std::string kRedactionEllipsis = "\xE2\x80\xA6";

TEST(SessionRecordingRedaction, LongStringsAreCutAtTheBound) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::string letters(8192, 'a');
  // A euro sign after 8,190 letters takes offsets 8,190 to 8,192, one byte past the bound, so the
  // whole character goes. In the white space rows, 8,100 letters and 92 spaces fill the bound and
  // trimming returns to 8,100; the last row is cut inside its 300 spaces, and trimming runs back
  // over U+00A0, U+3000, the line feed and the tab to 8,001 bytes.
  const Case cases[] = {
      {std::string(9000, 'a'), letters + kRedactionEllipsis},
      {std::string(8193, 'a'), letters + kRedactionEllipsis},
      {letters, letters},
      // Byte 8,192 inside a two-, three- or four-byte character: cut before the character.
      {std::string(8191, 'a') + "\xC3\xA9" + "tail", std::string(8191, 'a') + kRedactionEllipsis},
      {std::string(8190, 'a') + "\xE2\x82\xAC" + "tail",
       std::string(8190, 'a') + kRedactionEllipsis},
      {std::string(8189, 'a') + "\xF0\x9F\x98\x80" + "tail",
       std::string(8189, 'a') + kRedactionEllipsis},
      {std::string(8191, 'a') + "\xF0\x9F\x98\x80", std::string(8191, 'a') + kRedactionEllipsis},
      // A character that ends exactly at the bound stays.
      {std::string(8190, 'a') + "\xC3\xA9" + "tail",
       std::string(8190, 'a') + "\xC3\xA9" + kRedactionEllipsis},
      // Trailing white space of the cut text goes, ASCII and Unicode alike; leading stays.
      {std::string(8100, 'a') + std::string(92, ' ') + std::string(100, 'b'),
       std::string(8100, 'a') + kRedactionEllipsis},
      {" " + std::string(8000, 'a') + "\t\n" + "\xE3\x80\x80\xC2\xA0" + std::string(300, ' '),
       " " + std::string(8000, 'a') + kRedactionEllipsis},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.size());
    const Redacted r = redaction_run({{"text", c.input}});
    EXPECT_EQ(r.value["text"].get<std::string>(), c.expected);
    // A cut is not a redaction and adds no path.
    EXPECT_TRUE(r.paths.empty());
  }
}

// The token starts at offset 9,001, past the bound, so detection has to see the full string before
// the cut. With the steps swapped the token would fall away and the path would be missing.
TEST(SessionRecordingRedaction, LongStringWithACredentialIsRedactedNotCut) {
  const std::string text = std::string(9000, 'a') + " " + redaction_github_token();
  const Redacted r = redaction_run({{"text", text}});
  EXPECT_EQ(r.value["text"], "[REDACTED]");
  EXPECT_EQ(r.paths, std::vector<std::string>{"payload.text"});
}

TEST(SessionRecordingRedaction, ArraysKeepTheirFirstItems) {
  json numbers = json::array();
  for (int i = 0; i < 200; ++i)
    numbers.push_back(i);
  // Item 150 lies beyond the 128 kept items, so its credential goes with it and must not be
  // listed; item 5 is kept, replaced and listed.
  numbers[150] = "key " + redaction_github_token();
  numbers[5] = redaction_github_token();
  const Redacted r = redaction_run({{"n", numbers}});
  const json& kept = r.value["n"];
  // Ends the test before kept[127] could read past the end, which is undefined on a const json
  // array.
  ASSERT_EQ(kept.size(), 128u);
  EXPECT_EQ(kept[0], 0);
  EXPECT_EQ(kept[5], "[REDACTED]");
  EXPECT_EQ(kept[127], 127);
  EXPECT_EQ(r.paths, std::vector<std::string>{"payload.n[5]"});

  json exact = json::array();
  for (int i = 0; i < 128; ++i)
    exact.push_back(i);
  EXPECT_EQ(redaction_run(exact).value, exact);
}

// A walk that called itself once per level would risk exhausting the call stack at this depth.
TEST(SessionRecordingRedaction, DeeplyNestedPayloadsAreWalkedWithoutRecursion) {
  constexpr int kDepth = 200'000;
  json value = redaction_github_token();
  for (int i = 0; i < kDepth; ++i) {
    json wrapper = json::array();
    // The move matters: copying a json value descends through all levels below it, so a copy at
    // each step would cost quadratic time and recurse deeply.
    wrapper.push_back(std::move(value));
    value = std::move(wrapper);
  }
  const Redacted r = redaction_run(std::move(value));
  ASSERT_EQ(r.paths.size(), 1u);
  // Each level adds "[0]", three bytes: 7 + 3 * 200,000 = 600,007.
  EXPECT_EQ(r.paths[0].size(), std::string("payload").size() + 3 * kDepth);
  const json* inner = &r.value;
  while (inner->is_array())
    inner = &(*inner)[0];
  EXPECT_EQ(*inner, "[REDACTED]");
}

}  // namespace
}  // namespace kelvarin::integrations::session_recording
