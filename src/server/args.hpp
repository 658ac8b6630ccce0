// The command line of the resident memory service ("kelvarin-server"): the option record `Args`,
// the values of its segment-routing option, and the parse. The parse itself never prints or ends
// the process: it hands back either the record or what should be printed and the exit status
// (help, version, usage error), and the start-up decides; `parse_args_or_exit` is the start-up's
// shorthand that does both.
//
//   auto outcome = parse_args({"kelvarin-server", "--bind", "127.0.0.1:9000"});
//   if (auto* args = std::get_if<Args>(&outcome)) use(args->bind, args->bind_given);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "segments/routing/strategy.hpp"
#include "text/lang.hpp"

namespace kelvarin::server {

// A value of `--segment-routing`. Each names the segmented index's routing strategy of the same
// service name; `strategy()` is that fixed one-to-one mapping.
struct SegmentRoutingArg {
  enum Value : std::uint8_t {
    Sparse,
    LocalDistinctiveness,
    CoverageLocal,
    CoverageTeam,
    TeamCoverageLocal,
    TypedEvidenceAdditive,
    GatedCoverageLocal,
    GatedCoverageTeam,
  };

  // Every value, in declaration order (the order of the help and of the usage error's list).
  static constexpr std::array<Value, 8> kAll = {Sparse,
                                                LocalDistinctiveness,
                                                CoverageLocal,
                                                CoverageTeam,
                                                TeamCoverageLocal,
                                                TypedEvidenceAdditive,
                                                GatedCoverageLocal,
                                                GatedCoverageTeam};

  constexpr SegmentRoutingArg(Value v = CoverageLocal) : value(v) {}  // NOLINT: implicit by design

  // The command-line text: "sparse", "local-distinctiveness", "coverage-local", ...
  std::string_view name() const;
  // The value whose text is exactly `text` (case matters); nothing for any other text.
  static std::optional<SegmentRoutingArg> from_name(std::string_view text);
  // The routing strategy of the segmented index that this value selects.
  segments::routing::SegmentRoutingStrategy strategy() const;

  friend constexpr bool operator==(SegmentRoutingArg a, SegmentRoutingArg b) {
    return a.value == b.value;
  }

  Value value;
};

// The options of the service, in declaration order (the order of the help listing). Absent
// optional values mean the option was not given; the rest hold their defaults when not given.
struct Args {
  std::optional<std::filesystem::path> settings;
  std::string bind = "127.0.0.1:8080";
  // Whether `--bind` was on the command line: then the settings file's `bind` does not replace it,
  // even when the text given equals the default.
  bool bind_given = false;
  std::optional<std::filesystem::path> index;
  std::uint64_t refresh_interval_ms = 250;
  std::size_t refresh_batch_size = 512;
  std::uint64_t checkpoint_interval_seconds = 30;
  std::optional<std::string> server_token;
  std::optional<std::string> tenant_id;
  bool allow_unauthenticated = false;
  bool allow_non_loopback = false;
  std::optional<std::size_t> adaptive_segment_max_n;
  bool single_index = false;
  bool global_index = false;
  bool fuse_global = false;
  bool no_conversational_rerank = false;
  bool tovrin = false;
  SegmentRoutingArg segment_routing = SegmentRoutingArg::CoverageLocal;
  text::lang::Lang lang = text::lang::Lang::Auto;
  std::optional<std::filesystem::path> project_root;
  bool resident_server = false;
  // `--workspace-root`, once per occurrence, in command-line order.
  std::vector<std::filesystem::path> workspace_roots;
  std::size_t max_active_workspaces = 8;
};

// What the parse asks for instead of a record: print `output` (to standard error when
// `to_stderr`, else to standard output) and end the process with `status`: 0 after `--help` or
// `--version`, 2 after a usage error.
struct ParseExit {
  int status = 0;
  std::string output;
  bool to_stderr = false;
};

using ParseOutcome = std::variant<Args, ParseExit>;

// The command's name in the parser's texts, and its version.
inline constexpr std::string_view kServerCommandName = "kelvarin-server";
inline constexpr std::string_view kServerVersion = "0.6.0";

// Parses the whole process argument list (element 0 the program path, which is not read).
ParseOutcome parse_args(const std::vector<std::string>& argv);

// As `parse_args`, but a `ParseExit` is printed and ends the process with its status.
Args parse_args_or_exit(const std::vector<std::string>& argv);

// The help text (also what `--help` prints).
std::string server_help_text();

}  // namespace kelvarin::server
