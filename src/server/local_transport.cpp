/*
 * Runs the resident service of one workspace: a Unix socket, an optional HTTP listener and a file
 * queue, all answering through the same router. serve() binds the listeners, starts two I/O
 * threads for connections and then spends the calling thread on queue passes until the shutdown
 * event fires. Once those threads run, the listeners and the list of connections are touched on
 * one strand, while the queue loop is woken through a small mutex-guarded struct. When the
 * configured HTTP port is occupied, bind_resident_http can search a port range and save its choice
 * by editing the TOML settings text in place. That edit is parsed again and compared with the
 * intended document before the file is written.
 */
#include "server/local_transport.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include <toml.hpp>

#include "common/ascii.hpp"
#include "common/atomic_write.hpp"
#include "common/socket_peer.hpp"
#include "local_ipc/dir_watch.hpp"
#include "local_ipc/paths.hpp"
#include "memory_api/workspace.hpp"
#include "server/file_queue.hpp"

namespace kelvarin::server {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using tcp = boost::asio::ip::tcp;
using unix_stream = boost::asio::local::stream_protocol;

namespace {

constexpr std::string_view kTransportAlreadyOwned =
    "a resident Kelvarin service already owns this workspace";

void transport_print(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// Numbers of the system category are errno values and keep their code. Those of other categories,
// such as the resolver's, mean something else, so just their text survives.
Error transport_error(const boost::system::error_code& error) {
  if (error.category() == boost::system::system_category() && error.value() != 0) {
    return Error::from_errno(error.value());
  }
  return Error(error.message());
}

bool transport_in_use(const boost::system::error_code& error) {
  return error == asio::error::address_in_use;
}

// ---- the settings file ----------------------------------------------------------------------

// A TOML basic string holding `value`.
std::string transport_toml_quoted(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\u{:04X}", byte);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

// Where a line of a TOML document stands: inside a multi-line string, or inside brackets of an
// array or inline table that began on an earlier line.
struct TransportTomlScan {
  enum class Multiline { kNone, kBasic, kLiteral };
  Multiline multiline = Multiline::kNone;
  // Square brackets and braces share this counter. After the line "a = [" it is 1, and the lines
  // up to the closing bracket are not taken for new statements.
  int depth = 0;

  // Ask this before passing a line to line(): true means that the line begins a new entry, header,
  // comment or blank rather than continuing a value.
  bool at_statement() const { return multiline == Multiline::kNone && depth == 0; }

  // Moves the state past one line (without its line break).
  void line(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
      if (multiline == Multiline::kBasic) {
        if (text[i] == '\\') {
          // Skipping two characters keeps an escaped quote from ending the string. A backslash at
          // the end of the line carries i past the end, which just ends the loop.
          i += 2;
        } else if (text.substr(i, 3) == "\"\"\"") {
          multiline = Multiline::kNone;
          i += 3;
        } else {
          ++i;
        }
        continue;
      }
      if (multiline == Multiline::kLiteral) {
        if (text.substr(i, 3) == "'''") {
          multiline = Multiline::kNone;
          i += 3;
        } else {
          ++i;
        }
        continue;
      }
      const char c = text[i];
      // Reached outside strings alone, so a # inside quotes is no comment. Quotes and brackets
      // within a comment must not change the state carried to the next line.
      if (c == '#') return;
      // The triple quotes have to be tested before the single ones; otherwise """ would read as an
      // empty string followed by the start of another.
      if (text.substr(i, 3) == "\"\"\"") {
        multiline = Multiline::kBasic;
        i += 3;
      } else if (text.substr(i, 3) == "'''") {
        multiline = Multiline::kLiteral;
        i += 3;
      } else if (c == '"') {
        ++i;
        while (i < text.size() && text[i] != '"')
          i += text[i] == '\\' ? 2 : 1;
        ++i;
      } else if (c == '\'') {
        // Literal strings have no escapes, so the next apostrophe always closes them.
        i = text.find('\'', i + 1);
        if (i == std::string_view::npos) return;
        ++i;
      } else {
        if (c == '[' || c == '{') ++depth;
        // The count stops at zero: a stray closing bracket cannot make it negative and so hide all
        // later statements from at_statement().
        if ((c == ']' || c == '}') && depth > 0) --depth;
        ++i;
      }
    }
  }
};

// The key of a `key = value` line and where its value begins, for a plain or quoted key (not a
// dotted one).
std::optional<std::pair<std::string, std::size_t>> transport_line_key(std::string_view line) {
  // The number of leading blanks, so that positions count from the start of the whole line and the
  // caller can cut it there.
  std::size_t i = line.size() - common::ascii::trim_start_blanks(line).size();
  std::string key;
  if (i < line.size() && (line[i] == '"' || line[i] == '\'')) {
    const char quote = line[i];
    const std::size_t end = line.find(quote, i + 1);
    if (end == std::string_view::npos) return std::nullopt;
    key = std::string(line.substr(i + 1, end - i - 1));
    // An escaped key would have to be decoded before it could be compared, so it counts as no key
    // and its line stays as it is.
    if (quote == '"' && key.find('\\') != std::string::npos) return std::nullopt;
    i = end + 1;
  } else {
    const std::size_t start = i;
    while (i < line.size() && (std::isalnum(static_cast<unsigned char>(line[i])) ||
                               line[i] == '_' || line[i] == '-')) {
      ++i;
    }
    // Blank lines, comments and other lines without a bare key end here.
    if (i == start) return std::nullopt;
    key = std::string(line.substr(start, i - start));
  }
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
    ++i;
  // A dotted key also ends here: in "a.b = 1" the key scan stops at the dot, which is not an
  // equals sign.
  if (i >= line.size() || line[i] != '=') return std::nullopt;
  ++i;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
    ++i;
  // For "port = 80" the result is the key "port" and position 7, where the 8 stands.
  return std::pair{std::move(key), i};
}

// Where the single-line value starting at `start` ends (before spacing and a comment).
Result<std::size_t> transport_value_end(std::string_view line, std::size_t start) {
  std::string_view value = line.substr(start);
  // Replacing the first line of such a value would leave the rest of the string behind as broken
  // text, so the edit is refused.
  if (value.starts_with("\"\"\"") || value.starts_with("'''")) {
    return Error(ErrorCode::kInvalidArgument, "a multi-line value cannot be replaced");
  }
  if (value.starts_with('"')) {
    std::size_t i = 1;
    while (i < value.size() && value[i] != '"')
      i += value[i] == '\\' ? 2 : 1;
    if (i >= value.size()) return Error(ErrorCode::kInvalidArgument, "unterminated string");
    // Positions in value count from start. For the line k = "a" # x, start is 4 and the closing
    // quote is at 2 within value, giving 7, just past the quote.
    return start + i + 1;
  }
  if (value.starts_with('\'')) {
    const std::size_t end = value.find('\'', 1);
    if (end == std::string_view::npos) {
      return Error(ErrorCode::kInvalidArgument, "unterminated string");
    }
    return start + end + 1;
  }
  if (value.starts_with('[') || value.starts_with('{')) {
    // A fresh scan over the value alone shows whether its brackets close on this line. If they
    // stay open, the value goes on below and cannot be replaced here.
    TransportTomlScan scan;
    scan.line(value);
    if (!scan.at_statement()) {
      return Error(ErrorCode::kInvalidArgument, "a multi-line value cannot be replaced");
    }
  }
  // For a bare value, the comment sign or the line's end bounds it, less trailing blanks. In "n =
  // 12  # old" start is 4, the # is at 4 within value, and trimming leaves 2, so the result is 6.
  // A carriage return is trimmed too, which keeps it in the part of the line that the caller
  // preserves.
  std::size_t end = value.find('#');
  if (end == std::string_view::npos) end = value.size();
  while (end > 0 && (value[end - 1] == ' ' || value[end - 1] == '\t' || value[end - 1] == '\r')) {
    --end;
  }
  return start + end;
}

}  // namespace

// Works on the text rather than writing a parsed document back, so comments, order and spacing
// survive. A key found above the first table header gets its value replaced where it stands; a key
// not found there is added as a new line. The result is not parsed here:
// persist_resident_http_bind does that before it trusts the edit.
Result<std::string> set_top_level_toml_strings(
    std::string_view text, const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<std::string> lines;
  // Splits at line feeds and keeps carriage returns on their lines. Text ending in a line feed
  // yields no empty last line, and empty text yields no lines at all, so the final break has to be
  // restored when the lines are joined.
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      if (start < text.size()) lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  // The first line decides the style of added lines; replaced lines keep the ending they had.
  const bool crlf = !lines.empty() && lines.front().ends_with('\r');

  std::vector<bool> found(entries.size(), false);
  std::optional<std::size_t> first_header;
  std::optional<std::size_t> after_last_entry;  // the index following the last top-level entry
  // Stays true from an entry's first line until the next statement begins, so that an array spread
  // over several lines counts as one entry and nothing is inserted into its middle.
  bool in_entry = false;
  TransportTomlScan scan;
  for (std::size_t index = 0; index < lines.size(); ++index) {
    std::string& line = lines[index];
    if (scan.at_statement()) {
      if (in_entry) after_last_entry = index;
      in_entry = false;
      const std::string_view trimmed = common::ascii::trim_start_blanks(line);
      // Keys below a header belong to that table, even when they share a name with a wanted entry,
      // so the search must end at the first one. The scan state tells a header from an array
      // element that happens to start a line with a bracket.
      if (trimmed.starts_with('[')) {
        first_header = index;
        break;
      }
      if (auto key = transport_line_key(line)) {
        in_entry = true;
        for (std::size_t e = 0; e < entries.size(); ++e) {
          if (entries[e].first != key->first) continue;
          KELVARIN_ASSIGN_OR_RETURN(std::size_t value_end, transport_value_end(line, key->second));
          // The text before and after the value is kept, so dashboard_url = "old" # mine becomes
          // dashboard_url = "new" # mine.
          line = line.substr(0, key->second) + transport_toml_quoted(entries[e].second) +
                 line.substr(value_end);
          found[e] = true;
        }
      }
    }
    // Lines without a recognised key pass through here as well, since any line may open or close a
    // multi-line value. A replaced value closes on its own line and leaves the state unchanged.
    scan.line(line);
  }
  // An entry that runs to the end of the text has no following line on which the loop could record
  // its end.
  if (in_entry && scan.at_statement() && !first_header) after_last_entry = lines.size();

  std::vector<std::string> added;
  for (std::size_t e = 0; e < entries.size(); ++e) {
    if (found[e]) continue;
    std::string line = entries[e].first + " = " + transport_toml_quoted(entries[e].second);
    if (crlf) line += "\r";
    added.push_back(std::move(line));
  }
  // New lines must stand above the first header, or they would become keys of that table. With the
  // lines "a = 1", a blank and "[t]", the last entry ends at index 1, so an added line goes
  // directly below "a = 1" and the blank still separates it from the table.
  std::size_t insert_at = after_last_entry ? *after_last_entry
                          : first_header   ? *first_header
                                           : lines.size();
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insert_at), added.begin(), added.end());

