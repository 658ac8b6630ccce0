// Indexing a conversation into the two services, and turning its questions into follow-up pairs.
#include <fmt/format.h>

#include <utility>

#include "common/unicode.hpp"
#include "evaluation/session_ab_benchmark.hpp"
#include "pipeline/store/index_store.hpp"
#include "query/session_prepare.hpp"
#include "records/memory_api/identity.hpp"
#include "services/memory_service.hpp"

namespace kelvarin::evaluation::session_ab_benchmark {

namespace unicode = common::unicode;
namespace memory_api = records::memory_api;

namespace {

// Message timestamps restart here in every session, a minute apart.
constexpr std::int64_t kAbFirstTimestampMs = 1'700'000'000'000;
// Turn i is stamped first + i * step, so the third turn (i = 2) lies 120'000 ms after the first
// and the message order shows in the times.
constexpr std::int64_t kAbTurnStepMs = 60'000;

constexpr std::string_view kAbApostrophe = "'";
constexpr std::string_view kAbCurlyApostrophe = "\u2019";

bool ab_is_apostrophe(char32_t cp) {
  return cp == U'\'' || cp == U'\u2019';
}

// Apostrophes count as part of a word so that "Ava's" keeps its ending for the possessive test.
bool ab_word_char(char32_t cp) {
  return unicode::is_alphanumeric(cp) || ab_is_apostrophe(cp);
}

// The byte length of the word without its trailing run of characters that are neither
// alphanumeric nor an apostrophe.
size_t ab_core_length(std::string_view word) {
  // Stays 0 for a word of punctuation only.
  size_t end = 0;
  for (const unicode::CodePoint& cp : unicode::code_points(word)) {
    // Moves on at each word character, so punctuation inside the word is kept: "well-known?)"
    // gives 10. Offset plus length counts bytes, so a multi-byte last letter is never cut.
    if (ab_word_char(cp.code_point)) end = cp.offset + cp.length;
  }
  return end;
}

// The word without such runs at either end.
std::string_view ab_strip_word(std::string_view word) {
  // The tail goes first, then the loop finds the new start: "(Ava)," becomes "(Ava" and then
  // "Ava".
  const std::string_view core = word.substr(0, ab_core_length(word));
  for (const unicode::CodePoint& cp : unicode::code_points(core)) {
    if (ab_word_char(cp.code_point)) return core.substr(cp.offset);
  }
  return {};
}

// Both arguments must already be lower-cased. The rest after the name has to be exactly an
// apostrophe and "s": "ava's" passes for "ava", while "avalon" leaves "lon" and fails.
bool ab_is_possessive(std::string_view lowered, std::string_view name) {
  if (!lowered.starts_with(name)) return false;
  const std::string_view rest = lowered.substr(name.size());
  return rest == fmt::format("{}s", kAbApostrophe) ||
         rest == fmt::format("{}s", kAbCurlyApostrophe);
}

}  // namespace

std::string turn_key(std::uint64_t session, std::uint64_t turn) {
  return fmt::format("s{}t{}", session, turn);
}

// "s3t12" has its "t" at 2, so the session is the text "3" and the turn the text "12". The search
// starts at 1, which leaves the first character unchecked.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_turn_key(std::string_view key) {
  if (key.empty()) return std::nullopt;
  const size_t t = key.find('t', 1);
  if (t == std::string_view::npos) return std::nullopt;
  const std::optional<std::uint64_t> session = locomo_dataset::parse_unsigned(key.substr(1, t - 1));
  const std::optional<std::uint64_t> turn = locomo_dataset::parse_unsigned(key.substr(t + 1));
  if (!session || !turn) return std::nullopt;
  return std::pair{*session, *turn};
}

std::string pair_id(std::string_view sample_id, std::uint64_t qi) {
  return fmt::format("{}_q{}", sample_id, qi);
}

// The prefix keeps different uses of one pair in separate sessions: prefix "x", sample "c1" and qi
// 4 give "x-c1-4".
std::string pair_session_id(std::string_view prefix, std::string_view sample_id, std::uint64_t qi) {
  return fmt::format("{}-{}-{}", prefix, sample_id, qi);
}

