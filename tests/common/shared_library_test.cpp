/*
 * Loads a system library by trying a list of names in order, then looks up a function in it
 * through a typed pointer. The description passed to both calls serves only the error text, which
 * has to name the library and the file or function that failed.
 */
#include "common/shared_library.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace kelvarin::common::shared_library {
namespace {

TEST(SharedLibraryTest, OpensTheFirstNameThatLoadsAndResolvesItsFunctions) {
  // The first name can't be loaded, so success shows that the search went on to the second.
  Result<void*> handle = open("the maths library", {"libkelvarin-no-such.so.9", "libm.so.6"});
  ASSERT_TRUE(handle.ok()) << handle.error().to_string();
  // The pointer takes its type from the declaration of cos, so the call below has the right
  // signature.
  decltype(&::cos) cosine = nullptr;
  ASSERT_TRUE(resolve(*handle, "the maths library", "cos", cosine).ok());
  EXPECT_EQ(cosine(0.5), std::cos(0.5));
}

TEST(SharedLibraryTest, ErrorsNameTheLibraryAndWhatFailed) {
  Result<void*> missing = open("the widget library", {"libkelvarin-no-such.so.9"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), ErrorCode::kUnavailable);
  const std::string message = missing.error().to_string();
  EXPECT_NE(message.find("could not load the widget library"), std::string::npos) << message;
  EXPECT_NE(message.find("libkelvarin-no-such.so.9"), std::string::npos) << message;

  Result<void*> handle = open("the maths library", {"libm.so.6"});
  ASSERT_TRUE(handle.ok());
  decltype(&::cos) absent = nullptr;
  const Status status = resolve(*handle, "the maths library", "kelvarin_no_such_function", absent);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().code(), ErrorCode::kUnavailable);
  EXPECT_EQ(status.error().to_string(),
            "could not load the maths library: it has no kelvarin_no_such_function");
  // A failed lookup leaves the caller's pointer null.
  EXPECT_EQ(absent, nullptr);
}

}  // namespace
}  // namespace kelvarin::common::shared_library
