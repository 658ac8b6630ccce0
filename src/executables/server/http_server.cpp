/*
 * Serves a router over TCP or local stream sockets until a shutdown event fires. The accept loop
 * gives each connection its own strand and session; a session reads a head, then a body, hands the
 * request to the router, writes the answer once the responder has posted it back to the strand,
 * and then reads again or closes. The server holds its sessions weakly, since their pending
 * operations keep them alive. When the event fires, the listener closes and the sessions are told
 * to stop, so the I/O context runs out of work and run_until returns.
 */
#include "executables/server/http_server.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace kelvarin::executables::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

// ---- shutdown signal ------------------------------------------------------------------------

namespace http_server_detail {

// The thread that waits for SIGINT and SIGTERM on behalf of a ShutdownSignal.
struct HttpSignalWatcher {
  asio::io_context context{1};
  // Declared after the context it is built on, so it is also destroyed before it.
  asio::signal_set signals{context};
  std::thread thread;

  // The context is stopped first: the thread may be waiting for a signal that does not come, and
  // join would then block for good.
  ~HttpSignalWatcher() {
    context.stop();
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();  // the last copy went on the watcher's own thread
    } else {
      thread.join();
    }
  }
};

}  // namespace http_server_detail

struct ShutdownSignal::Shared {
  std::mutex mutex;
  bool fired = false;                            // guarded by mutex
  std::vector<std::function<void()>> callbacks;  // guarded by mutex
  std::unique_ptr<http_server_detail::HttpSignalWatcher>
      watcher;  // set once, before the event is shared
};

ShutdownSignal::ShutdownSignal() : shared_(std::make_shared<Shared>()) {}

// The flag is set and the list taken under one lock, so of several concurrent triggers one runs
// the callbacks. They run after the lock is released, which lets a callback call triggered() or
// on_trigger() on the same event without deadlock.
void ShutdownSignal::trigger() const {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->fired) return;
    shared_->fired = true;
    callbacks.swap(shared_->callbacks);
  }
  for (auto& callback : callbacks)
    callback();
}

bool ShutdownSignal::triggered() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->fired;
}

// The check and the push share one lock, so a callback is either in the list that trigger() takes
// or sees the flag set and runs here, on the caller's thread. It cannot fall between the two.
void ShutdownSignal::on_trigger(std::function<void()> callback) const {
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->fired) {
      shared_->callbacks.push_back(std::move(callback));
      return;
    }
  }
  callback();
}

ShutdownSignal shutdown_signal() {
  ShutdownSignal event;
  auto watcher = std::make_unique<http_server_detail::HttpSignalWatcher>();
  boost::system::error_code error;
  watcher->signals.add(SIGTERM, error);
  if (error) {
    std::fprintf(stderr, "install SIGTERM handler: %s\n", error.message().c_str());
    std::abort();
  }
  bool sigint_ok = !watcher->signals.add(SIGINT, error);
  // No callback is registered yet at this point; those added later find the event fired and run at
  // once.
  if (!sigint_ok) event.trigger();
  // The watcher holds the event's state only weakly, so that dropping every copy ends it.
  std::weak_ptr<ShutdownSignal::Shared> weak = event.shared_;
  // Started before the thread, because run() returns immediately on a context that has no work.
  // One wait is enough, as the event fires once.
  watcher->signals.async_wait([weak](const boost::system::error_code& wait_error, int) {
    if (wait_error == asio::error::operation_aborted) return;
    if (auto shared = weak.lock()) {
      // Wraps the locked state in a fresh handle so that trigger() can be reused.
      ShutdownSignal fired;
      fired.shared_ = std::move(shared);
      fired.trigger();
    }
  });
  // The thread gets a plain pointer because ownership moves into the shared state below; the heap
  // object keeps its address through that move.
  http_server_detail::HttpSignalWatcher* raw = watcher.get();
  watcher->thread = std::thread([raw] { raw->context.run(); });
  event.shared_->watcher = std::move(watcher);
  return event;
}

// ---- connections ----------------------------------------------------------------------------

namespace {

// Changes ASCII letters only, whatever the locale: 'A' is 65 and becomes 97, 'a', so
// "Content-Type" turns into "content-type". Bytes outside A to Z stay as they are.
std::string http_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

}  // namespace

