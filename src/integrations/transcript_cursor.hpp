// The transcript cursor: how far a provider's capture hooks have turned a session transcript into
// memories. Agents append one JSON object per line to a transcript for the whole life of a
// session; a capture takes only the complete lines written since the previous capture and moves
// the cursor past them once the resident service accepted what was made of them.
//
//   auto pieces = read_pieces_since_last_capture(state, session, transcript, 4 << 20);
//   for (const CaptureWindow& piece : *pieces) {
//     ... build and send documents from piece.text ...
//     KELVARIN_TRY_STATUS(mark_captured(state, session, piece.end_offset));
//   }
//
// The cursor file is "<state folder>/capture-cursors/<16 hex digits>.json" holding {"offset":N},
// the digits those of the session id's stable document id. There is no lock: two captures of one
// session may read and send the same lines, which then give the same document ids.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace kelvarin::integrations::transcript_cursor {

// Complete transcript lines between two byte offsets: `text` is their UTF-8 with every ill-formed
// sequence replaced by U+FFFD, the offsets count the transcript's own bytes. `end_offset` falls
// just after a line feed, or equals `start_offset` when no line is complete.
struct CaptureWindow {
  std::string text;
  std::uint64_t start_offset = 0;
  std::uint64_t end_offset = 0;

  bool operator==(const CaptureWindow&) const = default;
};

// "<state_dir>/capture-cursors/<16 hex digits>.json" for the session. Creates nothing.
std::filesystem::path cursor_path(const std::filesystem::path& state_dir,
                                  std::string_view session_id);

// The stored offset of the session: 0 when the cursor file is missing, unreadable, not JSON, or
// its `offset` is not a non-negative integer. Never fails.
std::uint64_t stored_offset(const std::filesystem::path& state_dir, std::string_view session_id);

// The complete lines of the transcript from the stored offset (from 0 when the transcript is now
// shorter than it) to the last line feed. The transcript is resolved and then opened as a regular
// file only: "failed to open transcript {}" when it cannot be, "failed to read transcript {}"
// when reading fails; a failure to take its length or to seek is the plain input/output error.
Result<CaptureWindow> read_since_last_capture(const std::filesystem::path& state_dir,
                                              std::string_view session_id,
                                              const std::filesystem::path& transcript_path);

// The same window cut into consecutive pieces of whole lines, in transcript order, so that each
// can be captured and marked on its own. A piece holds as many lines as fit in `max_piece_bytes`
// transcript bytes; a single longer line is a piece of its own. A window no longer than
// `max_piece_bytes` is one piece, an empty window one empty piece. `max_piece_bytes` 0 means no
// limit.
Result<std::vector<CaptureWindow>> read_pieces_since_last_capture(
    const std::filesystem::path& state_dir, std::string_view session_id,
    const std::filesystem::path& transcript_path, std::uint64_t max_piece_bytes);

// Stores `new_offset` as the session's cursor: the cursor folder and its parents are created
// when missing (0700), and the file (0600) is replaced through a synced temporary file
// beside it, removed again when the write fails, so a reader sees the old or the new offset.
// Failures are the input/output error; the old cursor then stays in force.
Status mark_captured(const std::filesystem::path& state_dir, std::string_view session_id,
                     std::uint64_t new_offset);

}  // namespace kelvarin::integrations::transcript_cursor
