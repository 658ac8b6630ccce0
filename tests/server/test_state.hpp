// The service state the router tests run against: no memory service, no writer, no secrets; the
// routes under test are injected handlers that use none of them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "server/app_state.hpp"

namespace kelvarin::server {

inline AppState server_test_state(const std::filesystem::path& root) {
  auto telemetry = services::telemetry::OperationalTelemetry::create();
  EXPECT_TRUE(telemetry.ok());
  return AppState{*telemetry, std::nullopt,
                  root,       root / ".kelvarin" / "index",
                  nullptr,    std::make_shared<DirectWriteLock>(),
                  nullptr,    nullptr,
                  nullptr,    nullptr,
                  nullptr};
}

}  // namespace kelvarin::server
