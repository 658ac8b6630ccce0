/*
 * Finds a newer release, verifies it and swaps it in for the installed executable. run_self_update
 * drives the whole: it checks the key, settles the version, asks if interactive, and fetches
 * SHA256SUMS with its signature. The configured key vouches for that list, and the list vouches
 * for the archive through its digest, so the order of these steps matters. The archive is hashed
 * while it is stored in an unnamed file, and replace_executable_from_archive sees it only after
 * the digest has matched. The new program is written beside the old one and renamed over it, so a
 * failure before the rename leaves the old one in place.
 */
#include "services/updater/release.hpp"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/files.hpp"
#include "common/hash.hpp"
#include "common/json.hpp"
#include "common/openssl.hpp"
#include "services/updater/http.hpp"
#include "services/updater/libraries.hpp"
#include "services/updater/version.hpp"

namespace kelvarin::services::updater {

namespace fs = std::filesystem;
using common::files::UniqueFd;

namespace {

// Upper bounds for each response, passed on as max_bytes, so that a wrong or endless answer cannot
// fill memory or the disk.
constexpr std::uint64_t kMaxIndexBytes = 64 * 1024;
constexpr std::uint64_t kMaxSumsBytes = 1 << 20;
constexpr std::uint64_t kMaxSignatureBytes = 1024;
// The compressed archive of the largest executable, with room for tar's headers.
constexpr std::uint64_t kMaxArchiveBytes = kMaxExecutableBytes + (1 << 20);
// Sizes of the raw forms. The key is configured as text, two hexadecimal digits to a byte and so
// 64 digits, while the signature file holds its 64 bytes as they are.
constexpr size_t kEd25519KeyBytes = 32;
constexpr size_t kEd25519SignatureBytes = 64;

// The value of one hexadecimal digit in either case, such as 11 for 'b' or 'B', and -1 for any
// other character.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True for an empty text too, so the callers check the length themselves.
bool is_hex(std::string_view s) {
  for (char c : s) {
    if (hex_value(c) < 0) return false;
  }
  return true;
}

// ---- terminal conversation (standard error: the terminal the check made sure of) ---------------

void say(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// One line of standard input without its line end; nothing at end of input. Read byte by byte
// from the descriptor so nothing past the line is taken from a later reader.
std::optional<std::string> read_answer() {
  std::string line;
  char c = 0;
  // A line of 1024 bytes is returned without waiting for its end; the rest stays unread in the
  // input.
  while (line.size() < 1024) {
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A last line without a newline still counts as an answer. A read error is treated like the
      // end of input.
      if (line.empty()) return std::nullopt;
      break;
    }
    if (c == '\n') return line;
    line.push_back(c);
  }
  return line;
}

// An empty line takes the default, yes, but the end of input means no, so a closed input never
// starts an update. Spaces, tabs and a carriage return around the answer are dropped: " Y "
// agrees, while "yes" does not.
bool confirmed() {
  say("Do you want to continue? [Y/n] ");
  std::optional<std::string> answer = read_answer();
  if (!answer) return false;
  std::string_view a = *answer;
  while (!a.empty() && (a.back() == '\r' || a.back() == ' ' || a.back() == '\t'))
    a.remove_suffix(1);
  while (!a.empty() && (a.front() == ' ' || a.front() == '\t'))
    a.remove_prefix(1);
  return a.empty() || a == "y" || a == "Y";
}

// A progress line redrawn in place when the whole percentage changes.
class ProgressLine {
 public:
  explicit ProgressLine(std::string name) : name_(std::move(name)) {}
  void update(std::uint64_t received, std::uint64_t total) {
    if (received == 0 && total == 0) return;  // nothing known yet
    // With a known total, 150 of 400 bytes gives "37%"; a total of 0 means unknown, and 1536 bytes
    // then gives "1 KiB".
    const std::string text = total > 0 ? fmt::format("{}%", received * 100 / total)
                                       : fmt::format("{} KiB", received >> 10);
    if (text == shown_) return;
    shown_ = text;
    // The carriage return moves back to the start of the line, so the new text overwrites the old.
    say(fmt::format("\rDownloading {}: {}", name_, text));
  }
  void finish() {
    // Ends the line only if something was drawn, so that later output starts on a line of its own.
    if (!shown_.empty()) say("\n");
  }

