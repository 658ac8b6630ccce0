// Lets tests make a writer handle over a channel of their own, with no thread behind it: the
// test receives the commands (or leaves them), or a channel of capacity 0 refuses every command
// with 429. Its read view is empty unless the test gives one.
#pragma once

#include <memory>
#include <utility>

#include "server/server_writer.hpp"

namespace kelvarin::server::server_writer {

struct StagedWriterTestPeer {
  static StagedWriter over(std::shared_ptr<CommandChannel> channel) {
    return StagedWriter::detached(std::move(channel));
  }
  // The same handle publishing `view` as its read view.
  static StagedWriter over(std::shared_ptr<CommandChannel> channel,
                           std::shared_ptr<const services::MemoryReadView> view) {
    StagedWriter writer = StagedWriter::detached(std::move(channel));
    writer.view_ = std::make_shared<memory_api::staged::PublishedView>(std::move(view), 1);
    return writer;
  }
};

}  // namespace kelvarin::server::server_writer