namespace http_server_detail {

// One connection: requests one after another (keep-alive), each answered before the next is
// read. Every member is touched on the connection's strand only.
template <class Protocol>
class HttpSession : public HttpConnection,
                    public std::enable_shared_from_this<HttpSession<Protocol>> {
 public:
  using Stream = beast::basic_stream<Protocol, asio::any_io_executor, beast::unlimited_rate_policy>;

  HttpSession(typename Protocol::socket socket, const Router& router, RequestMark mark)
      : stream_(std::move(socket)), router_(router), mark_(mark) {}

  // Kept apart from the constructor because shared_from_this() works only once a shared_ptr owns
  // the session. The dispatch moves the first read onto the connection's own strand, as the caller
  // may be on another one.
  void start() {
    asio::dispatch(stream_.get_executor(), [self = this->shared_from_this()] { self->read(); });
  }

  // Shutdown: an idle connection closes now, a busy one after its answer.
  void stop() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      // A busy session notices the flag later: fill() then announces the close in the answer, and
      // read() refuses to start another request.
      self->stopping_ = true;
      if (self->idle_) {
        beast::error_code ignored;
        // Closing cancels the pending head read, whose handler gets an error and ends the session.
        self->stream_.socket().close(ignored);
      }
    });
  }

  // Stricter than stop(): it also cuts off a request whose body is still arriving and a connection
  // that is lingering, because answering_ is false in both states.
  void stop_unless_answering() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      self->stopping_ = true;
      if (!self->answering_) self->close();
    });
  }

 private:
  void read() {
    // Catches a stop that came while an answer marked keep-alive was already being written.
    if (stopping_) return close();
    idle_ = true;
    // A Beast parser takes one message, so each request gets a new one. buffer_ is kept, since it
    // may already hold the first bytes of the next request.
    parser_.emplace();
    // Content-Length is checked against the limit once the head is read, so that an oversized
    // request still has a complete head for the router to route and answer. (No limit is the
    // largest one: Beast compares a Content-Length with an empty limit as if it were exceeded.)
    parser_->body_limit(std::numeric_limits<uint64_t>::max());
    parser_->header_limit(64 * 1024);  // room for long bearer tokens
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = this->shared_from_this()](beast::error_code error, size_t) {
                              self->on_header(error);
                            });
  }

  // A peer that closes between requests also arrives here as an error, and the session ends
  // without an answer.
  void on_header(beast::error_code error) {
    idle_ = false;
    if (error) return close();
    const size_t limit = router_.body_limit();
    boost::optional<uint64_t> length = parser_->content_length();
    // With a limit of 100, a Content-Length of 100 is read and one of 101 is refused here, before
    // any body is read.
    if (length && *length > limit) return dispatch(/*too_large=*/true);
    // A chunked body has no length to check in advance, so the parser enforces the limit while it
    // reads; on_body() handles the overrun.
    parser_->body_limit(limit);
    // A client that waits for the go-ahead before it sends its body gets it now.
    if (!parser_->is_done() &&
        beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
      // The message must outlive the asynchronous write, so the completion handler holds a share
      // of it. The answers in write() do the same.
      auto go_ahead = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                         parser_->get().version());
      http::async_write(
          stream_, *go_ahead,
          [self = this->shared_from_this(), go_ahead](beast::error_code write_error, size_t) {
            if (write_error) return self->close();
            self->read_body();
          });
      return;
    }
    read_body();
  }

  void read_body() {
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code read_error, size_t) {
                       self->on_body(read_error);
                     });
  }

  void on_body(beast::error_code error) {
    // Reached when a body without a declared length grows past the limit. It takes the same path
    // as an oversized Content-Length, so the router still answers it.
    if (error == http::error::body_limit) return dispatch(/*too_large=*/true);
    if (error) return close();
    dispatch(/*too_large=*/false);
  }

  // Copies the parsed message into an HttpRequest, sets its local mark and passes it to the
  // router. With too_large the body stays empty and the flag tells the router why. Everything
  // needed for the answer is saved in members first, because write() runs later.
  void dispatch(bool too_large) {
    http::request<http::string_body>& message = parser_->get();
    HttpRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message) {
      auto name = field.name_string();
      auto value = field.value();
      // Names are lower-cased here, and a header sent twice stays as two entries in order of
      // arrival.
      request.headers.emplace_back(http_lower(std::string_view(name.data(), name.size())),
                                   std::string(value.data(), value.size()));
    }
    request.body_too_large = too_large;
    if (!too_large) request.body = std::move(message.body());
    switch (mark_) {
      case RequestMark::kRemote:
        request.local_ipc = false;
        break;
      case RequestMark::kLocal:
        request.local_ipc = true;
        break;
      case RequestMark::kLocalIfBrowserSafe:
        // Looks up headers through the request, so it has to come after the loop that fills them.
        request.local_ipc = browser_request_allowed(
            [&request](std::string_view name) { return request.header(name); },
            /*authentication_configured=*/false);
        // Set whatever the browser check says: a request that fails it is not local but still
        // counts as coming from the same user.
        request.peer = PeerUser::kSameUser;
        break;
      case RequestMark::kOtherUser:
        request.local_ipc = false;
        request.peer = PeerUser::kOtherUser;
        break;
    }
    head_only_ = message.method() == http::verb::head;
    version_ = message.version();
    // The rest of an oversized body is never read: the connection closes after the answer.
    keep_alive_ = message.keep_alive() && !too_large;
    lingering_ = too_large;
    answering_ = true;

    // The answer comes from another thread; until then this connection is outstanding work of
    // its execution context.
    auto work = std::make_shared<asio::any_io_executor>(
        asio::prefer(stream_.get_executor(), asio::execution::outstanding_work.tracked));
    // The responder may be called on any thread, so it only posts to the strand, where write() can
    // touch the members. The captured self keeps the session alive while the router works.
    router_.dispatch(std::move(request),
                     [self = this->shared_from_this(), work](HttpResponse response) {
                       asio::post(self->stream_.get_executor(),
                                  [self, work, response = std::move(response)]() mutable {
                                    self->write(std::move(response));
                                  });
                     });
  }

  // Copies the headers with set, which replaces: a name listed twice keeps its last value. The
  // stop flag is read here, at answer time, so a shutdown during handling turns the connection to
  // close.
  template <class Body>
  void fill(http::response<Body>& out, const HttpResponse& response) {
    for (const auto& [name, value] : response.headers)
      out.set(name, value);
    out.keep_alive(keep_alive_ && !stopping_);
  }

  void write(HttpResponse response) {
    const auto status = static_cast<http::status>(response.status);
    if (head_only_) {
      auto out = std::make_shared<http::response<http::empty_body>>(status, version_);
      fill(*out, response);
      // A HEAD answer states the length the body would have, without sending it: a 512-byte body
      // gives Content-Length 512 and no bytes after the head.
      out->content_length(response.body.size());
      http::async_write(stream_, *out,
                        [self = this->shared_from_this(), out](beast::error_code e, size_t) {
                          self->on_write(e, out->keep_alive());
                        });
      return;
    }
    auto out = std::make_shared<http::response<http::string_body>>(status, version_);
    fill(*out, response);
    out->body() = std::move(response.body);
    // Derives Content-Length from the body, so it must follow the line that sets the body.
    out->prepare_payload();
    http::async_write(stream_, *out,
                      [self = this->shared_from_this(), out](beast::error_code e, size_t) {
                        self->on_write(e, out->keep_alive());
                      });
  }

  // Decides what follows an answer. lingering_ is tested before keep_alive because an oversized
  // request also has keep-alive off, and the other order would close at once without draining.
  void on_write(beast::error_code error, bool keep_alive) {
    answering_ = false;
    if (error) return close();
    if (lingering_) return linger();
    if (!keep_alive) return close();
    read();
  }

  // After refusing an oversized body: stop sending, then read and drop what the client still
  // sends for a short while, so that it sees the answer rather than a reset connection.
  void linger() {
    beast::error_code ignored;
    stream_.socket().shutdown(asio::socket_base::shutdown_send, ignored);
    // One deadline for the whole drain, not renewed by drain(): a client that sends a little every
    // second is still cut off after two.
    stream_.expires_after(std::chrono::seconds(2));
    drain();
  }

  // Overwrites the same buffer on each round and ends on the first error, which is either the
  // client's close or the deadline.
  void drain() {
    stream_.async_read_some(asio::buffer(discard_),
                            [self = this->shared_from_this()](beast::error_code error, size_t) {
                              if (error) return self->close();
                              self->drain();
                            });
  }

  // Can run more than once for a session, for example after stop() has closed the socket; errors
  // from a socket already closed are dropped.
  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(asio::socket_base::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  // Takes over the socket's executor, which for accepted TCP connections is a strand made for that
  // connection.
  Stream stream_;
  const Router& router_;
  RequestMark mark_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::array<char, 64 * 1024> discard_{};
  // Beast's encoding of the version, major times ten plus minor: 11 is HTTP/1.1.
  unsigned version_ = 11;
  bool head_only_ = false;
  bool keep_alive_ = true;
  bool lingering_ = false;
  // True from the start of a head read until it completes, so a connection with half a head
  // received still counts as idle.
  bool idle_ = false;
  bool answering_ = false;  // from the request's dispatch until its answer is written
  bool stopping_ = false;
};