  std::string out;
  for (std::size_t index = 0; index < lines.size(); ++index) {
    out += lines[index];
    if (index + 1 < lines.size()) out += "\n";
  }
  // The text's own final line break, or one after lines added at its end.
  if (text.ends_with('\n') || (!added.empty() && insert_at + added.size() == lines.size())) {
    out += "\n";
  }
  return out;
}

// The brackets keep the colons of an IPv6 address apart from the one before the port.
// transport_literal_address reads this same form back.
std::string socket_address_text(const tcp::endpoint& address) {
  if (address.address().is_v6()) {
    return fmt::format("[{}]:{}", address.address().to_string(), address.port());
  }
  return fmt::format("{}:{}", address.address().to_string(), address.port());
}

// Nothing is written until the edited text has parsed to exactly the expected document, so a
// failure before that point leaves the settings file untouched. The file must already exist: one
// that cannot be opened is an error, not an empty document.
Status persist_resident_http_bind(const fs::path& settings_path, const tcp::endpoint& address) {
  std::string text;
  {
    std::ifstream in(settings_path, std::ios::binary);
    std::ostringstream buffer;
    if (in) buffer << in.rdbuf();
    if (!in || in.bad()) {
      // Streams need not set errno when they fail, so EIO stands in when it is zero.
      return Error::from_errno(errno != 0 ? errno : EIO)
          .context(fmt::format("could not read {}", settings_path.string()));
    }
    text = buffer.str();
  }
  const std::string bind = socket_address_text(address);
  const std::string dashboard = fmt::format("http://{}/dashboard", bind);
  auto parse_error = [&](std::string cause) {
    return Error(ErrorCode::kInvalidArgument, std::move(cause))
        .context(fmt::format("could not parse {}", settings_path.string()));
  };
  toml::value expected;
  try {
    std::istringstream stream(text);
    expected = toml::parse(stream, settings_path.string());
  } catch (const std::exception& e) {
    return parse_error(e.what());
  }
  if (!expected.is_table()) return parse_error("the document is not a table");
  // The expected document comes from the parser and not from the line edit, which makes the
  // comparison below an independent check. An earlier value of either key is replaced whatever its
  // type was.
  expected.as_table()["resident_http_bind"] = bind;
  expected.as_table()["dashboard_url"] = dashboard;

  Result<std::string> edited = set_top_level_toml_strings(
      text, {{"resident_http_bind", bind}, {"dashboard_url", dashboard}});
  if (!edited.ok()) return parse_error(edited.error().message());
  // The edit must read back as the old document with the two keys set, and nothing else.
  try {
    std::istringstream stream(*edited);
    // This catches what the line scan cannot recognise. If one of the keys is written in an
    // escaped form, for example, the edit adds a second definition, the parser rejects the
    // duplicate and the file stays as it was.
    if (toml::parse(stream, settings_path.string()) != expected) {
      return parse_error("the edited document does not read back as intended");
    }
  } catch (const std::exception& e) {
    return parse_error(e.what());
  }
  return common::atomic_write::write_bytes_file_atomic_with_permissions(settings_path.string(),
                                                                        *edited, true);
}

