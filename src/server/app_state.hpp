// The state every handler of the resident service shares: shared references only, so copying it
// (each handler gets its own copy) copies references, never data. Everything is set once at
// start-up; what changes at run time lives behind the references.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "server/server_writer.hpp"
#include "services/telemetry/operational.hpp"

namespace kelvarin::pipeline::watcher {
class WorkspaceWatcher;
}

namespace kelvarin::server {

class WorkspaceRegistry;

// The lock the mutation routes take without waiting, so that one mutation at a time runs per
// workspace ("writer busy" otherwise). The guard may be released from any thread.
class DirectWriteLock {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(std::atomic<bool>* held) : held_(held) {}
    Guard(Guard&& other) noexcept : held_(std::exchange(other.held_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      std::swap(held_, other.held_);
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (held_ != nullptr) held_->store(false, std::memory_order_release);
    }

   private:
    std::atomic<bool>* held_ = nullptr;
  };
  // The guard, or none while another holder has the lock.
  std::optional<Guard> try_lock() {
    bool expected = false;
    if (!held_.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
      return std::nullopt;
    }
    return Guard(&held_);
  }

 private:
  std::atomic<bool> held_{false};
};

struct AppState {
  services::telemetry::OperationalTelemetry telemetry;
  // The primary workspace's staged writer (set at start-up before the router is built).
  std::optional<server_writer::StagedWriter> writer;
  std::filesystem::path project_root;  // canonical
  std::filesystem::path index_path;    // the primary workspace's memory store root
  SharedMemoryService memory;
  std::shared_ptr<DirectWriteLock> direct_write_lock;
  // The primary workspace and the further workspaces opened on request.
  std::shared_ptr<WorkspaceRegistry> registry;
  // Present values are never blank (normalize_secret); the tenant id is trimmed and may be empty.
  std::shared_ptr<const std::string> server_token;
  std::shared_ptr<const std::string> jwt_secret;
  std::shared_ptr<const std::string> tenant_id;
  // The primary workspace's file watcher, which its refresh task drains.
  std::shared_ptr<pipeline::watcher::WorkspaceWatcher> watcher;
};

}  // namespace kelvarin::server