// The caller may drop the returned pointer: the session lives on through its pending operations.
// The pointer only serves to stop it.
template <class Protocol>
std::shared_ptr<HttpConnection> http_start_session(typename Protocol::socket socket,
                                                   const Router& router, RequestMark mark) {
  auto session = std::make_shared<HttpSession<Protocol>>(std::move(socket), router, mark);
  session->start();
  return session;
}

}  // namespace http_server_detail

namespace {

// Splits at the last colon, so "[::1]:8080" gives "[::1]" and "8080", and then the brackets come
// off to leave "::1". Text without a colon or with nothing after it is an error; an empty host, as
// in ":8080", passes.
Result<std::pair<std::string, std::string>> http_split_host_port(std::string_view text) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == text.size()) {
    return Error(ErrorCode::kInvalidArgument, fmt::format("invalid bind address {}", text));
  }
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::pair<std::string, std::string>(std::string(host),
                                             std::string(text.substr(colon + 1)));
}

}  // namespace

std::shared_ptr<HttpConnection> serve_http_connection(tcp::socket socket, const Router& router,
                                                      RequestMark mark) {
  return http_server_detail::http_start_session<tcp>(std::move(socket), router, mark);
}

std::shared_ptr<HttpConnection> serve_http_connection(
    asio::local::stream_protocol::socket socket, const Router& router, RequestMark mark) {
  return http_server_detail::http_start_session<asio::local::stream_protocol>(std::move(socket),
                                                                              router, mark);
}

