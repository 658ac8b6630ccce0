#include "facts/semantic_relations/claims.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <tuple>

#include "common/ascii.hpp"
#include "common/regex.hpp"
#include "common/unicode.hpp"
#include "facts/provider_sources.hpp"
#include "facts/semantic_relations/cues.hpp"
#include "facts/semantic_relations/text.hpp"

namespace kelvarin::facts::semantic_relations {

namespace {

namespace unicode = common::unicode;
using common::regex::Regex;

// Which capture group gives the subject and which the value.
struct ClaimPattern {
  Regex regex;
  size_t subject_group;
  size_t value_group;
};

enum PatternIndex : size_t {
  kOwns,
  kResponsibleFor,
  kOwnedBy,
  kAssigned,
  kUseFor,
  kUses,
  kConfiguration,
  kPatternCount
};

const std::array<ClaimPattern, kPatternCount>& patterns() {
  // Sentences hold no line feed, so "$" is the sentence end; ENDONLY keeps it there all the same.
  static const common::regex::Options kOptions{.dollar_end_only = true};
  static const std::array<ClaimPattern, kPatternCount> all = {{
      {Regex(
           R"((?i)(?:^|[:;])\s*(?:the\s+)?([a-z][a-z0-9 _/-]{1,60}?)\s+owns\s+(?:the\s+)?([a-z][a-z0-9 _/-]{1,80}))",
           kOptions),
       2, 1},
      {Regex(
           R"((?i)(?:^|[:;])\s*(?:the\s+)?([a-z][a-z0-9 _/-]{1,60}?)\s+is\s+(?:now\s+)?responsible\s+for\s+(?:the\s+)?([a-z][a-z0-9 _/-]{1,80}))",
           kOptions),
       2, 1},
      {Regex(
           R"((?i)(?:^|[:;])\s*(?:the\s+)?([a-z][a-z0-9 _/-]{1,80}?)\s+is\s+(?:now\s+)?owned\s+by\s+(?:the\s+)?([a-z][a-z0-9 _/-]{1,60}))",
           kOptions),
       1, 2},
      {Regex(
           R"((?i)assigned\s+(?:the\s+)?([a-z][a-z0-9 _/-]{1,80}?)\s+to\s+(?:the\s+)?([a-z][a-z0-9 _/-]{1,60}))",
           kOptions),
       1, 2},
      {Regex(
           R"((?i)(?:use|adopt|choose|selected)\s+(?:the\s+)?([a-z][a-z0-9 _/.-]{1,60}?)\s+for\s+(?:the\s+)?([a-z][a-z0-9 _/-]{1,80}))",
           kOptions),
       2, 1},
      {Regex(
           R"((?i)(?:^|[:;])\s*(?:the\s+)?([a-z][a-z0-9 _/-]{1,80}?)\s+uses\s+(?:the\s+)?([a-z][a-z0-9 _/.-]{1,60}))",
           kOptions),
       1, 2},
      {Regex(
           R"((?i)(?:^|[:;])\s*(?:[-*]\s*)?(?:the\s+)?([a-z][a-z0-9 _/.-]{1,100}?)\s*(?::|=)\s*(-?\d+(?:\.\d+)?(?:\s*(?:ms|s|sec(?:ond)?s?|m|min(?:ute)?s?|h|hours?|%|kb|mb|gb|tb))?|true|false|enabled|disabled)$)",
           kOptions),
       1, 2},
  }};
  return all;
}

const std::string* filter(const records::source::SourceDocument& document, std::string_view key) {
  const auto it = document.filters.find(std::string(key));
  return it == document.filters.end() ? nullptr : &it->second;
}

bool is_generic_heading(std::string_view normalized) {
  static constexpr std::string_view kGeneric[] = {
      "config",   "policy",   "option",    "options",    "setting",      "settings",
      "decision", "defaults", "parameter", "parameters", "configuration"};
  return std::find(std::begin(kGeneric), std::end(kGeneric), normalized) != std::end(kGeneric);
}

bool is_ascii_punctuation_or_space(const unicode::Decoded& d) {
  if (!d.valid) return false;
  const char32_t c = d.code_point;
  if (c < 0x80 && ((c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) ||
                   (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E)))
    return true;
  return unicode::is_white_space(c);
}

// The first `count` characters of a text (code points; an ill-formed sequence counts as one).
std::string_view first_characters(std::string_view text, size_t count) {
  size_t pos = 0;
  for (size_t i = 0; i < count && pos < text.size(); ++i)
    pos += unicode::decode_next(text, pos).length;
  return text.substr(0, pos);
}

}  // namespace

std::vector<std::string_view> split_sentences(std::string_view content) {
  std::vector<std::string_view> sentences;
  auto push = [&](size_t begin, size_t end) {
    const std::string_view sentence = unicode::trim_white_space(content.substr(begin, end - begin));
    if (!sentence.empty()) sentences.push_back(sentence);
  };
  size_t start = 0;
  for (size_t i = 0; i < content.size(); ++i) {
    const char c = content[i];
    bool cut = c == '\n' || c == '!' || c == '?';
    if (c == '.') {
      cut = !(i > 0 && common::ascii::is_digit(content[i - 1]) && i + 1 < content.size() &&
              common::ascii::is_digit(content[i + 1]));
    }
    if (cut) {
      push(start, i);
      start = i + 1;
    }
  }
  push(start, content.size());
  return sentences;
}

std::vector<SemanticClaim> extract_claims(const records::source::SourceDocument& document) {
  const auto& all = patterns();
  const std::string scope = semantic_scope(document);
  std::optional<std::string> config_scope;  // made for the first configuration claim
  std::vector<SemanticClaim> claims;

  for (std::string_view sentence : split_sentences(document.content)) {
    auto try_pattern = [&](size_t index, std::string_view predicate) {
      const ClaimPattern& pattern = all[index];
      const auto match = pattern.regex.captures(sentence);
      if (!match) return false;
      std::string subject((*match)[pattern.subject_group]);
      std::string value((*match)[pattern.value_group]);
      if (index == kUseFor) {
        subject = strip_correction_cue_tail(subject);
        value = strip_correction_cue_tail(value);
      }
      if (index == kConfiguration && !config_scope)
        config_scope = configuration_scope(document, scope);
      claims.push_back(make_claim_in_scope(document, sentence, subject, predicate, value,
                                           claims.size(),
                                           index == kConfiguration ? *config_scope : scope));
      return true;
    };
    // Ownership: the first of three phrasings that matches; usage: the first of two.
    if (!try_pattern(kOwns, "owner") && !try_pattern(kResponsibleFor, "owner"))
      try_pattern(kOwnedBy, "owner");
    try_pattern(kAssigned, "owner");
    if (!try_pattern(kUseFor, "implementation")) try_pattern(kUses, "implementation");
    try_pattern(kConfiguration, "value");
  }
  dedupe_claims(claims);
  return claims;
}

std::string semantic_scope(const records::source::SourceDocument& document) {
  if (document.filters.empty()) return "store";
  if (const std::string* scope = filter(document, "semantic_scope")) return "scope:" + *scope;
  const std::string* user = filter(document, "memory_user_id");
  const std::string* type = filter(document, "document_type");
  const std::string* project = filter(document, "project_id");
  if (type != nullptr && *type == "session-context" && project != nullptr &&
      !unicode::is_white_space_only(*project))
    return fmt::format("session-context:{}:{}", *project, user != nullptr ? *user : "shared");
  if (user != nullptr) return "user:" + *user;
  if (const std::string* provider = filter(document, "provider")) {
    const std::string* session = filter(document, "session_id");
    if (session == nullptr && document.group_id) session = &*document.group_id;
    if (session == nullptr || unicode::is_white_space_only(*provider) ||
        unicode::is_white_space_only(*session))
      return "store";
    return fmt::format("capture:{}:{}:{}", *provider, project != nullptr ? *project : "unknown",
                       *session);
  }
  return "store";
}

std::string configuration_scope(const records::source::SourceDocument& document,
                                std::string_view scope) {
  if (filter(document, "semantic_scope") != nullptr) return std::string(scope);
  if (document.group_id) {
    const std::string group = normalize(*document.group_id);
    if (!group.empty()) return fmt::format("{}::group:{}", scope, group);
  }
  if (is_memory_document(document)) return fmt::format("{}::doc:{}", scope, document.doc_id);
  std::string_view folder;
  if (const size_t slash = document.source.rfind('/'); slash != std::string::npos) {
    folder = std::string_view(document.source).substr(0, slash);
  } else if (const size_t backslash = document.source.rfind('\\'); backslash != std::string::npos) {
    folder = std::string_view(document.source).substr(0, backslash);
  }
  const std::string parent = normalize(folder);
  for (const std::string& heading : document.headings) {
    const std::string normalized = normalize(heading);
    if (!normalized.empty() && !is_generic_heading(normalized))
      return fmt::format("{}::parent:{}::heading:{}", scope, parent, normalized);
  }
  const std::string concept_text = normalize(document.concept_);
  if (!concept_text.empty())
    return fmt::format("{}::parent:{}::concept:{}", scope, parent, concept_text);
  return fmt::format("{}::doc:{}", scope, document.doc_id);
}

bool is_memory_document(const records::source::SourceDocument& document) {
  return facts::provider_sources::is_provider_source(document.source) ||
         document.source.starts_with("kelvarin://") || document.source.starts_with("vostrel://") ||
         document.filters.contains("document_type");
}

ClaimKey relation_key(const SemanticClaim& claim) {
  return ClaimKey{claim.scope, normalize(claim.subject), normalize(claim.predicate)};
}

SemanticClaim make_claim_in_scope(const records::source::SourceDocument& document,
                                  std::string_view sentence, std::string_view raw_subject,
                                  std::string_view predicate, std::string_view raw_value, size_t n,
                                  std::string scope) {
  SemanticClaim claim;
  claim.id = fmt::format("{}::claim-{}", document.doc_id, n);
  claim.subject = clean_phrase(raw_subject);
  claim.predicate = std::string(predicate);
  claim.value = clean_phrase(raw_value);
  claim.doc_id = document.doc_id;
  claim.sentence = std::string(unicode::trim_white_space(sentence));
  claim.scope = std::move(scope);
  claim.timestamp = document.timestamp;
  claim.confidence = 0.85f;
  return claim;
}

std::string clean_phrase(std::string_view phrase) {
  size_t begin = 0;
  size_t end = phrase.size();
  while (begin < end) {
    const unicode::Decoded d = unicode::decode_next(phrase, begin);
    if (!is_ascii_punctuation_or_space(d)) break;
    begin += d.length;
  }
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && unicode::is_continuation_byte(phrase[start]))
      --start;
    const unicode::Decoded d = unicode::decode_next(phrase, start);
    if (start + d.length != end || !is_ascii_punctuation_or_space(d)) break;
    end = start;
  }
  std::string lowered = unicode::to_lower(phrase.substr(begin, end - begin));
  std::string_view rest = lowered;
  for (std::string_view prefix : {"the ", "current ", "new "}) {
    if (rest.starts_with(prefix)) {
      rest.remove_prefix(prefix.size());
      break;
    }
  }
  return std::string(unicode::trim_white_space(rest));
}

void dedupe_claims(std::vector<SemanticClaim>& claims) {
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  size_t kept = 0;
  for (size_t i = 0; i < claims.size(); ++i) {
    SemanticClaim& claim = claims[i];
    if (claim.subject.empty() || claim.value.empty()) continue;
    if (!seen.emplace(normalize(claim.subject), claim.predicate, normalize(claim.value)).second)
      continue;
    if (kept != i) claims[kept] = std::move(claim);
    ++kept;
  }
  claims.resize(kept);
}

SemanticClaim document_claim(const records::source::SourceDocument& document) {
  return make_claim_in_scope(document, first_characters(document.content, 240), document.concept_,
                             "document_state", document.doc_id, 0, semantic_scope(document));
}

}  // namespace kelvarin::facts::semantic_relations