// ---- the resident HTTP listener -------------------------------------------------------------

std::vector<uint16_t> resident_http_port_candidates(uint16_t configured) {
  // Candidates start just after the configured port and wrap round at the end of the range, so the
  // nearest higher ports come first. If the range were 100 to 104 and the configured port 103, the
  // span would be 5 and the offset 3, giving 104, 100, 101, 102. Counting i from 1 leaves out the
  // configured port, which the caller has already found occupied.
  constexpr unsigned kSpan = kResidentHttpLastPort - kResidentHttpFirstPort + 1;
  const unsigned offset = configured >= kResidentHttpFirstPort
                              ? static_cast<unsigned>(configured) - kResidentHttpFirstPort
                              : 0;
  std::vector<uint16_t> ports;
  ports.reserve(kSpan - 1);
  for (unsigned i = 1; i < kSpan; ++i) {
    ports.push_back(static_cast<uint16_t>((offset + i) % kSpan + kResidentHttpFirstPort));
  }
  return ports;
}

namespace {

// "a.b.c.d:port" or "[v6]:port" (a scope after "%" allowed), nothing else.
std::optional<tcp::endpoint> transport_literal_address(std::string_view bind) {
  // The last colon is the one before the port; those of an IPv6 address come earlier and stay in
  // the host.
  const std::size_t colon = bind.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = bind.substr(0, colon);
  const std::string_view port_text = bind.substr(colon + 1);
  // The limit of five digits keeps std::stoul from overflowing. Numbers such as 70000 still pass
  // here and are turned away by the range check below.
  if (port_text.empty() || port_text.size() > 5 ||
      port_text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  const unsigned long port = std::stoul(std::string(port_text));
  if (port > 65535) return std::nullopt;
  boost::system::error_code error;
  asio::ip::address address;
  // A host without brackets is read as IPv4 alone, so names and a bare ::1 both end as no address.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    address = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), error);
  } else {
    address = asio::ip::make_address_v4(std::string(host), error);
  }
  if (error) return std::nullopt;
  return tcp::endpoint(address, static_cast<uint16_t>(port));
}

// Each step runs only when those before it succeeded. On failure the acceptor is closed again,
// because callers pass the same one for their next address and an open acceptor cannot be opened
// twice.
boost::system::error_code transport_listen(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
  boost::system::error_code error;
  acceptor.open(endpoint.protocol(), error);
  // Has to be set before bind. It lets a restarted service take its port while old connections
  // linger in TIME_WAIT; on Linux a port with a live listener still reports address in use, which
  // the port search depends on.
  if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
  return error;
}

}  // namespace