// Converts the number to Beast's enum to find the phrase; a number Beast does not know gets its
// placeholder text.
std::string http_status_line(uint16_t status) {
  const beast::string_view reason = http::obsolete_reason(http::int_to_status(status));
  return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
}

// ---- the server -----------------------------------------------------------------------------

struct TcpServer::Impl {
  // Zero threads become one, since the thread that calls run_until always serves.
  Impl(Router r, size_t threads)
      : io_threads(std::max<size_t>(threads, 1)),
        context(static_cast<int>(io_threads)),
        acceptor(asio::make_strand(context)),
        router(std::move(r)) {}

  // Each new socket gets its own strand, while the handler runs on the acceptor's strand, which
  // guards stopping and sessions. The next accept is started after a failed one too, so a single
  // error does not end serving.
  void accept() {
    acceptor.async_accept(
        asio::make_strand(context), [this](beast::error_code error, tcp::socket socket) {
          if (stopping) return;
          if (!error) {
            // Drops entries of finished connections at each accept, so the list does not grow with
            // every connection ever served.
            std::erase_if(sessions, [](const auto& weak) { return weak.expired(); });
            sessions.push_back(serve_http_connection(std::move(socket), router,
                                                     RequestMark::kRemote));
          }
          accept();
        });
  }

  // On the acceptor's strand.
  void stop() {
    // Closing the acceptor completes the pending accept with an error; its handler sees stopping
    // and starts no new one, which removes the listener's work from the context.
    if (stopping) return;
    stopping = true;
    beast::error_code ignored;
    acceptor.close(ignored);
    for (const auto& weak : sessions) {
      if (auto session = weak.lock()) session->stop();
    }
    sessions.clear();
  }

  // Declared before the context, whose initializer reads it.
  size_t io_threads;
  asio::io_context context;
  tcp::acceptor acceptor;
  // Touched on the acceptor's strand only.
  bool stopping = false;
  std::vector<std::weak_ptr<HttpConnection>> sessions;
  // Last, so that it goes first: its pools finish their work while the I/O objects still exist.
  Router router;
};

