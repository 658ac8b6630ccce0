// The agent integrations' active sessions, kept in the conversation state of a store directory.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "query/conversation_state.hpp"
#include "services/memory_read_view.hpp"

namespace kelvarin::services {

void MemoryReadView::note_active_session_at_path(const std::filesystem::path& dir,
                                                 std::string_view user_id,
                                                 std::string_view session_id) {
  // A fresh store on the directory's files, so that a hook can mark its session without opening
  // the memory store itself.
  auto store = query::conversation_state::ConversationStateStore::open_under(dir.string());
  store.note_active_session(user_id, session_id);
}

void MemoryReadView::deactivate_session_at_path(const std::filesystem::path& dir,
                                                std::string_view user_id,
                                                std::string_view session_id) {
  auto store = query::conversation_state::ConversationStateStore::open_under(dir.string());
  store.deactivate_session(user_id, session_id);
}

std::optional<std::string> MemoryReadView::current_session_id_at_path(
    const std::filesystem::path& dir, std::string_view user_id) {
  const auto store = query::conversation_state::ConversationStateStore::open_under(dir.string());
  return store.current_session_id(user_id);
}

void MemoryReadView::note_active_session(std::string_view user_id,
                                         std::string_view session_id) const {
  std::lock_guard lock(conversation_state_->mutex);
  conversation_state_->store.note_active_session(user_id, session_id);
}

std::optional<std::string> MemoryReadView::current_session_id(std::string_view user_id) const {
  std::lock_guard lock(conversation_state_->mutex);
  return conversation_state_->store.current_session_id(user_id);
}

}  // namespace kelvarin::services
