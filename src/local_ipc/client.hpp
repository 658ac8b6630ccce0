// The client side of the resident service's local transport: how an agent-side process finds
// and checks the resident service of its workspace.
#pragma once

#include <filesystem>
#include <string>

namespace kelvarin::local_ipc {

// The workspace's identity, as the resident service reports it on /health and clients check it:
// SHA-256 of the canonical root path (the path as given when it cannot be canonicalised), its
// text with ill-formed UTF-8 replaced by U+FFFD, as 64 lower-case hexadecimal digits.
std::string workspace_identity(const std::filesystem::path& root);

}  // namespace kelvarin::local_ipc