 private:
  std::string name_;
  std::string shown_;
};

// ---- integrity ---------------------------------------------------------------------------------

struct PkeyDeleter {
  // OpenSSL is called through its function table here too, so the object is freed by the library
  // that made it. unique_ptr does not call this for a null pointer.
  void operator()(EVP_PKEY* key) const { common::openssl::functions().EVP_PKEY_free(key); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { common::openssl::functions().EVP_MD_CTX_free(ctx); }
};

// An unset key and a malformed one fail with different messages. Length and digits are checked
// before decoding, so hex_value cannot return -1 in the loop.
Result<std::array<unsigned char, kEd25519KeyBytes>> decode_key(std::string_view key_hex) {
  if (key_hex.empty())
    return Error(ErrorCode::kInvalidArgument, "no release signing key is configured");
  if (key_hex.size() != 2 * kEd25519KeyBytes || !is_hex(key_hex)) {
    return Error(ErrorCode::kInvalidArgument,
                 "the release signing key is not 64 hexadecimal digits");
  }
  std::array<unsigned char, kEd25519KeyBytes> key{};
  for (size_t i = 0; i < key.size(); ++i) {
    // Two digits make a byte, the high one first: "1f" becomes 1 * 16 + 15 = 31.
    key[i] =
        static_cast<unsigned char>(hex_value(key_hex[2 * i]) * 16 + hex_value(key_hex[2 * i + 1]));
  }
  return key;
}

// ---- the archive -------------------------------------------------------------------------------

struct ArchiveDeleter {
  // Carries the function pointer itself, so that freeing needs no second lookup of the library,
  // which could return an error.
  decltype(&::archive_read_free) read_free;
  void operator()(struct archive* a) const { read_free(a); }
};

Error archive_error(const ArchiveFunctions& lib, struct archive* a) {
  // The text belongs to the archive object, so it must be formatted into the error before that
  // object is freed.
  const char* detail = lib.error_string(a);
  return Error(ErrorCode::kCorrupt, fmt::format("could not unpack the release archive: {}",
                                                detail != nullptr ? detail : "unknown error"));
}

// The temporary file beside the installed executable; removed unless disarmed.
struct TemporaryEntry {
  // Borrowed, not owned: the descriptor must stay open until this object is destroyed.
  int dir = -1;
  std::string name;
  bool armed = false;
  ~TemporaryEntry() {
    if (armed) ::unlinkat(dir, name.c_str(), 0);
  }
};

Error replace_error(const fs::path& path, std::string_view what, int err) {
  return Error::from_errno(err, fmt::format("could not replace {}: {}", path.string(), what));
}

// A file for the download: unnamed, in the temporary folder, gone when closed.
Result<UniqueFd> anonymous_file() {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  std::string pattern = (dir / "kelvarin-download-XXXXXX").string();
  // mkostemp writes the chosen name over the X characters, which is why the pattern is a mutable
  // string; the unlink then removes that same name while the descriptor keeps the data alive.
  UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (!fd) return Error::from_errno(errno, "could not create a file for the download");
  ::unlink(pattern.c_str());
  return fd;
}

}  // namespace

// `cancel` is passed on as a bare pointer, so the flag must outlive every request made with this
// source.
ReleaseSource release_source(const Settings& settings, const std::atomic<bool>* cancel) {
  ReleaseSource source;
  source.base = settings.release_base;
  source.key = settings.release_key;
  source.ca_file = settings.ca_file;
  source.request_limit = settings.request_limit;
  source.cancel = cancel;
  return source;
}

std::string release_page(std::string_view base, std::string_view version) {
  return fmt::format("{}/v{}/", base, version);
}

std::string latest_release_page(std::string_view base) {
  return fmt::format("{}/", base);
}

// The same name serves as the last part of the download address and as the entry looked up in
// SHA256SUMS, so the release host has to use it in both places. Version 1.4.0 gives a name
// starting "kelvarin-1.4.0-", followed by the target.
std::string release_archive_name(std::string_view version) {
  return fmt::format("kelvarin-{}-{}.tar.gz", version, release_target());
}

Result<std::optional<std::string>> newer_release(const ReleaseSource& source,
                                                 std::string_view current) {
  HttpRequest request;
  request.url = source.base + "/latest.json";
  request.ca_file = source.ca_file;
  request.total_limit = source.request_limit;
  request.max_bytes = kMaxIndexBytes;
  request.cancel = source.cancel;
  KELVARIN_ASSIGN_OR_RETURN(std::string body, http_get(request));
  auto doc = common::json::Document::parse(std::move(body));
  if (!doc.ok()) {
    return std::move(doc).error().context(fmt::format("could not read {}", request.url));
  }
  const common::json::Value* version =
      doc->root().is_object() ? doc->root().find("version") : nullptr;
  // Checked strictly before use, because the version later becomes part of addresses, file names
  // and package manager arguments.
  if (version == nullptr || !version->is_string() || !is_valid_version(version->as_string())) {
    return Error(ErrorCode::kCorrupt, "release host returned an invalid version");
  }
  // An empty optional means the lookup worked and found nothing newer; failures are errors. The
  // version is copied into a string of its own because the document it was read from ends with
  // this function.
  if (!is_newer(version->as_string(), current)) return std::optional<std::string>();
  return std::optional<std::string>(std::string(version->as_string()));
}

Result<std::optional<std::string>> fetch_available_version(std::string_view current) {
  return fetch_available_version(current, nullptr);
}

Result<std::optional<std::string>> fetch_available_version(std::string_view current,
                                                           const std::atomic<bool>* cancel) {
  std::shared_ptr<const Settings> s = settings();
  if (s->release_base.empty()) {
    return Error(ErrorCode::kUnavailable, "no release host is configured");
  }
  return newer_release(release_source(*s, cancel), current);
}

Status verify_checksums_signature(std::string_view sums, std::string_view signature,
                                  std::string_view key_hex) {
  KELVARIN_ASSIGN_OR_RETURN(auto key, decode_key(key_hex));
  // One error for every way the check can fail below, so a caller can tell a bad release from a
  // bad key but not the failing step.
  const Error bad(ErrorCode::kCorrupt,
                  "SHA256SUMS is not signed by the release signing key; refusing the release");
  if (signature.size() != kEd25519SignatureBytes) return bad;
  const common::openssl::Functions& ssl = common::openssl::functions();
  std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(
      ssl.EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(ssl.EVP_MD_CTX_new());
  // Each step needs the one before it, and a null key or context stops the chain as unverified.
  // Ed25519 does its own hashing, so no digest is named, and it has to see the whole message in
  // one call. Only a result of exactly 1 counts, since OpenSSL reports errors with other values,
  // some of them negative.
  const bool verified =
      pkey && ctx &&
      ssl.EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
      ssl.EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                           signature.size(), reinterpret_cast<const unsigned char*>(sums.data()),
                           sums.size()) == 1;
  // OpenSSL keeps a per-thread queue of failures; leave nothing in it for other callers.
  ssl.ERR_clear_error();
  if (!verified) return bad;
  return {};
}

// Finds the digest for one file in sha256sum's text format: 64 hexadecimal digits, two spaces,
// then the name. The signature must have been verified before, as nothing here checks where the
// list came from.
Result<std::string> signed_digest(std::string_view sums, std::string_view file_name) {
  std::optional<std::string> digest;
  while (!sums.empty()) {
    const size_t end = sums.find('\n');
    std::string_view line = sums.substr(0, end);
    sums = end == std::string_view::npos ? std::string_view() : sums.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The length test comes first because substr throws when it starts past the end. The name must
    // match in full, and lines of another shape are skipped rather than refused.
    if (line.size() < 66 || line.substr(64, 2) != "  " || line.substr(66) != file_name) continue;
    const std::string_view hex = line.substr(0, 64);
    if (!is_hex(hex)) continue;
    // A second entry is an error even when its digest is the same, so the result never depends on
    // the order of lines.
    if (digest) {
      return Error(ErrorCode::kCorrupt,
                   fmt::format("SHA256SUMS lists {} more than once", file_name));
    }
    // Brought to lower case, so that "AB3F" and "ab3f" in a list give the same text for the
    // caller's plain comparison.
    digest.emplace(hex);
    for (char& c : *digest) {
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  if (!digest) {
    return Error(ErrorCode::kNotFound,
                 fmt::format("SHA256SUMS lists no checksum for {}", file_name));
  }
  return *digest;
}

Status replace_executable_from_archive(int archive_fd, const fs::path& install_path) {
  KELVARIN_ASSIGN_OR_RETURN(
      common::files::ParentDir parent,
      common::files::open_parent_dir(install_path.string(), false)
          .context(fmt::format("could not replace {}", install_path.string())));
  const int dir = parent.dir.get();
  struct stat old {};
  // Symbolic links are not followed: a link at the install path is seen as a link and refused
  // below, because the rename would replace the link and not the program it leads to.
  if (::fstatat(dir, parent.leaf.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0) {
    return replace_error(install_path, "reading the installed file", errno);
  }
  if (!S_ISREG(old.st_mode)) {
    return Error(
        ErrorCode::kInvalidArgument,
        fmt::format("could not replace {}: it is not a regular file", install_path.string()));
  }
  // Keeps only the permission bits; setuid, setgid and sticky are dropped, so 04755 becomes 0755.
  const mode_t mode = old.st_mode & 0777;

  // The download left the descriptor's position at the end of the file, and libarchive reads on
  // from wherever it stands.
  if (::lseek(archive_fd, 0, SEEK_SET) != 0) {
    return Error::from_errno(errno, "could not read the downloaded archive");
  }
  KELVARIN_ASSIGN_OR_RETURN(const ArchiveFunctions* loaded, archive_functions());
  const ArchiveFunctions& lib = *loaded;
  std::unique_ptr<struct archive, ArchiveDeleter> a(lib.read_new(), ArchiveDeleter{lib.read_free});
  if (!a) return Error(ErrorCode::kInternal, "could not set up the archive reader");
  lib.read_support_filter_gzip(a.get());
  lib.read_support_format_tar(a.get());
  if (lib.read_open_fd(a.get(), archive_fd, 64 * 1024) != ARCHIVE_OK) {
    return archive_error(lib, a.get());
  }
  struct archive_entry* entry = nullptr;
  int rc = lib.read_next_header(a.get(), &entry);
  if (rc == ARCHIVE_EOF) {
    return Error(ErrorCode::kCorrupt, "the release archive is empty");
  }
  // ARCHIVE_WARN means the header could still be read, so it is accepted like ARCHIVE_OK.
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return archive_error(lib, a.get());
  const char* name = lib.entry_pathname(entry);
  // The stored name must be exactly this; "./kelvarin" is refused as well. The name is only
  // compared and never used as a path for writing.
  if (name == nullptr || std::string_view(name) != "kelvarin" ||
      lib.entry_filetype(entry) != AE_IFREG) {
    return Error(ErrorCode::kCorrupt,
                 "the release archive does not hold the regular file \"kelvarin\" first");
  }
  // The cast turns a negative size into a very large number, so this one comparison refuses it
  // too.
  if (!lib.entry_size_is_set(entry) ||
      static_cast<std::uint64_t>(lib.entry_size(entry)) > kMaxExecutableBytes) {
    return Error(ErrorCode::kCorrupt, "the release archive's \"kelvarin\" is too large");
  }

  // Declared after `parent` and before `out`, so on an early return the new file is closed first,
  // then unlinked, and the folder's descriptor is closed last.
  TemporaryEntry temp;
  temp.dir = dir;
  // Kept in the executable's own folder because a rename is atomic only within one file system.
  // The process id and the time make a clash of names unlikely.
  temp.name = fmt::format(".{}.update-{}-{}.tmp", parent.leaf, ::getpid(),
                          common::clock::unix_nanos(std::chrono::system_clock::now()));
  UniqueFd out(
      ::openat(dir, temp.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out) return replace_error(install_path, "creating the new file", errno);
  // Armed only once this call has created the file: O_EXCL fails on an existing name, and that
  // file must not be removed.
  temp.armed = true;
  // The umask may have taken bits away at creation: mode 0775 under umask 022 starts as 0755, and
  // this restores 0775.
  if (::fchmod(out.get(), mode) != 0) return replace_error(install_path, "setting its mode", errno);

  std::vector<char> buffer(64 * 1024);
  std::uint64_t written = 0;
  while (true) {
    const la_ssize_t n = lib.read_data(a.get(), buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) return archive_error(lib, a.get());
    // Counted again while unpacking, so that the limit holds for the bytes actually written and
    // not just for the size the header states.
    written += static_cast<std::uint64_t>(n);
    if (written > kMaxExecutableBytes) {
      return Error(ErrorCode::kCorrupt, "the release archive's \"kelvarin\" is too large");
    }
    if (Status w = common::files::write_all(out.get(), std::string_view(buffer.data(), n));
        !w.ok()) {
      return std::move(w).error().context(
          fmt::format("could not replace {}: writing the new file", install_path.string()));
    }
  }
  // The entry must also be the last. Reading on to the end of the archive shows this before
  // anything is replaced.
  rc = lib.read_next_header(a.get(), &entry);
  if (rc != ARCHIVE_EOF) {
    if (rc == ARCHIVE_OK || rc == ARCHIVE_WARN) {
      return Error(ErrorCode::kCorrupt, "the release archive holds more than \"kelvarin\"");
    }
    return archive_error(lib, a.get());
  }

  // The data must reach the disk before the rename does; otherwise a crash could leave the
  // program's name on an incomplete file.
  if (Status synced = common::files::sync_fd(out.get()); !synced.ok()) {
    return std::move(synced).error().context(
        fmt::format("could not replace {}: syncing the new file", install_path.string()));
  }
  // Closed before the rename so that a late write error can still stop it, and because Linux
  // refuses to execute a file that is open for writing.
  if (Status closed = out.close(); !closed.ok()) {
    return std::move(closed).error().context(
        fmt::format("could not replace {}: closing the new file", install_path.string()));
  }
  // The name switches from the old file to the new in one step. A process running the old program
  // keeps its file and is not disturbed.
  if (::renameat(dir, temp.name.c_str(), dir, parent.leaf.c_str()) != 0) {
    return replace_error(install_path, "renaming the new file into place", errno);
  }
  // The temporary name no longer exists, so there is nothing left to remove.
  temp.armed = false;
  // The new file is in place; a failed directory sync only leaves the rename less durable.
  (void)common::files::sync_fd(dir);
  return {};
}

// Returns the version now installed, which is the running version when there was nothing to do. A
// given version skips the lookup, but it must still be valid and newer than the running one.
Result<std::string> run_self_update(const SelfUpdate& update, std::optional<std::string> version) {
  const ReleaseSource& source = update.source;
  // No key, no trust in anything downloaded: refuse before any connection.
  KELVARIN_TRY_STATUS(decode_key(source.key));
  if (!version) {
    if (update.interactive) say("Checking for a newer Kelvarin release...\n");
    KELVARIN_ASSIGN_OR_RETURN(version, newer_release(source, kCurrentVersion));
  } else if (!is_valid_version(*version) || !is_newer(*version, kCurrentVersion)) {
    // A given version that is malformed, equal or older is handled as "nothing newer", so this
    // function never installs an older release.
    version.reset();
  }
  if (!version) {
    if (update.interactive) say(fmt::format("Kelvarin {} is up to date.\n", kCurrentVersion));
    return std::string(kCurrentVersion);
  }

  const std::string archive_name = release_archive_name(*version);
  const std::string release_url = source.base + "/v" + *version + "/";
  if (update.interactive) {
    say(fmt::format("Kelvarin {} is available (installed: {}).\n", *version, kCurrentVersion));
    say(fmt::format("It will replace {} with {}.\n", update.install_path.string(),
                    release_url + archive_name));
    // Asked before the checksum list or the archive is fetched; declining is an error, so the
    // caller can tell it from being up to date.
    if (!confirmed()) return Error(ErrorCode::kUnavailable, "the update was declined");
  }

  // One request object serves both small files; only the address and the size cap change between
  // them.
  HttpRequest request;
  request.ca_file = source.ca_file;
  request.total_limit = source.request_limit;
  request.cancel = source.cancel;
  request.url = release_url + "SHA256SUMS";
  request.max_bytes = kMaxSumsBytes;
  KELVARIN_ASSIGN_OR_RETURN(std::string sums, http_get(request));
  request.url = release_url + "SHA256SUMS.sig";
  request.max_bytes = kMaxSignatureBytes;
  KELVARIN_ASSIGN_OR_RETURN(std::string signature, http_get(request));
  // Must come before signed_digest: a digest is worth comparing with only once the list that holds
  // it is known to be signed.
  KELVARIN_TRY_STATUS(verify_checksums_signature(sums, signature, source.key));
  KELVARIN_ASSIGN_OR_RETURN(std::string expected, signed_digest(sums, archive_name));

  // The archive: a connection within the limit, then no limit on the whole as long as bytes keep
  // coming.
  KELVARIN_ASSIGN_OR_RETURN(UniqueFd file, anonymous_file());
  common::hash::Sha256 sha;
  ProgressLine progress(archive_name);
  HttpRequest download;
  download.url = release_url + archive_name;
  download.ca_file = source.ca_file;
  download.connect_limit = source.request_limit;
  download.stall_limit = source.request_limit;
  download.max_bytes = kMaxArchiveBytes;
  download.cancel = source.cancel;
  if (update.interactive) {
    download.progress = [&progress](std::uint64_t received, std::uint64_t total) {
      progress.update(received, total);
    };
  }
  // Each chunk goes to the hash and to the file in the same call, so the digest covers the very
  // bytes that are unpacked later, without a second pass over the file.
  Status fetched = http_download(download, [&](std::string_view bytes) -> Status {
    sha.update(bytes);
    return common::files::write_all(file.get(), bytes)
        .context("could not store the downloaded archive");
  });
  // Before the error check, so that a message about a failed download does not continue the
  // progress line.
  if (update.interactive) progress.finish();
  KELVARIN_TRY_STATUS(std::move(fetched));
  // A cut-off or altered archive ends here, before the installed file or its folder has been
  // touched.
  if (sha.finish_hex() != expected) {
    return Error(
        ErrorCode::kCorrupt,
        fmt::format("{} does not match its signed checksum; nothing was replaced", archive_name));
  }
  // The unnamed file is reachable only through this descriptor, so `file` has to stay open until
  // the unpacking is done.
  KELVARIN_TRY_STATUS(replace_executable_from_archive(file.get(), update.install_path));
  return *version;
}

}  // namespace kelvarin::services::updater