// Tries the resolved addresses in order and returns the first that listens. Only when auto_port is
// set and the last failure was an occupied port does it go on to search the resident range, and a
// port found that way is returned only after it has been saved to the settings file.
Result<tcp::acceptor> bind_resident_http(asio::io_context& context, std::string_view bind,
                                         bool auto_port,
                                         const std::optional<fs::path>& settings_path) {
  tcp::acceptor acceptor(context);
  auto host_port = local_ipc::split_bind(bind);
  if (!host_port) {
    return Error(ErrorCode::kInvalidArgument, fmt::format("invalid bind address {}", bind));
  }
  boost::system::error_code error;
  tcp::resolver resolver(context);
  auto resolved = resolver.resolve(host_port->first, host_port->second,
                                   tcp::resolver::passive | tcp::resolver::numeric_service, error);
  if (error) return transport_error(error);
  if (resolved.empty()) return Error("could not resolve to any address");
  for (const auto& entry : resolved) {
    error = transport_listen(acceptor, entry.endpoint());
    if (!error) return acceptor;
  }
  // Keeps the failure of the last address tried above, since the port search reuses error. It is
  // what the caller sees when the search is not allowed or finds nothing.
  const Error first_error = transport_error(error);
  if (!auto_port || !transport_in_use(error)) return first_error;

  // The search changes the port of one fixed address and then saves that address. A name such as
  // localhost may stand for several, so it is refused.
  const std::optional<tcp::endpoint> configured = transport_literal_address(bind);
  if (!configured) {
    return Error(ErrorCode::kInvalidArgument, "invalid socket address syntax")
        .context(fmt::format(
            "automatic resident HTTP port selection requires an IP:port bind, got {}", bind));
  }
  for (uint16_t port : resident_http_port_candidates(configured->port())) {
    tcp::endpoint candidate(configured->address(), port);
    error = transport_listen(acceptor, candidate);
    // An occupied port moves the search on; any other failure ends it.
    if (transport_in_use(error)) continue;
    if (error) return transport_error(error);
    tcp::endpoint local = acceptor.local_endpoint(error);
    if (error) return transport_error(error);
    // Without a file the new port could not be recorded, so the listener just bound is given up;
    // the acceptor closes when it goes out of scope.
    if (!settings_path) {
      return Error("automatic resident HTTP port selection requires a settings file");
    }
    // Saving comes before the return, so that the service does not run on a fallback port that its
    // settings do not name.
    if (Status persisted = persist_resident_http_bind(*settings_path, local); !persisted.ok()) {
      return Error(persisted.error())
          .context("could not persist the resident HTTP port selected after a bind conflict");
    }
    transport_print(fmt::format("resident HTTP port {} was occupied; using {}", configured->port(),
                                local.port()));
    return acceptor;
  }
  return Error(first_error)
      .context(fmt::format("no available resident HTTP port in {}..={}", kResidentHttpFirstPort,
                           kResidentHttpLastPort));
}