TcpServer::TcpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpServer::TcpServer(TcpServer&&) noexcept = default;
TcpServer& TcpServer::operator=(TcpServer&&) noexcept = default;
TcpServer::~TcpServer() = default;

Result<TcpServer> TcpServer::bind(AppState state, std::string_view bind_host_port) {
  return bind(app_router(std::move(state)), bind_host_port);
}

Result<TcpServer> TcpServer::bind(Router router, std::string_view bind_host_port,
                                  std::size_t io_threads) {
  KELVARIN_ASSIGN_OR_RETURN(auto host_port, http_split_host_port(bind_host_port));
  auto impl = std::make_shared<Impl>(std::move(router), io_threads);
  beast::error_code error;
  tcp::resolver resolver(impl->context);
  // Passive makes an empty host mean all interfaces, and numeric_service accepts a port number but
  // no service name such as "http".
  auto endpoints = resolver.resolve(host_port.first, host_port.second,
                                    tcp::resolver::passive | tcp::resolver::numeric_service, error);
  if (error) {
    return Error(
        fmt::format("cannot resolve bind address {}: {}", bind_host_port, error.message()));
  }
  for (const auto& entry : endpoints) {
    tcp::endpoint endpoint = entry.endpoint();
    beast::error_code attempt;
    impl->acceptor.open(endpoint.protocol(), attempt);
    // Must come before bind to have an effect; it lets a restarted server take its port again
    // while old connections are still in TIME_WAIT.
    if (!attempt) impl->acceptor.set_option(asio::socket_base::reuse_address(true), attempt);
    if (!attempt) impl->acceptor.bind(endpoint, attempt);
    if (!attempt) impl->acceptor.listen(asio::socket_base::max_listen_connections, attempt);
    if (!attempt) return TcpServer(std::move(impl));
    error = attempt;
    beast::error_code ignored;
    // The acceptor must be closed before the next address can open it, perhaps with the other IP
    // version. The error reported in the end is that of the last address tried.
    impl->acceptor.close(ignored);
  }
  if (!error) error = asio::error::host_not_found;
  return Error(fmt::format("cannot bind {}: {}", bind_host_port, error.message()));
}

std::string TcpServer::local_address() const {
  beast::error_code error;
  tcp::endpoint endpoint = impl_->acceptor.local_endpoint(error);
  if (endpoint.address().is_v6()) {
    return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  }
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

// Asks the socket rather than the bind text, so after binding to port 0 this is the port the
// system picked.
uint16_t TcpServer::port() const {
  beast::error_code error;
  return impl_->acceptor.local_endpoint(error).port();
}

// Registers the stop, queues the first accept, then runs the context on io_threads threads, this
// one included. It returns when no work is left.
Status TcpServer::run_until(const ShutdownSignal& shutdown) {
  std::weak_ptr<Impl> weak = impl_;
  // Holds the server weakly, so an event that outlives it does not keep it alive. If the event has
  // already fired, the stop is queued ahead of the accept, which then fails on the closed listener
  // and ends.
  shutdown.on_trigger([weak] {
    if (auto impl = weak.lock()) {
      asio::post(impl->acceptor.get_executor(), [raw = impl.get()] { raw->stop(); });
    }
  });
  asio::post(impl_->acceptor.get_executor(), [raw = impl_.get()] { raw->accept(); });

  std::exception_ptr failure;
  std::mutex failure_mutex;
  auto run = [&] {
    try {
      impl_->context.run();
    } catch (...) {
      std::lock_guard lock(failure_mutex);
      if (!failure) failure = std::current_exception();
      // Makes the other threads return from run() as well, so the joins below finish; the first
      // exception is the one reported.
      impl_->context.stop();
    }
  };
  std::vector<std::thread> threads;
  // Starts at 1 because this thread is the first of the pool: with io_threads 2, one thread is
  // added.
  for (size_t i = 1; i < impl_->io_threads; ++i)
    threads.emplace_back(run);
  run();
  for (std::thread& thread : threads)
    thread.join();
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      return Error(fmt::format("serving failed: {}", e.what()));
    }
  }
  return Status();
}

}  // namespace kelvarin::executables::server