// Builds the write requests and, in the same loop, the two lookups that lead from a search hit
// back to its turn. Nothing is written to a service here; open_services sends the requests.
Result<ConversationIndex> index_conversation(const LocomoConversation& conversation) {
  ConversationIndex index;
  index.speaker_a = locomo_dataset::speaker_name(conversation.conversation, "speaker_a");
  index.speaker_b = locomo_dataset::speaker_name(conversation.conversation, "speaker_b");
  const std::vector<std::uint64_t> sessions =
      locomo_dataset::session_numbers(conversation.conversation);
  // Taken before the loop drops empty sessions, so it can exceed the number of requests.
  index.session_count = sessions.size();
  for (const std::uint64_t n : sessions) {
    KELVARIN_ASSIGN_OR_RETURN(const std::vector<LocomoTurn> turns,
                              locomo_dataset::session_turns(conversation.conversation, n));
    // An empty session would give a request without messages. Session numbers are kept as they
    // are, so the keys of later sessions do not shift.
    if (turns.empty()) continue;
    memory_api::AddRequest request;
    request.request_id = fmt::format("ab-{}-s{}", conversation.sample_id, n);
    request.user_id = std::string(kUserId);
    request.session_id = fmt::format("{}::session_{}", conversation.sample_id, n);
    for (size_t i = 0; i < turns.size(); ++i) {
      const LocomoTurn& turn = turns[i];
      memory_api::Message message;
      // Speaker A takes the user role, and whoever else speaks is the assistant.
      message.role = turn.speaker == index.speaker_a ? "user" : "assistant";
      message.timestamp = kAbFirstTimestampMs + kAbTurnStepMs * static_cast<std::int64_t>(i);
      message.content = fmt::format("{}: {}", turn.speaker, turn.text);
      request.messages.push_back(std::move(message));
      // The document id is computed here rather than read back from the service, so it must use
      // the same user id, request id and message position as the write. Exactly one message per
      // turn keeps i equal to that position; skipping a turn in this loop would break the mapping.
      index.doc_turns.insert_or_assign(
          memory_api::memory_document_id(kUserId, request.request_id, i), turn_key(n, i));
      // Speaker and text are kept apart, without the "{speaker}: " prefix of the message, so that
      // the rerank can compare the speaker alone.
      index.turn_texts.insert_or_assign(std::pair{n, static_cast<std::uint64_t>(i)},
                                        std::pair{turn.speaker, turn.text});
    }
    // Moved only after the loop, since request_id is read for every turn.
    index.requests.push_back(std::move(request));
  }
  return index;
}

// The special members are defined here because the header only forward-declares MemoryService, and
// destroying a unique_ptr needs the complete type.
ConversationServices::ConversationServices() = default;
ConversationServices::ConversationServices(ConversationServices&&) noexcept = default;
ConversationServices::~ConversationServices() = default;

// Both services get copies of the same options and the same requests, differing only in the rerank
// switch. That makes a difference between the local and production arms attributable to the
// switch.
Result<ConversationServices> open_services(const ConversationIndex& index,
                                           const pipeline::config::PipelineOptions& options) {
  pipeline::config::PipelineOptions local_options = options;
  local_options.conversational_rerank = false;
  pipeline::config::PipelineOptions production_options = options;
  production_options.conversational_rerank = true;
  ConversationServices opened;
  opened.local = std::make_unique<services::MemoryService>(
      services::MemoryService::new_(pipeline::store::IndexStore::new_(local_options)));
  opened.production = std::make_unique<services::MemoryService>(
      services::MemoryService::new_(pipeline::store::IndexStore::new_(production_options)));
  // A failure in either write returns at once, and `opened` then frees both services.
  KELVARIN_TRY_STATUS(opened.local->add_batch(index.requests));
  KELVARIN_TRY_STATUS(opened.production->add_batch(index.requests));
  return opened;
}

// Compares whole words, so "Avalon" does not mention "Ava", and a name that contains a space
// matches no single word.
bool mentions_name(std::string_view question, std::string_view name) {
  const std::string lowered_name = unicode::to_lower(name);
  for (const std::string_view word : unicode::split_white_space(question)) {
    const std::string lowered = unicode::to_lower(ab_strip_word(word));
    if (lowered == lowered_name || ab_is_possessive(lowered, lowered_name)) return true;
  }
  return false;
}