// ---- connections ----------------------------------------------------------------------------

std::shared_ptr<HttpConnection> serve_stream(unix_stream::socket connection, const Router& router,
                                             bool mark_local) {
  return serve_http_connection(std::move(connection), router,
                               mark_local ? RequestMark::kLocal : RequestMark::kRemote);
}

// SO_PEERCRED serves Unix sockets, not TCP, so the connecting user is looked up from the two
// addresses of the connection and compared with the service's effective user. Any failed lookup
// gives kOtherUser: an unknown owner never gains local standing.
RequestMark loopback_connection_mark(const tcp::endpoint& local, const tcp::endpoint& peer) {
  Result<uint32_t> owner = common::socket_peer::tcp_peer_uid(*local.data(), *peer.data());
  if (owner.ok()) {
    return *owner == ::geteuid() ? RequestMark::kLocalIfBrowserSafe : RequestMark::kOtherUser;
  }
  // A peer gone before it was asked about is nobody's; any other failure means that nobody's
  // connection can be told apart, which its owner has to learn about.
  if (owner.error().code() != ErrorCode::kNotFound) {
    // The flag is shared by all connections of the process, so a lasting failure prints one line
    // instead of one per connection.
    static std::once_flag printed;
    std::call_once(printed, [&] {
      transport_print(fmt::format(
          "resident HTTP listener cannot tell which user connects; connections count as another "
          "user's: {}",
          owner.error().to_string()));
    });
  }
  return RequestMark::kOtherUser;
}

std::shared_ptr<HttpConnection> serve_stream(tcp::socket connection, const Router& router,
                                             bool mark_local) {
  RequestMark mark = RequestMark::kRemote;
  if (mark_local) {
    boost::system::error_code local_error;
    boost::system::error_code peer_error;
    // A peer that has already gone may leave no remote address to read. Without both addresses no
    // owner can be found, so the connection counts as another user's.
    const tcp::endpoint local = connection.local_endpoint(local_error);
    const tcp::endpoint peer = connection.remote_endpoint(peer_error);
    mark =
        local_error || peer_error ? RequestMark::kOtherUser : loopback_connection_mark(local, peer);
  }
  return serve_http_connection(std::move(connection), router, mark);
}

// ---- serving --------------------------------------------------------------------------------

namespace {

// The listeners and the connections they accepted; everything on the I/O threads runs on
// `strand`, the accept loops included.
struct TransportListeners {
  explicit TransportListeners(asio::io_context& io, const Router& r, bool tcp_local)
      : strand(asio::make_strand(io)), router(r), tcp_marks_local(tcp_local) {}

  asio::strand<asio::io_context::executor_type> strand;
  const Router& router;
  // When false, TCP connections are marked kRemote and no owner lookup takes place.
  bool tcp_marks_local;
  std::optional<unix_stream::acceptor> unix_listener;
  std::optional<tcp::acceptor> tcp_listener;
  tcp::endpoint tcp_local;     // the listener's bound address
  tcp::endpoint tcp_accepted;  // the peer of the connection being accepted
  // Weak, so the list does not keep finished connections alive; stop() needs it to reach those
  // still open.
  std::vector<std::weak_ptr<HttpConnection>> connections;
  // Closing a listener completes its pending accept with an error. This flag lets that handler
  // leave quietly instead of reporting a failure.
  bool stopping = false;

  void keep(std::shared_ptr<HttpConnection> connection) {
    // Dropping the expired entries on each accept keeps the list from growing over the life of the
    // service.
    std::erase_if(connections, [](const auto& weak) { return weak.expired(); });
    connections.push_back(std::move(connection));
  }

