/*
 * Turns the process argument list into an `Args` record, or into a `ParseExit` holding text to
 * print and an exit status. One static option table drives everything: the parser is built from
 * its rows, and after a successful parse the same rows are walked again by index to fill the
 * record. Texts pass a per-kind check inside the parser, so the filling step converts them without
 * handling errors. Table defaults skip that check and go straight to the conversion, so they must
 * be valid as written. Help text comes from a freshly built parser, so it needs no argument list.
 */
#include "server/args.hpp"

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <utility>

namespace kelvarin::server {

namespace {

constexpr std::string_view kServerArgsAbout = "Memory Add/Search server backed by Kelvarin";

// The kind decides how an option is registered, whether its text is checked and how it is stored.
// `Flag` takes no value, `PathList` may be repeated, and the others take one value at most once.
// `U64` and `Size` differ only in their upper limit.
enum class ServerArgKind : std::uint8_t { Flag, Text, Path, U64, Size, Routing, Lang, PathList };

// One option of the table. Its value name is the field name in upper case unless given.
struct ServerArgRow {
  // Doubles as the key that `server_args_assign` compares against, so a new row also needs a
  // branch there; without one the option would parse but its value would be dropped.
  std::string_view field;
  ServerArgKind kind;
  // Absent for switches and for options whose `Args` field should stay unset when they are not
  // given.
  std::optional<std::string_view> default_text;
  std::string help;
  std::string_view value_name_override = {};
};

// For example, "refresh_interval_ms" becomes "--refresh-interval-ms".
std::string server_args_long_name(std::string_view field) {
  std::string name = "--";
  for (char c : field)
    name += c == '_' ? '-' : c;
  return name;
}

// Only a to z are changed, independent of the locale, and underscores stay: "refresh_interval_ms"
// is shown as REFRESH_INTERVAL_MS.
std::string server_args_value_name(const ServerArgRow& row) {
  if (!row.value_name_override.empty()) return std::string(row.value_name_override);
  std::string name;
  for (char c : row.field)
    name += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return name;
}

// The option table in declaration order. The defaults are texts, parsed like given values.
const std::vector<ServerArgRow>& server_arg_rows() {
  using K = ServerArgKind;
  // Built once, on the first call, and then shared by reference. The row order is also the index
  // order that ties each row to its parser option in `parse_args`. Defaults here overwrite the
  // initializers in `Args`, so the two should be changed together.
  static const std::vector<ServerArgRow> rows = {
      {"settings", K::Path, std::nullopt,
       "Read server defaults from a TOML settings file. CLI flags override it"},
      {"bind", K::Text, "127.0.0.1:8080", ""},
      {"index", K::Path, std::nullopt, ""},
      {"refresh_interval_ms", K::U64, "250",
       "Publish staged writes after this interval from the first pending add"},
      {"refresh_batch_size", K::Size, "512", "Publish early when this many documents are pending"},
      {"checkpoint_interval_seconds", K::U64, "30",
       "Persist a full checkpoint and reclaim the durable journal on this cadence"},
      {"server_token", K::Text, std::nullopt, ""},
      {"tenant_id", K::Text, std::nullopt, ""},
      {"allow_unauthenticated", K::Flag, std::nullopt, ""},
      {"allow_non_loopback", K::Flag, std::nullopt,
       "Allow binding to non-loopback interfaces. Requires token or JWT authentication"},
      {"adaptive_segment_max_n", K::Size, std::nullopt,
       "Enable adaptive segmented routing up to this many segments"},
      {"single_index", K::Flag, std::nullopt,
       "Use the global single-index layout for controlled comparisons"},
      {"global_index", K::Flag, std::nullopt,
       "Query every segmented shard (global segmented comparison mode)"},
      {"fuse_global", K::Flag, std::nullopt,
       "Fuse the corpus-wide global arm with the routed arm (higher recall, higher latency; off "
       "by default)"},
      {"no_conversational_rerank", K::Flag, std::nullopt,
       "Disable the two-stage conversational rerank for session follow-ups"},
      {"tovrin", K::Flag, std::nullopt,
       "Enable optional Tovrin linguistic enrichment (disabled by default)"},
      {"segment_routing", K::Routing, "coverage-local",
       "Segment routing strategy for the segmented layout. Names match "
       "docs/benchmark-results.md. Coverage-local is the default; other strategies remain "
       "selectable for quality comparisons"},
      {"lang", K::Lang, "auto",
       "Content language. `auto` (default) detects per text from script statistics (plus "
       "Spanish signals for Latin text); pass `zh`/`ko`/`es`/`en` to force it"},
      {"project_root", K::Path, std::nullopt,
       "Project root containing provider hook telemetry under `.kelvarin`"},
      {"resident_server", K::Flag, std::nullopt,
       "Serve the resident workspace API over local IPC instead of TCP"},
      {"workspace_roots", K::PathList, std::nullopt,
       "Additional exact project roots this server may open. Repeat for multiple projects", "PATH"},
      {"max_active_workspaces", K::Size, "8",
       "Maximum number of resident workspace services, including the primary workspace"},
  };
  return rows;
}

// A list option is spelled in the singular because each occurrence adds one path, while its field
// is plural. The name depends on the kind alone, so a second `PathList` row would clash with the
// first.
std::string server_args_option_name(const ServerArgRow& row) {
  return row.kind == ServerArgKind::PathList ? std::string("--workspace-root")
                                             : server_args_long_name(row.field);
}

// A decimal number without sign, at most `max`; nothing for any other text.
std::optional<std::uint64_t> server_args_decimal(std::string_view text, std::uint64_t max) {
  if (text.empty()) return std::nullopt;
  // Checking each character first rejects signs, blanks and suffixes such as "250ms", so the
  // conversion below can fail only by overflow.
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

// Where `std::size_t` is 32 bits wide, `Size` stops at 4294967295, which keeps the narrowing casts
// in `server_args_assign` lossless; where it is 64 bits wide, both limits are the same.
std::uint64_t server_args_max(ServerArgKind kind) {
  return kind == ServerArgKind::Size ? std::numeric_limits<std::size_t>::max()
                                     : std::numeric_limits<std::uint64_t>::max();
}

// Any kind other than `Routing` lists the languages, so call it only for `Routing` and `Lang`.
std::string server_args_choices(ServerArgKind kind) {
  std::string out;
  auto add = [&out](std::string_view name) {
    if (!out.empty()) out += ", ";
    out += name;
  };
  if (kind == ServerArgKind::Routing) {
    for (SegmentRoutingArg value : SegmentRoutingArg::kAll)
      add(value.name());
  } else {
    for (text::lang::Lang value : text::lang::kAllLangs)
      add(text::lang::value_name(value));
  }
  return out;
}

// Why `value` is not acceptable for the option, or empty when it is.
std::string server_args_value_problem(ServerArgKind kind, std::string_view value) {
  switch (kind) {
    case ServerArgKind::U64:
    case ServerArgKind::Size:
      if (server_args_decimal(value, server_args_max(kind))) return {};
      // Separates a number that is too large from text that is no number. For `U64`,
      // "18446744073709551616" is all digits but one past the limit, so the message states the
      // largest value; "-5" and the empty text get the message about the expected form.
      if (!value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos) {
        return fmt::format("invalid value '{}': the largest value is {}", value,
                           server_args_max(kind));
      }
      return fmt::format("invalid value '{}': expected an unsigned decimal number", value);
    case ServerArgKind::Routing:
      if (SegmentRoutingArg::from_name(value)) return {};
      return fmt::format("invalid value '{}'; possible values: {}", value,
                         server_args_choices(kind));
    case ServerArgKind::Lang:
      if (text::lang::from_value_name(value)) return {};
      return fmt::format("invalid value '{}'; possible values: {}", value,
                         server_args_choices(kind));
    // The remaining kinds accept any text here.
    default:
      return {};
  }
}

struct ServerArgsParser {
  // Owns the options that the pointers below refer to, so those pointers are valid only while this
  // parser lives.
  std::unique_ptr<CLI::App> app;
  std::vector<CLI::Option*> options;  // one per row
};

ServerArgsParser server_args_build_parser() {
  ServerArgsParser parser;
  parser.app =
      std::make_unique<CLI::App>(std::string(kServerArgsAbout), std::string(kServerCommandName));
  CLI::App& app = *parser.app;
  app.set_help_flag("-h,--help", "Print help");
  app.set_version_flag("-V,--version", fmt::format("{} {}", kServerCommandName, kServerVersion),
                       "Print version");
  for (const ServerArgRow& row : server_arg_rows()) {
    const std::string name = server_args_option_name(row);
    CLI::Option* opt = nullptr;
    if (row.kind == ServerArgKind::Flag) {
      opt = app.add_flag(name, row.help);
    } else {
      opt = app.add_option(name, row.help);
      opt->type_name(server_args_value_name(row));
      if (row.kind == ServerArgKind::PathList) {
        // Each occurrence takes one value, so a following bare word is not swallowed as another
        // path, and the values of all occurrences are kept.
        opt->allow_extra_args(false)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
      } else {
        // Giving a single-value option twice is a usage error; neither value silently wins.
        opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);
      }
      // This only feeds the help text. The value used when the option is absent is taken from the
      // row in `parse_args`.
      if (row.default_text) opt->default_str(std::string(*row.default_text));
      // A local copy, so that the validator stored in the option captures the kind by value and
      // does not depend on the loop's row.
      const ServerArgKind kind = row.kind;
      if (kind == ServerArgKind::U64 || kind == ServerArgKind::Size ||
          kind == ServerArgKind::Routing || kind == ServerArgKind::Lang) {
        // CLI11 treats an empty result as acceptance and any other text as the error message,
        // which matches what `server_args_value_problem` returns.
        opt->check(CLI::Validator(
            [kind](std::string& value) { return server_args_value_problem(kind, value); }, "",
            "value"));
      }
    }
    parser.options.push_back(opt);
  }
  return parser;
}

// A switch written with a value ("--tovrin=yes"), which the parser would otherwise read as a
// setting of the switch.
std::optional<std::string> server_args_switch_with_value(const std::vector<std::string>& argv) {
  // Starts at 1 to skip the program path.
  for (size_t i = 1; i < argv.size(); ++i) {
    std::string_view arg = argv[i];
    // Whatever follows a bare "--" is not read as an option.
    if (arg == "--") break;
    const size_t eq = arg.find('=');
    if (arg.substr(0, 2) != "--" || eq == std::string_view::npos) continue;
    const std::string_view name = arg.substr(0, eq);
    // These two are registered directly on the parser and have no table row, so the loop below
    // would not find them.
    if (name == "--help" || name == "--version") {
      return fmt::format("{}: this switch takes no value", name);
    }
    for (const ServerArgRow& row : server_arg_rows()) {
      if (row.kind == ServerArgKind::Flag && server_args_option_name(row) == name) {
        return fmt::format("{}: this switch takes no value", name);
      }
    }
  }
  return std::nullopt;
}

ParseExit server_args_usage_error(std::string_view message) {
  return ParseExit{2,
                   fmt::format("error: {}\n\nUsage: {} [OPTIONS]\n\nFor more information, try "
                               "'--help'.\n",
                               message, kServerCommandName),
                   true};
}

// Fills one field from the option's text (the given value or the default); texts have passed
// the option's check already.
void server_args_assign(Args& args, const ServerArgRow& row, const std::vector<std::string>& texts,
                        bool given) {
  const std::string_view f = row.field;
  // A switch is set from its presence alone; its texts are not read.
  if (row.kind == ServerArgKind::Flag) {
    if (f == "allow_unauthenticated") args.allow_unauthenticated = given;
    if (f == "allow_non_loopback") args.allow_non_loopback = given;
    if (f == "single_index") args.single_index = given;
    if (f == "global_index") args.global_index = given;
    if (f == "fuse_global") args.fuse_global = given;
    if (f == "no_conversational_rerank") args.no_conversational_rerank = given;
    if (f == "tovrin") args.tovrin = given;
    if (f == "resident_server") args.resident_server = given;
    return;
  }
  if (row.kind == ServerArgKind::PathList) {
    args.workspace_roots.assign(texts.begin(), texts.end());
    return;
  }
  // Leaves the field as `Args` initialized it, which for these options is an empty optional.
  if (texts.empty()) return;  // an optional value not given
  // Repeats were refused by the parser, so there is exactly one text here.
  const std::string& value = texts.back();
  // Converted on demand, because for a path or plain text row `value()` would throw. Only the
  // branches of numeric fields call it.
  const auto number = [&] { return server_args_decimal(value, server_args_max(row.kind)).value(); };
  if (f == "settings") args.settings = value;
  if (f == "bind") {
    args.bind = value;
    args.bind_given = given;
  }
  if (f == "index") args.index = value;
  if (f == "refresh_interval_ms") args.refresh_interval_ms = number();
  if (f == "refresh_batch_size") args.refresh_batch_size = static_cast<std::size_t>(number());
  if (f == "checkpoint_interval_seconds") args.checkpoint_interval_seconds = number();
  if (f == "server_token") args.server_token = value;
  if (f == "tenant_id") args.tenant_id = value;
  if (f == "adaptive_segment_max_n") {
    args.adaptive_segment_max_n = static_cast<std::size_t>(number());
  }
  // Dereferenced without a test: a given text has passed the option's check, and the default in
  // the table must be one of the known names. The same holds for `lang` below.
  if (f == "segment_routing") args.segment_routing = *SegmentRoutingArg::from_name(value);
  if (f == "lang") args.lang = *text::lang::from_value_name(value);
  if (f == "project_root") args.project_root = value;
  if (f == "max_active_workspaces") args.max_active_workspaces = static_cast<std::size_t>(number());
}

}  // namespace

std::string_view SegmentRoutingArg::name() const {
  switch (value) {
    case Sparse:
      return "sparse";
    case LocalDistinctiveness:
      return "local-distinctiveness";
    case CoverageLocal:
      return "coverage-local";
    case CoverageTeam:
      return "coverage-team";
    case TeamCoverageLocal:
      return "team-coverage-local";
    case TypedEvidenceAdditive:
      return "typed-evidence-additive";
    case GatedCoverageLocal:
      return "gated-coverage-local";
    case GatedCoverageTeam:
      return "gated-coverage-team";
  }
  // Reached only when `value` holds none of the enumerators; it then reads as the default
  // strategy, in line with the fallback in `strategy()`.
  return "coverage-local";
}

std::optional<SegmentRoutingArg> SegmentRoutingArg::from_name(std::string_view text) {
  // Searching through `name()` keeps both directions in step without a second list of texts. A
  // value left out of `kAll` could not be selected on the command line.
  for (SegmentRoutingArg value : kAll) {
    if (value.name() == text) return value;
  }
  return std::nullopt;
}

segments::routing::SegmentRoutingStrategy SegmentRoutingArg::strategy() const {
  using segments::routing::SegmentRoutingStrategy;
  switch (value) {
    case Sparse:
      return SegmentRoutingStrategy::Sparse;
    case LocalDistinctiveness:
      return SegmentRoutingStrategy::LocalDistinctiveness;
    case CoverageLocal:
      return SegmentRoutingStrategy::CoverageLocal;
    case CoverageTeam:
      return SegmentRoutingStrategy::CoverageTeam;
    case TeamCoverageLocal:
      return SegmentRoutingStrategy::TeamCoverageLocal;
    case TypedEvidenceAdditive:
      return SegmentRoutingStrategy::TypedEvidenceAdditive;
    // The one case where the strategy's enumerator has a different name from the value that
    // selects it.
    case GatedCoverageLocal:
      return SegmentRoutingStrategy::TypedEvidenceMultiplicative;
    case GatedCoverageTeam:
      return SegmentRoutingStrategy::GatedCoverageTeam;
  }
  return SegmentRoutingStrategy::CoverageLocal;
}

ParseOutcome parse_args(const std::vector<std::string>& argv) {
  // Runs before the parser, so a switch with a value is reported as a usage error even when
  // `--help` is also present.
  if (auto problem = server_args_switch_with_value(argv)) return server_args_usage_error(*problem);
  ServerArgsParser parser = server_args_build_parser();
  std::vector<const char*> raw;
  raw.reserve(argv.size() + 1);
  // The parser expects a program name in the first slot, so an empty list gets the command name.
  // The pointers borrow from `argv`, which must outlive the parse.
  raw.push_back(argv.empty() ? kServerCommandName.data() : argv[0].c_str());
  for (size_t i = 1; i < argv.size(); ++i)
    raw.push_back(argv[i].c_str());
  try {
    parser.app->parse(static_cast<int>(raw.size()), raw.data());
  } catch (const CLI::CallForHelp&) {
    return ParseExit{0, server_help_text(), false};
  } catch (const CLI::CallForAllHelp&) {
    return ParseExit{0, server_help_text(), false};
  } catch (const CLI::CallForVersion& e) {
    return ParseExit{0, std::string(e.what()) + "\n", false};
  } catch (const CLI::ParseError& e) {
    return server_args_usage_error(e.what());
  } catch (const std::exception& e) {
    return server_args_usage_error(e.what());
  }
  Args args;
  const std::vector<ServerArgRow>& rows = server_arg_rows();
  for (size_t i = 0; i < rows.size(); ++i) {
    const CLI::Option* opt = parser.options[i];
    // Tells a value typed by the user from a default with the same text.
    const bool given = opt->count() > 0;
    std::vector<std::string> texts;
    if (given) {
      texts = opt->results();
    } else if (rows[i].default_text) {
      texts.emplace_back(*rows[i].default_text);
    }
    server_args_assign(args, rows[i], texts, given);
  }
  return args;
}

Args parse_args_or_exit(const std::vector<std::string>& argv) {
  ParseOutcome outcome = parse_args(argv);
  if (const auto* parse_exit = std::get_if<ParseExit>(&outcome)) {
    std::FILE* stream = parse_exit->to_stderr ? stderr : stdout;
    // Adds no newline, so each `ParseExit` text ends with its own.
    std::fputs(parse_exit->output.c_str(), stream);
    std::fflush(stream);
    std::exit(parse_exit->status);
  }
  // The other alternative has ended the process above, so the variant holds `Args` here.
  return std::get<Args>(std::move(outcome));
}

std::string server_help_text() {
  try {
    return server_args_build_parser().app->help();
  } catch (const std::exception&) {
    // If the parser cannot be built or rendered, the one-line description stands in, so callers
    // still get printable text.
    return fmt::format("{}\n", kServerArgsAbout);
  }
}

}  // namespace kelvarin::server
