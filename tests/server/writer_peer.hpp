// Lets tests make a writer handle over a channel of their own, with no thread behind it: the
// test receives the commands (or leaves them), or a channel of capacity 0 refuses every command
// with 429.
#pragma once

#include <memory>
#include <utility>

#include "executables/server/server_writer.hpp"

namespace kelvarin::executables::server::server_writer {

struct StagedWriterTestPeer {
  static StagedWriter over(std::shared_ptr<CommandChannel> channel) {
    return StagedWriter::detached(std::move(channel));
  }
};

}  // namespace kelvarin::executables::server::server_writer
