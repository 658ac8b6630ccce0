/*
 * Checks that the process's real arguments are returned until an override replaces them, that an
 * empty list still counts as an override, and that std::nullopt brings the real ones back.
 */
#include "common/process_arguments.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvarin::common::process_arguments {
namespace {

using Argv = std::vector<std::string>;

TEST(ProcessArgumentsTest, RealArgumentsAndOverride) {
  const Argv real = get();
  ASSERT_FALSE(real.empty());
  EXPECT_NE(real[0].find("common_tests"), std::string::npos) << real[0];
  set(Argv{"kelvarin", "--query", "x"});
  EXPECT_EQ(get(), (Argv{"kelvarin", "--query", "x"}));
  set(Argv{});
  EXPECT_EQ(get(), Argv{}) << "an empty override is an override";
  set(std::nullopt);
  EXPECT_EQ(get(), real);
}

}  // namespace
}  // namespace kelvarin::common::process_arguments
