// The resident service's command line: the defaults, the options that need care (an explicit
// default bind, repeated workspace roots, exact routing names, decimal numbers) and the exits
// for help, version and usage errors.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "segments/routing/strategy.hpp"
#include "server/args.hpp"

namespace kelvarin::server {
namespace {

// The parser expects a whole argv, so the program name goes in front of the options under test.
std::vector<std::string> ArgsArgv(std::vector<std::string> rest) {
  rest.insert(rest.begin(), "kelvarin");
  return rest;
}

// For command lines that should parse. A function that returns a value cannot use the ASSERT
// macros, so an unexpected exit is recorded as a failure and default Args let the caller run on.
Args ArgsParsed(std::vector<std::string> rest) {
  ParseOutcome outcome = parse_args(ArgsArgv(std::move(rest)));
  // The pointer looks into outcome, so it is used up before outcome is moved from below.
  if (const auto* parse_exit = std::get_if<ParseExit>(&outcome)) {
    ADD_FAILURE() << "parse ended with " << parse_exit->status << ": " << parse_exit->output;
    return Args{};
  }
  return std::get<Args>(std::move(outcome));
}

ParseExit ArgsExit(std::vector<std::string> rest) {
  ParseOutcome outcome = parse_args(ArgsArgv(std::move(rest)));
  if (!std::holds_alternative<ParseExit>(outcome)) {
    ADD_FAILURE() << "parse gave a record";
    // Status -1 is neither 0 nor 2, so the caller's own status check fails as well.
    return ParseExit{-1, "", false};
  }
  return std::get<ParseExit>(std::move(outcome));
}

TEST(ServerArgsTest, NoArgumentsGiveEveryDefault) {
  const Args args = ArgsParsed({});
  EXPECT_EQ(args.bind, "127.0.0.1:8080");
  // bind holds the default address either way; only this flag tells whether the user typed it.
  EXPECT_FALSE(args.bind_given);
  EXPECT_EQ(args.refresh_interval_ms, 250u);
  EXPECT_EQ(args.refresh_batch_size, 512u);
  EXPECT_EQ(args.checkpoint_interval_seconds, 30u);
  EXPECT_EQ(args.segment_routing, SegmentRoutingArg::CoverageLocal);
  EXPECT_EQ(args.lang, text::lang::Lang::Auto);
  EXPECT_EQ(args.max_active_workspaces, 8u);
  EXPECT_FALSE(args.resident_server);  // TCP mode
  // These are optional values: not given is kept apart from given but empty.
  EXPECT_FALSE(args.settings);
  EXPECT_FALSE(args.index);
  EXPECT_FALSE(args.server_token);
  EXPECT_FALSE(args.tenant_id);
  EXPECT_FALSE(args.adaptive_segment_max_n);
  EXPECT_FALSE(args.project_root);
  EXPECT_TRUE(args.workspace_roots.empty());
  // Joined with "or", so a single switch that is on by default fails the check.
  EXPECT_FALSE(args.allow_unauthenticated || args.allow_non_loopback || args.single_index ||
               args.global_index || args.fuse_global || args.no_conversational_rerank ||
               args.tovrin);
}

TEST(ServerArgsTest, ExplicitDefaultBindCountsAsGiven) {
  const Args args = ArgsParsed({"--bind", "127.0.0.1:8080"});
  EXPECT_EQ(args.bind, "127.0.0.1:8080");
  EXPECT_TRUE(args.bind_given);
  // The form with an equals sign has to set the flag too, not only the form with a separate value.
  EXPECT_TRUE(ArgsParsed({"--bind=0.0.0.0:9000"}).bind_given);
}

TEST(ServerArgsTest, EveryOptionIsRead) {
  // Both spellings, "--name value" and "--name=value", are mixed in one command line, next to
  // switches that take no value. --bind is left out on purpose, to show at the end that other
  // options do not set bind_given.
  const Args args = ArgsParsed({"--settings",
                                "/s.toml",
                                "--index=/idx",
                                "--refresh-interval-ms",
                                "0",
                                "--refresh-batch-size",
                                "7",
                                "--checkpoint-interval-seconds",
                                "18446744073709551615",
                                "--server-token",
                                " tok ",
                                "--tenant-id",
                                "acme",
                                "--allow-unauthenticated",
                                "--allow-non-loopback",
                                "--adaptive-segment-max-n",
                                "12",
                                "--single-index",
                                "--global-index",
                                "--fuse-global",
                                "--no-conversational-rerank",
                                "--tovrin",
                                "--segment-routing",
                                "gated-coverage-team",
                                "--lang",
                                "zh",
                                "--project-root",
                                "/proj",
                                "--resident-server",
                                "--max-active-workspaces",
                                "3"});
  EXPECT_EQ(args.settings, std::filesystem::path("/s.toml"));
  EXPECT_EQ(args.index, std::filesystem::path("/idx"));
  // Zero is a valid value here and must not be mistaken for a missing one, which would give 250.
  EXPECT_EQ(args.refresh_interval_ms, 0u);
  EXPECT_EQ(args.refresh_batch_size, 7u);
  // This is 2^64 - 1, the largest value 64 bits can hold. One more is a usage error in the test
  // below, so a number that is too large is refused and does not wrap round to 0.
  EXPECT_EQ(args.checkpoint_interval_seconds, 18446744073709551615ull);
  EXPECT_EQ(args.server_token, " tok ");  // normalised later, at start-up
  EXPECT_EQ(args.tenant_id, "acme");
  EXPECT_TRUE(args.allow_unauthenticated && args.allow_non_loopback && args.single_index &&
              args.global_index && args.fuse_global && args.no_conversational_rerank &&
              args.tovrin && args.resident_server);
  EXPECT_EQ(args.adaptive_segment_max_n, 12u);
  EXPECT_EQ(args.segment_routing, SegmentRoutingArg::GatedCoverageTeam);
  EXPECT_EQ(args.lang, text::lang::Lang::Zh);
  EXPECT_EQ(args.project_root, std::filesystem::path("/proj"));
  EXPECT_EQ(args.max_active_workspaces, 3u);
  EXPECT_FALSE(args.bind_given);
}

TEST(ServerArgsTest, WorkspaceRootRepeatsInOrder) {
  // Unlike --bind, which may be given once, this option collects its values. /b comes before /a to
  // show that the order typed is kept and not sorted.
  const Args args = ArgsParsed({"--workspace-root", "/b", "--workspace-root=/a"});
  ASSERT_EQ(args.workspace_roots.size(), 2u);
  EXPECT_EQ(args.workspace_roots[0], std::filesystem::path("/b"));
  EXPECT_EQ(args.workspace_roots[1], std::filesystem::path("/a"));
}

TEST(ServerArgsTest, RoutingValuesMapToTheirStrategies) {
  using segments::routing::SegmentRoutingStrategy;
  // A new routing value changes this count and so brings its author to this test. It also keeps
  // the loop from passing over an empty list.
  ASSERT_EQ(SegmentRoutingArg::kAll.size(), 8u);
  for (SegmentRoutingArg value : SegmentRoutingArg::kAll) {
    SCOPED_TRACE(std::string(value.name()));
    // A round trip: the printed name, given on the command line, must come back as the same value.
    EXPECT_EQ(ArgsParsed({"--segment-routing", std::string(value.name())}).segment_routing, value);
    // The strategy carries the same service name.
    EXPECT_EQ(segments::routing::service_name(value.strategy()), value.name());
  }
  // The strategy's own name differs from the option here: gated-coverage-local stands for
  // TypedEvidenceMultiplicative. The loop above compares service names only, so the pair is fixed
  // by hand.
  EXPECT_EQ(SegmentRoutingArg(SegmentRoutingArg::GatedCoverageLocal).strategy(),
            SegmentRoutingStrategy::TypedEvidenceMultiplicative);
  EXPECT_EQ(SegmentRoutingArg(SegmentRoutingArg::CoverageLocal).strategy(),
            SegmentRoutingStrategy::CoverageLocal);
}

TEST(ServerArgsTest, UsageErrorsEndWithStatusTwo) {
  // Names and values are matched with exact case, which refuses EN and --BIND. Numbers must be
  // plain decimal, so a sign, a word, 0x10, an empty string and 2^64 all fail. The rest are errors
  // of form: a missing value, --bind given twice, an unknown option, a stray word and a value
  // given to a switch.
  const std::vector<std::vector<std::string>> cases = {
      {"--segment-routing", "Coverage-Local"},
      {"--lang", "EN"},
      {"--refresh-interval-ms", "-5"},
      {"--refresh-interval-ms=-5"},
      {"--max-active-workspaces", "eight"},
      {"--refresh-batch-size", "0x10"},
      {"--checkpoint-interval-seconds", "18446744073709551616"},
      {"--adaptive-segment-max-n", ""},
      {"--bind"},
      {"--bind", "a:1", "--bind", "b:2"},
      {"--no-such-option"},
      {"stray"},
      {"--tovrin=yes"},
      {"--BIND", "127.0.0.1:1"},
  };
  for (const auto& rest : cases) {
    SCOPED_TRACE(::testing::PrintToString(rest));
    const ParseExit parse_exit = ArgsExit(rest);
    EXPECT_EQ(parse_exit.status, 2);
    // Errors go to standard error together with the usage line, while help and version text does
    // not.
    EXPECT_TRUE(parse_exit.to_stderr);
    EXPECT_NE(parse_exit.output.find("Usage: kelvarin-server"), std::string::npos)
        << parse_exit.output;
  }
}

TEST(ServerArgsTest, WrongRoutingCaseListsThePossibleValues) {
  const ParseExit parse_exit = ArgsExit({"--segment-routing", "Coverage-Local"});
  // The message repeats the refused value as typed, so that the user can see the difference in
  // case from the listed names.
  EXPECT_NE(parse_exit.output.find("Coverage-Local"), std::string::npos);
  // The list is compared as one string, so a renamed, added or reordered routing value has to be
  // changed here too.
  EXPECT_NE(parse_exit.output.find("sparse, local-distinctiveness, coverage-local, coverage-team, "
                                   "team-coverage-local, typed-evidence-additive, "
                                   "gated-coverage-local, gated-coverage-team"),
            std::string::npos)
      << parse_exit.output;
}

TEST(ServerArgsTest, HelpAndVersionEndWithStatusZero) {
  for (const char* flag : {"--help", "-h"}) {
    // --help ends the parse with its own exit even after another option has been read.
    const ParseExit parse_exit = ArgsExit({"--bind", "x", flag});
    EXPECT_EQ(parse_exit.status, 0) << flag;
    EXPECT_FALSE(parse_exit.to_stderr);
    EXPECT_NE(parse_exit.output.find("Memory Add/Search server backed by Kelvarin"),
              std::string::npos);
    EXPECT_NE(parse_exit.output.find("--segment-routing"), std::string::npos);
    EXPECT_NE(parse_exit.output.find("--workspace-root PATH"), std::string::npos)
        << parse_exit.output;
  }
  for (const char* flag : {"--version", "-V"}) {
    const ParseExit parse_exit = ArgsExit({flag});
    EXPECT_EQ(parse_exit.status, 0) << flag;
    EXPECT_FALSE(parse_exit.to_stderr);
    // Compared whole, with its newline, so a new version number has to be entered here as well.
    EXPECT_EQ(parse_exit.output, "kelvarin-server 0.6.0\n");
  }
}

TEST(ServerArgsTest, HelpListsOptionsInDeclarationOrder) {
  const std::string help = server_help_text();
  size_t at = 0;
  for (const char* name :
       {"--settings", "--bind", "--index", "--refresh-interval-ms", "--max-active-workspaces"}) {
    // Each search starts where the last name was found. An option listed too early is therefore
    // not found, and the check fails just as it does for a missing one.
    const size_t found = help.find(name, at);
    // Must stop the test: going on would store npos as the next starting point, and every later
    // name would fail too.
    ASSERT_NE(found, std::string::npos) << name << "\n" << help;
    at = found;
  }
}

}  // namespace
}  // namespace kelvarin::server