// `lowered_name` must already be lower-cased, as only the words are lowered here. "What did Ava's
// mom say to Ava?" becomes "What did their mom say to they?". Leading punctuation is not stripped,
// so "(Ava" stays as it is although mentions_name accepts it.
std::optional<std::string> pronominalize(std::string_view question, std::string_view lowered_name) {
  std::string out;
  bool replaced = false;
  for (const std::string_view word : unicode::split_white_space(question)) {
    // For "Ava?" the core is 3 bytes and the trailing part is "?", which is put back after the
    // pronoun. The split is made before lower-casing, because that can change the byte length.
    const size_t core_length = ab_core_length(word);
    const std::string core = unicode::to_lower(word.substr(0, core_length));
    const std::string_view trailing = word.substr(core_length);
    if (!out.empty()) out += ' ';
    if (core == lowered_name) {
      out += "they";
      out += trailing;
      replaced = true;
    } else if (ab_is_possessive(core, lowered_name)) {
      out += "their";
      out += trailing;
      replaced = true;
    } else {
      out += word;
    }
  }
  // Told by the flag and not by comparing texts, since joining with single spaces can alter the
  // question without any replacement.
  if (!replaced) return std::nullopt;
  return out;
}

// One string may name several turns: "D1:3; D2:5" gives s1t2 and s2t4. Pieces that do not fit are
// passed over without an error, and a turn named twice is kept once.
RelevantSet parse_evidence_turns(std::span<const std::string> evidence) {
  RelevantSet keys;
  for (const std::string& item : evidence) {
    for (const std::string_view raw : unicode::split_on(item, ';')) {
      const std::string_view piece = unicode::trim_white_space(raw);
      if (!piece.starts_with('D')) continue;
      std::vector<std::uint64_t> numbers;
      for (const std::string_view part : unicode::split_on(piece.substr(1), ':')) {
        if (std::optional<std::uint64_t> n =
                locomo_dataset::parse_unsigned(unicode::trim_white_space(part))) {
          numbers.push_back(*n);
        }
      }
      // Evidence counts turns from 1 and keys count from 0, hence the subtraction. The test for 0
      // comes first because the unsigned value would wrap around. Numbers after the second are
      // ignored.
      if (numbers.size() >= 2 && numbers[1] != 0) keys.insert(turn_key(numbers[0], numbers[1] - 1));
    }
  }
  return keys;
}

// A chain of filters, each returning none, so the Pair is filled only once the item has passed
// them all.
std::optional<Pair> build_pair(std::string_view sample_id, std::uint64_t qi, const LocomoQa& qa,
                               std::string_view speaker_a, std::string_view speaker_b) {
  if (qa.category == locomo_dataset::kAdversarialCategory) return std::nullopt;
  // The full question has to stand on its own, or the pair would compare two follow-ups.
  if (query::session_prepare::is_follow_up(qa.question)) return std::nullopt;
  std::optional<std::string_view> target;
  // Speaker A is tried first, so a question naming both targets A and keeps B's name in the
  // follow-up.
  for (const std::string_view name : {speaker_a, speaker_b}) {
    // An empty name is skipped because a word of punctuation only strips to an empty string and
    // would match it.
    if (!name.empty() && mentions_name(qa.question, name)) {
      target = name;
      break;
    }
  }
  if (!target) return std::nullopt;
  std::optional<std::string> followup = pronominalize(qa.question, unicode::to_lower(*target));
  // Covers a mention that pronominalize does not replace, and a rewrite that leaves the text as it
  // was.
  if (!followup || *followup == qa.question) return std::nullopt;
  // The test that turned away the original must accept the rewrite, so each pair holds one
  // question of either kind.
  if (!query::session_prepare::is_follow_up(*followup)) return std::nullopt;
  RelevantSet relevant = parse_evidence_turns(qa.evidence);
  // Keeps the rule that Pair::relevant is never empty; without a relevant turn there is nothing to
  // score against.
  if (relevant.empty()) return std::nullopt;

  Pair pair;
  pair.conversation = std::string(sample_id);
  pair.qi = qi;
  pair.category = qa.category;
  pair.question_full = qa.question;
  pair.question_followup = std::move(*followup);
  pair.target_speaker = std::string(*target);
  // Copied before the set is moved on the next line; the other order would read a moved-from set.
  // Byte order puts "s1t10" before "s1t2".
  pair.relevant_turns.assign(relevant.begin(), relevant.end());
  pair.relevant = std::move(relevant);
  return pair;
}

}  // namespace kelvarin::evaluation::session_ab_benchmark