  // One accept is outstanding at a time, and the handler starts the next when it is done. After an
  // accept error it does not, so the socket is gone for the rest of the run while the file queue
  // goes on.
  void accept_unix() {
    unix_listener->async_accept(asio::bind_executor(strand, [this](boost::system::error_code error,
                                                                   unix_stream::socket connection) {
      if (stopping || !unix_listener) return;
      if (error) {
        transport_print(fmt::format("resident IPC listener failed; continuing with file queue: {}",
                                    transport_error(error).message()));
        boost::system::error_code ignored;
        unix_listener->close(ignored);
        unix_listener.reset();
        return;
      }
      // Only the service's own user may talk to it; others are closed without a word.
      ucred peer{};
      socklen_t size = sizeof(peer);
      // The kernel supplies these credentials, so the peer cannot choose them. A failed query is
      // treated like a foreign user. Connections that pass are served as local, which lets their
      // requests through authorization.
      if (::getsockopt(connection.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
          peer.uid == ::geteuid()) {
        keep(serve_stream(std::move(connection), router, true));
      } else {
        boost::system::error_code ignored;
        connection.close(ignored);
      }
      // Accepting goes on after a refused peer too.
      accept_unix();
    }));
  }

  void accept_tcp() {
    tcp_listener->async_accept(
        tcp_accepted, asio::bind_executor(strand, [this](boost::system::error_code error,
                                                         tcp::socket connection) {
          if (stopping || !tcp_listener) return;
          if (error) {
            transport_print(fmt::format("resident HTTP listener stopped: {}",
                                        transport_error(error).message()));
            boost::system::error_code ignored;
            tcp_listener->close(ignored);
            tcp_listener.reset();
            return;
          }
          // The two addresses are known here: the lookup needs no system call to learn them.
          const RequestMark mark = tcp_marks_local
                                       ? loopback_connection_mark(tcp_local, tcp_accepted)
                                       : RequestMark::kRemote;
          // The next accept overwrites tcp_accepted, so the mark has to be worked out before
          // accept_tcp() is called again.
          keep(serve_http_connection(std::move(connection), router, mark));
          accept_tcp();
        }));
  }

  // On the strand: the listeners close; a connection waiting for or reading a request closes
  // now, one whose request is with the router after its answer.
  void stop() {
    stopping = true;
    boost::system::error_code ignored;
    if (unix_listener) unix_listener->close(ignored);
    if (tcp_listener) tcp_listener->close(ignored);
    for (const auto& weak : connections) {
      if (auto connection = weak.lock()) connection->stop_unless_answering();
    }
    connections.clear();
  }
};

// The wake-up of the serving loop: a watcher event (at most one remembered) or the shutdown.
struct TransportWakeUp {
  std::mutex mutex;
  std::condition_variable changed;
  // A flag and not a count: several events before the loop wakes lead to one pass. The loop clears
  // it before that pass begins, so an event arriving during the pass causes another one.
  bool permit = false;
  bool shutdown = false;

  void signal() {
    std::lock_guard lock(mutex);
    permit = true;
    changed.notify_all();
  }
  void stop() {
    std::lock_guard lock(mutex);
    shutdown = true;
    changed.notify_all();
  }
};

// A failure message printed the first time, then at most once a minute while failures go on
// (a read-only workspace would otherwise print one every 20 ms).
class TransportFailureNote {
 public:
  // Keeps a view of the prefix, so the text must outlive this object; serve() passes a string
  // literal.
  explicit TransportFailureNote(std::string_view prefix) : prefix_(prefix) {}

  void failed(const Error& error) {
    const auto now = std::chrono::steady_clock::now();
    // Failures at 0, 30 and 61 seconds print at 0 and 61: the second falls within a minute of the
    // last printed line, the third does not.
    if (printed_ && now - last_ < std::chrono::minutes(1)) return;
    printed_ = true;
    last_ = now;
    transport_print(fmt::format("{}{}", prefix_, error.to_string()));
  }
  // After a success the next failure prints at once, even within the same minute.
  void succeeded() { printed_ = false; }

