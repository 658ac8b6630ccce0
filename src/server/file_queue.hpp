// The resident service's side of the request queue: requests that clients leave as JSON files in
// the workspace's pending folder are claimed (renamed into the claimed folder, so each runs at
// most once), run through the router as local POST requests, and answered as JSON files in the
// responses folder. See local_ipc/paths.hpp for the folders and the file formats.
#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

#include "common/error.hpp"
#include "server/router.hpp"

namespace kelvarin::server {

// A request taken from the pending folder: the file now in the claimed folder, and where its
// answer goes.
struct ClaimedRequest {
  std::filesystem::path claimed_file;
  std::filesystem::path responses_dir;
};

inline constexpr std::size_t kQueueClaimLimit = 32;

// Moves up to `limit` pending "*.json" files (lowest names first) into the claimed folder; a
// file another consumer took first is skipped. Fails when the folders cannot be made or listed.
Result<std::vector<ClaimedRequest>> claim_pending_requests(const std::filesystem::path& root,
                                                           std::size_t limit = kQueueClaimLimit);

// Runs one claimed request through `router` and writes its answer; deletes the claimed file in
// every case. A failure (unreadable or malformed file, bad id or route, response not written) is
// returned and nothing is written to the responses folder.
Status process_claimed_request(const Router& router, const ClaimedRequest& request);

// One pass: claims and runs the claimed requests side by side, and returns once all have ended.
// A failed request is printed as "resident file-queue request failed: {}" and does not fail the
// pass; a failed claim does.
Status process_queue_once(const std::filesystem::path& root, const Router& router);

}  // namespace kelvarin::server