 private:
  std::string_view prefix_;
  bool printed_ = false;
  std::chrono::steady_clock::time_point last_{};
};

struct TransportSocket {
  fs::path path;
  // Identifies the socket file that this service created. When it is empty, because the file could
  // not be examined, shutdown leaves the path alone.
  std::optional<ino_t> inode;
};

// Binds the workspace socket: a live one elsewhere is fatal, a stale file is replaced, a bind
// failure is printed and leaves the service without a socket.
Result<std::optional<TransportSocket>> transport_bind_socket(const fs::path& path,
                                                             TransportListeners& listeners,
                                                             asio::io_context& io) {
  struct stat existing {};
  // A socket file outlives its process, so its presence proves nothing. A successful connect shows
  // a live owner; otherwise the name must be removed, as bind fails on an existing path. lstat
  // also sees a dangling symbolic link, which would block the bind just the same.
  if (::lstat(path.c_str(), &existing) == 0) {
    bool answered = false;
    try {
      unix_stream::socket probe(io);
      boost::system::error_code error;
      probe.connect(unix_stream::endpoint(path.string()), error);
      answered = !error;
    } catch (const boost::system::system_error&) {
      // A name too long for a socket address: nobody can be listening there.
    }
    if (answered) return Error(ErrorCode::kAlreadyExists, std::string(kTransportAlreadyOwned));
    // A file that disappeared in the meantime is as good as one removed here.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return Error::from_errno(errno, path.string());
    }
  }
  // Accepted sockets take over the acceptor's executor, which puts the handlers of the Unix
  // connections on the strand.
  unix_stream::acceptor acceptor(listeners.strand);
  boost::system::error_code error;
  try {
    unix_stream::endpoint endpoint(path.string());
    acceptor.open(endpoint.protocol(), error);
    if (!error) acceptor.bind(endpoint, error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  } catch (const boost::system::system_error& thrown) {
    // The endpoint constructor throws when the path is too long for a socket address. Taking its
    // code over gives that case the same outcome as a failed bind: a printed line and service
    // through the queue.
    error = thrown.code();
  }
  if (error) {
    transport_print(fmt::format("resident IPC socket unavailable; using file queue: {}",
                                transport_error(error).message()));
    return std::optional<TransportSocket>();
  }
  TransportSocket bound{path, std::nullopt};
  // Limits the socket file to its owner. Unlike a failed bind, a failure here stops the start
  // instead of falling back to the queue.
  if (::chmod(path.c_str(), 0600) != 0) {
    // Saved first, since closing the acceptor may change errno.
    const int chmod_errno = errno;
    acceptor.close(error);
    return Error::from_errno(chmod_errno, path.string());
  }
  struct stat metadata {};
  if (::stat(path.c_str(), &metadata) == 0) bound.inode = metadata.st_ino;
  listeners.unix_listener.emplace(std::move(acceptor));
  return std::optional<TransportSocket>(std::move(bound));
}

}  // namespace

// Blocks until shutdown fires and both I/O threads have ended. An unavailable HTTP listener, queue
// watcher or socket bind is printed and the start goes on; a workspace owned by a live service, or
// a failure to find its socket path, is returned as an error. Those errors come before the I/O
// threads start, so an early return leaves no thread to join.
Status serve(const fs::path& root, const Router& router,
             const std::optional<std::string>& resident_http_bind, bool resident_http_auto_port,
             const std::optional<fs::path>& settings_path, const ShutdownSignal& shutdown) {
  // Declared before the listeners so that it is destroyed after them; their sockets depend on it.
  asio::io_context io(2);
  TransportListeners listeners(io, router, local_ipc::http_bind_is_loopback(resident_http_bind));

  // 1. The resident HTTP listener, when one is configured.
  std::optional<std::string> http_address;
  if (resident_http_bind) {
    Result<tcp::acceptor> bound =
        bind_resident_http(io, *resident_http_bind, resident_http_auto_port, settings_path);
    if (bound.ok()) {
      boost::system::error_code error;
      // Read back from the socket because the port may differ from the configured one, after a
      // port search or when port 0 was asked for.
      const tcp::endpoint local = bound->local_endpoint(error);
      if (error) return transport_error(error);
      http_address = socket_address_text(local);
      transport_print(fmt::format("Kelvarin resident HTTP listening on {}", *http_address));
      listeners.tcp_listener.emplace(std::move(*bound));
      listeners.tcp_local = local;
    } else {
      transport_print(
          fmt::format("resident HTTP listener unavailable; continuing with local transports: {}",
                      bound.error().message()));
    }
  }

  // 2-3. The wake-up, and the watcher on the queue's pending folder.
  auto wake = std::make_shared<TransportWakeUp>();
  // Stays null when the watcher cannot start, which the loop makes up for with a much shorter
  // recovery interval.
  std::unique_ptr<local_ipc::DirectoryWatcher> watcher;
  if (Result<local_ipc::QueueDirs> dirs = local_ipc::queue_dirs(root); !dirs.ok()) {
    transport_print(fmt::format("resident queue setup failed; using recovery scans: {}",
                                dirs.error().to_string()));
  } else {
    Result<std::unique_ptr<local_ipc::DirectoryWatcher>> started =
        local_ipc::DirectoryWatcher::start(dirs->pending, [wake] { wake->signal(); });
    if (started.ok()) {
      watcher = std::move(*started);
    } else {
      transport_print(fmt::format("resident queue watcher unavailable; using recovery scans: {}",
                                  started.error().message()));
    }
  }

  // 4-5. The socket.
  KELVARIN_ASSIGN_OR_RETURN(const fs::path path, local_ipc::socket_path(root));
  KELVARIN_ASSIGN_OR_RETURN(std::optional<TransportSocket> socket,
                            transport_bind_socket(path, listeners, io));

  // 6-7. The start is over, with or without a socket.
  {
    std::error_code ignored;
    fs::remove(local_ipc::startup_marker_path(path), ignored);
  }
  if (socket) {
    transport_print(fmt::format("Kelvarin resident IPC listening on {}", socket->path.string()));
  }
  // Where this service listens, for a second one that finds the workspace owned.
  {
    std::vector<std::string> listening;
    if (socket) listening.push_back(socket->path.string());
    if (http_address) listening.push_back("http://" + *http_address);
    memory_api::workspace::record_workspace_owner_listeners(root, listening);
  }

  // Connections are accepted and served on the I/O threads from here on.
  if (listeners.unix_listener) asio::post(listeners.strand, [&] { listeners.accept_unix(); });
  if (listeners.tcp_listener) asio::post(listeners.strand, [&] { listeners.accept_tcp(); });
  // Keeps run() from returning while there is nothing to do, for instance when neither listener
  // could be bound. Without it the threads could end before the first connection or the final
  // stop().
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&io] {
      while (true) {
        try {
          // A normal return means that no work is left. An exception leaves run() without stopping
          // the context, so calling it again carries on with the remaining handlers.
          io.run();
          return;
        } catch (const std::exception& e) {
          // A fault in one connection's handler ends that connection only.
          transport_print(fmt::format("resident connection failed: {}", e.what()));
        }
      }
    });
  }
  // The signal may hold this callback after serve() has returned, so the callback shares ownership
  // of wake. If the event has already fired, it runs at once and the loop below ends before its
  // first pass.
  shutdown.on_trigger([wake] { wake->stop(); });

  // 8. Queue passes on every wake-up and on the recovery interval, whose first tick is now.
  const auto interval = watcher ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(20);
  // A first tick that is already due makes the loop scan at once and pick up requests queued
  // before the start.
  auto next_tick = std::chrono::steady_clock::now();
  TransportFailureNote recovery_note("resident file-queue recovery scan failed: ");
  while (true) {
    bool woken = false;
    {
      std::unique_lock lock(wake->mutex);
      // Ends on an event, on shutdown or when the tick is due; the predicate filters out spurious
      // wake-ups. The lock is released before any pass runs, so the watcher's thread does not wait
      // for the queue.
      wake->changed.wait_until(lock, next_tick, [&] { return wake->permit || wake->shutdown; });
      // Shutdown is tested first: an event still pending at that moment gets no further pass.
      if (wake->shutdown) break;
      woken = wake->permit;
      wake->permit = false;
    }
    if (woken) {
      Status pass = process_queue_once(root, router);
      if (!pass.ok()) {
        transport_print(
            fmt::format("resident file-queue poll failed: {}", pass.error().to_string()));
      }
    }
    // An event does not postpone the tick. If the pass it caused lasted beyond next_tick, a
    // recovery scan follows in the same turn.
    if (std::chrono::steady_clock::now() >= next_tick) {
      Status pass = process_queue_once(root, router);
      if (pass.ok()) {
        recovery_note.succeeded();
      } else {
        recovery_note.failed(pass.error());
      }
      // Counted from the end of the scan, so slow scans do not pile up: one that takes 300 ms with
      // an interval of 1000 ms starts about every 1300 ms.
      next_tick = std::chrono::steady_clock::now() + interval;
    }
  }

  // Shutdown: no new connections; answers already with the router are still sent.
  asio::post(listeners.strand, [&] { listeners.stop(); });
  // By now another service may have put its own socket at this path. Comparing inodes keeps this
  // one from removing a file it did not create.
  if (socket && socket->inode) {
    struct stat metadata {};
    if (::stat(socket->path.c_str(), &metadata) == 0 && metadata.st_ino == *socket->inode) {
      ::unlink(socket->path.c_str());
    }
  }
  transport_print(fmt::format("Kelvarin resident stopped on {}", path.string()));
  watcher.reset();
  // Must come before the joins, which would otherwise wait for ever. With the guard gone, run()
  // returns on each thread once the stop handler and the remaining connections have finished their
  // work.
  work.reset();
  for (std::thread& thread : threads)
    thread.join();
  return ok_status();
}

}  // namespace kelvarin::server
