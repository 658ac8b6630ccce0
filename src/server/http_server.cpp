#include "server/http_server.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "common/ascii.hpp"

namespace kelvarin::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

// ---- shutdown signal ------------------------------------------------------------------------

namespace http_server_detail {

// The thread that waits for SIGINT and SIGTERM on behalf of a ShutdownSignal. The thread holds a
// reference of its own: the event's last copy may go inside a handler that runs on this very
// context, which must then live on until run() has returned.
struct HttpSignalWatcher {
  asio::io_context context{1};
  asio::signal_set signals{context};
  std::thread thread;

  // The event lets go: the thread stops; another thread waits for it, the watcher's own thread
  // leaves it to finish on its own reference.
  void release() {
    context.stop();
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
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
  // Set once, before the event is shared.
  std::shared_ptr<http_server_detail::HttpSignalWatcher> watcher;

  ~Shared() {
    if (watcher) watcher->release();
  }
};

ShutdownSignal::ShutdownSignal() : shared_(std::make_shared<Shared>()) {}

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
  auto watcher = std::make_shared<http_server_detail::HttpSignalWatcher>();
  boost::system::error_code error;
  watcher->signals.add(SIGTERM, error);
  if (error) {
    std::fprintf(stderr, "install SIGTERM handler: %s\n", error.message().c_str());
    std::abort();
  }
  bool sigint_ok = !watcher->signals.add(SIGINT, error);
  if (!sigint_ok) event.trigger();
  // The watcher holds the event's state only weakly, so that dropping every copy ends it.
  std::weak_ptr<ShutdownSignal::Shared> weak = event.shared_;
  watcher->signals.async_wait([weak](const boost::system::error_code& wait_error, int) {
    if (wait_error == asio::error::operation_aborted) return;
    if (auto shared = weak.lock()) {
      ShutdownSignal fired;
      fired.shared_ = std::move(shared);
      fired.trigger();
    }
  });
  watcher->thread = std::thread([watcher] { watcher->context.run(); });
  event.shared_->watcher = std::move(watcher);
  return event;
}

// ---- connections ----------------------------------------------------------------------------

namespace {

// After refusing a request whose rest is left unread (or that stalled): how long what the client
// still sends is read and dropped, so that it sees the answer rather than a reset connection.
constexpr std::chrono::seconds kHttpLinger{2};
// The most a single read asks for.
constexpr std::size_t kHttpReadSize = 64 * 1024;

// The refusals of a request head, in the style of the router's own rejections.
std::string http_line_too_long() {
  return fmt::format("Failed to read the request: the request line is longer than {} bytes",
                     kHttpRequestLineLimit);
}
std::string http_head_too_large() {
  return fmt::format("Failed to read the request: the head is longer than {} bytes",
                     kHttpHeadLimit);
}
std::string http_too_many_fields() {
  return fmt::format("Failed to read the request: more than {} header fields",
                     kHttpHeaderFieldLimit);
}

// The executor a connection's strand runs on: a strand that the socket shares with others (a
// listener's) would serialise every connection, so each connection gets a strand of its own.
asio::any_io_executor http_connection_executor(const asio::any_io_executor& executor) {
  if (const auto* shared = executor.target<asio::strand<asio::io_context::executor_type>>()) {
    return shared->get_inner_executor();
  }
  return executor;
}

}  // namespace

namespace http_server_detail {

// One connection: requests one after another (keep-alive), each answered before the next is
// read. Every member is touched on the connection's strand only.
//
// One timer serves every deadline and is re-armed lazily: it wakes at the deadline or after the
// shortest deadline step, whichever comes first, and a deadline set later is never earlier than
// its wake-up, so a request in the steady state costs no timer operation.
template <class Protocol>
class HttpSession : public HttpConnection,
                    public std::enable_shared_from_this<HttpSession<Protocol>> {
 public:
  using Socket = typename Protocol::socket;
  using Clock = std::chrono::steady_clock;

  HttpSession(Socket socket, const Router& router, RequestMark mark, const HttpDeadlines& deadlines)
      : socket_(std::move(socket)),
        strand_(asio::make_strand(http_connection_executor(socket_.get_executor()))),
        timer_(strand_),
        router_(router),
        mark_(mark),
        deadlines_(deadlines),
        timer_step_(
            std::max(std::min(deadlines.head, deadlines.body), std::chrono::milliseconds(1))) {}

  void start() {
    asio::dispatch(strand_, [self = this->shared_from_this()] { self->next_request(true); });
  }

  // Shutdown: a connection waiting for or reading a head closes now, a busy one after its answer.
  void stop() override {
    asio::post(strand_, [self = this->shared_from_this()] {
      self->stopping_ = true;
      if (self->phase_ == Phase::kIdle || self->phase_ == Phase::kHead) self->close();
    });
  }

  void stop_unless_answering() override {
    asio::post(strand_, [self = this->shared_from_this()] {
      self->stopping_ = true;
      if (self->phase_ != Phase::kAnswering && self->phase_ != Phase::kWriting) self->close();
    });
  }

 private:
  enum class Phase {
    kIdle,       // waiting for the first byte of a request
    kHead,       // reading a request head
    kBody,       // reading a request body
    kAnswering,  // the request is with the router
    kWriting,    // its answer is being written
    kLingering,  // after refusing a request: reading and dropping what the client still sends
    kClosed,
  };

  // ---- reading ----

  void next_request(bool fresh) {
    if (stopping_) return close();
    phase_ = Phase::kIdle;
    fresh_ = fresh;
    parser_.emplace();
    // Content-Length is checked against the limit once the head is read, so that an oversized
    // request still has a complete head for the router to route and answer. (No limit is the
    // largest one: Beast compares a Content-Length with an empty limit as if it were exceeded.)
    parser_->body_limit(std::numeric_limits<uint64_t>::max());
    parser_->header_limit(static_cast<uint32_t>(kHttpHeadLimit));
    line_checked_ = false;
    version_ = 11;
    head_only_ = false;
    keep_alive_ = true;
    lingering_ = false;
    const Clock::time_point now = Clock::now();
    set_deadline(now, now + (fresh ? deadlines_.head : deadlines_.idle));
    if (buffer_.size() > 0) return on_bytes(now);  // the next request came with the last one
    read_some();
  }

  void read_some() {
    if (timed_out_) return answer_time_out();
    auto space = buffer_.prepare(beast::read_size(buffer_, kHttpReadSize));
    socket_.async_read_some(
        space, asio::bind_executor(strand_, [self = this->shared_from_this()](
                                                beast::error_code error, size_t bytes) {
          self->on_read(error, bytes);
        }));
  }

  void on_read(beast::error_code error, size_t bytes) {
    buffer_.commit(bytes);
    if (phase_ == Phase::kClosed) return;
    if (timed_out_) return answer_time_out();
    // A request never ends with the connection, so an end of stream ends it unanswered.
    if (error) return close();
    if (phase_ == Phase::kLingering) {
      buffer_.consume(buffer_.size());
      return read_some();
    }
    on_bytes(Clock::now());
  }

  void on_bytes(Clock::time_point now) {
    if (phase_ == Phase::kIdle) {
      phase_ = Phase::kHead;
      // A fresh connection's head counts from the connection's start.
      if (!fresh_) set_deadline(now, now + deadlines_.head);
    } else if (phase_ == Phase::kBody) {
      set_deadline(now, now + deadlines_.body);
    }
    if (phase_ == Phase::kHead) return parse_head();
    parse_body();
  }

  void parse_head() {
    if (!line_checked_) {
      // The request line is measured before the parser sees it, so that an over-long one is told
      // apart from a large head.
      const auto* data = static_cast<const char*>(buffer_.data().data());
      const size_t size = buffer_.size();
      const auto* end = static_cast<const char*>(
          std::memchr(data, '\n', std::min(size, kHttpRequestLineLimit + 2)));
      if (end == nullptr) {
        if (size >= kHttpRequestLineLimit + 2) return refuse(414, http_line_too_long());
        return read_some();
      }
      size_t line = static_cast<size_t>(end - data);
      if (line > 0 && data[line - 1] == '\r') --line;
      if (line > kHttpRequestLineLimit) return refuse(414, http_line_too_long());
      line_checked_ = true;
    }
    beast::error_code error;
    buffer_.consume(parser_->put(buffer_.data(), error));
    if (error == http::error::need_more) return read_some();
    if (error == http::error::header_limit) return refuse(431, http_head_too_large());
    if (error) return close();  // not HTTP
    on_head(Clock::now());
  }

  void on_head(Clock::time_point now) {
    const http::request<http::string_body>& message = parser_->get();
    version_ = message.version();
    size_t fields = 0;
    for (auto it = message.begin(); it != message.end() && fields <= kHttpHeaderFieldLimit; ++it)
      ++fields;
    if (fields > kHttpHeaderFieldLimit) return refuse(431, http_too_many_fields());
    const size_t limit = router_.body_limit();
    boost::optional<uint64_t> length = parser_->content_length();
    if (length && *length > limit) return dispatch(/*too_large=*/true);
    parser_->body_limit(limit);
    if (parser_->is_done()) return dispatch(/*too_large=*/false);
    phase_ = Phase::kBody;
    parser_->eager(true);
    set_deadline(now, now + deadlines_.body);
    // A client that waits for the go-ahead before it sends its body gets it now.
    if (beast::iequals(message[http::field::expect], "100-continue")) {
      auto go_ahead =
          std::make_shared<http::response<http::empty_body>>(http::status::continue_, version_);
      http::async_write(socket_, *go_ahead,
                        asio::bind_executor(strand_, [self = this->shared_from_this(), go_ahead](
                                                         beast::error_code error, size_t) {
                          if (error) return self->close();
                          self->parse_body();
                        }));
      return;
    }
    parse_body();
  }

  void parse_body() {
    while (buffer_.size() > 0) {
      beast::error_code error;
      const size_t used = parser_->put(buffer_.data(), error);
      buffer_.consume(used);
      if (error == http::error::body_limit) return dispatch(/*too_large=*/true);
      if (error == http::error::need_more) break;
      if (error) return close();
      if (parser_->is_done()) return dispatch(/*too_large=*/false);
      if (used == 0) break;
    }
    read_some();
  }

  // ---- answering ----

  void dispatch(bool too_large) {
    http::request<http::string_body>& message = parser_->get();
    HttpRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message) {
      auto name = field.name_string();
      auto value = field.value();
      request.headers.emplace_back(common::ascii::lower(std::string_view(name.data(), name.size())),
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
        request.local_ipc = browser_request_allowed(
            [&request](std::string_view name) { return request.header(name); },
            /*authentication_configured=*/false);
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
    phase_ = Phase::kAnswering;

    // The answer comes from another thread; until then this connection is outstanding work of
    // its execution context.
    auto work = std::make_shared<asio::any_io_executor>(
        asio::prefer(socket_.get_executor(), asio::execution::outstanding_work.tracked));
    router_.dispatch(
        std::move(request), [self = this->shared_from_this(), work](HttpResponse response) {
          asio::post(self->strand_, [self, work, response = std::move(response)]() mutable {
            self->write(std::move(response));
          });
        });
  }

  // A request refused before it reached the router; the rest of it is left unread.
  void refuse(uint16_t status, std::string reason) {
    keep_alive_ = false;
    lingering_ = true;
    phase_ = Phase::kAnswering;
    write(HttpResponse::text(status, std::move(reason)));
  }

  // A head or body stalled past its deadline. A peer that drips its request may still send, so
  // the connection lingers after the answer as after a refusal.
  void answer_time_out() {
    timed_out_ = false;
    const bool head = phase_ != Phase::kBody;
    keep_alive_ = false;
    lingering_ = true;
    head_only_ = false;
    phase_ = Phase::kAnswering;
    write(HttpResponse::text(
        408, fmt::format("Failed to read the request: the {} did not arrive in time",
                         head ? "head" : "body")));
  }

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
      out->content_length(response.body.size());
      return send(std::move(out));
    }
    auto out = std::make_shared<http::response<http::string_body>>(status, version_);
    fill(*out, response);
    out->body() = std::move(response.body);
    out->prepare_payload();
    send(std::move(out));
  }

  // The answer goes out piece by piece, so that the write deadline counts from the peer's last
  // progress rather than from the start of a large answer.
  template <class Body>
  void send(std::shared_ptr<http::response<Body>> out) {
    phase_ = Phase::kWriting;
    send_piece(std::move(out), std::make_shared<http::response_serializer<Body>>(*out));
  }

  template <class Body>
  void send_piece(std::shared_ptr<http::response<Body>> out,
                  std::shared_ptr<http::response_serializer<Body>> serializer) {
    const Clock::time_point now = Clock::now();
    set_deadline(now, now + deadlines_.write);
    http::async_write_some(
        socket_, *serializer,
        asio::bind_executor(strand_, [self = this->shared_from_this(), out, serializer](
                                         beast::error_code error, size_t) {
          if (self->phase_ == Phase::kClosed) return;
          if (error) return self->close();
          if (!serializer->is_done()) return self->send_piece(out, serializer);
          self->on_write(error, out->keep_alive());
        }));
  }

  void on_write(beast::error_code error, bool keep_alive) {
    if (phase_ == Phase::kClosed) return;
    if (error) return close();
    if (lingering_) return linger();
    if (!keep_alive) return close();
    next_request(false);
  }

  // After refusing a request: stop sending, then read and drop what the client still sends for
  // a short while.
  void linger() {
    beast::error_code ignored;
    socket_.shutdown(asio::socket_base::shutdown_send, ignored);
    phase_ = Phase::kLingering;
    const Clock::time_point now = Clock::now();
    set_deadline(now, now + kHttpLinger);
    buffer_.consume(buffer_.size());
    read_some();
  }

  void close() {
    if (phase_ == Phase::kClosed) return;
    phase_ = Phase::kClosed;
    beast::error_code ignored;
    socket_.shutdown(asio::socket_base::shutdown_both, ignored);
    socket_.close(ignored);
    timer_.cancel();
  }

  // ---- deadlines ----

  void set_deadline(Clock::time_point now, Clock::time_point deadline) {
    deadline_ = deadline;
    if (timer_armed_ && timer_expiry_ <= deadline) return;
    start_wait(now);
  }

  void start_wait(Clock::time_point now) {
    timer_expiry_ = std::min(deadline_, now + timer_step_);
    timer_armed_ = true;
    const uint64_t generation = ++timer_generation_;
    timer_.expires_at(timer_expiry_);  // a wait still pending is cancelled and superseded
    // Only the reads and writes keep the connection alive; its timer does not.
    timer_.async_wait([weak = this->weak_from_this(), generation](beast::error_code error) {
      if (auto self = weak.lock()) self->on_timer(error, generation);
    });
  }

  void on_timer(beast::error_code error, uint64_t generation) {
    if (generation != timer_generation_) return;
    timer_armed_ = false;
    if (error || phase_ == Phase::kClosed || phase_ == Phase::kAnswering) return;
    const Clock::time_point now = Clock::now();
    if (now < deadline_) return start_wait(now);
    switch (phase_) {
      case Phase::kHead:
      case Phase::kBody: {
        // The pending read (or go-ahead) ends aborted and the answer goes out from there.
        timed_out_ = true;
        beast::error_code ignored;
        socket_.cancel(ignored);
        return;
      }
      default:
        return close();  // idle, or done lingering
    }
  }

  Socket socket_;
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  const Router& router_;
  RequestMark mark_;
  HttpDeadlines deadlines_;
  std::chrono::milliseconds timer_step_;  // the shortest step a deadline is set ahead
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Phase phase_ = Phase::kIdle;
  Clock::time_point deadline_;      // of the current phase
  Clock::time_point timer_expiry_;  // of the pending wait
  uint64_t timer_generation_ = 0;   // the pending wait's; older ones are superseded
  bool timer_armed_ = false;
  bool timed_out_ = false;
  bool fresh_ = true;  // the connection's first request
  bool line_checked_ = false;
  unsigned version_ = 11;
  bool head_only_ = false;
  bool keep_alive_ = true;
  bool lingering_ = false;
  bool stopping_ = false;
};

template <class Protocol>
std::shared_ptr<HttpConnection> http_start_session(typename Protocol::socket socket,
                                                   const Router& router, RequestMark mark,
                                                   const HttpDeadlines& deadlines) {
  auto session =
      std::make_shared<HttpSession<Protocol>>(std::move(socket), router, mark, deadlines);
  session->start();
  return session;
}

}  // namespace http_server_detail

namespace {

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
                                                      RequestMark mark,
                                                      const HttpDeadlines& deadlines) {
  return http_server_detail::http_start_session<tcp>(std::move(socket), router, mark, deadlines);
}

std::shared_ptr<HttpConnection> serve_http_connection(asio::local::stream_protocol::socket socket,
                                                      const Router& router, RequestMark mark,
                                                      const HttpDeadlines& deadlines) {
  return http_server_detail::http_start_session<asio::local::stream_protocol>(
      std::move(socket), router, mark, deadlines);
}

std::string http_status_line(uint16_t status) {
  const beast::string_view reason = http::obsolete_reason(http::int_to_status(status));
  return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
}

// ---- the server -----------------------------------------------------------------------------

struct TcpServer::Impl {
  Impl(Router r, size_t threads, HttpDeadlines limits)
      : io_threads(std::max<size_t>(threads, 1)),
        context(static_cast<int>(io_threads)),
        acceptor(asio::make_strand(context)),
        deadlines(limits),
        router(std::move(r)) {}

  // Each connection makes a strand of its own on the context.
  void accept() {
    acceptor.async_accept(context, [this](beast::error_code error, tcp::socket socket) {
      if (stopping) return;
      if (!error) {
        std::erase_if(sessions, [](const auto& weak) { return weak.expired(); });
        sessions.push_back(
            serve_http_connection(std::move(socket), router, RequestMark::kRemote, deadlines));
      }
      accept();
    });
  }

  // On the acceptor's strand.
  void stop() {
    if (stopping) return;
    stopping = true;
    beast::error_code ignored;
    acceptor.close(ignored);
    for (const auto& weak : sessions) {
      if (auto session = weak.lock()) session->stop();
    }
    sessions.clear();
  }

  size_t io_threads;
  asio::io_context context;
  tcp::acceptor acceptor;
  HttpDeadlines deadlines;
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
                                  std::size_t io_threads, HttpDeadlines deadlines) {
  KELVARIN_ASSIGN_OR_RETURN(auto host_port, http_split_host_port(bind_host_port));
  auto impl = std::make_shared<Impl>(std::move(router), io_threads, deadlines);
  beast::error_code error;
  tcp::resolver resolver(impl->context);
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
    if (!attempt) impl->acceptor.set_option(asio::socket_base::reuse_address(true), attempt);
    if (!attempt) impl->acceptor.bind(endpoint, attempt);
    if (!attempt) impl->acceptor.listen(asio::socket_base::max_listen_connections, attempt);
    if (!attempt) return TcpServer(std::move(impl));
    error = attempt;
    beast::error_code ignored;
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

uint16_t TcpServer::port() const {
  beast::error_code error;
  return impl_->acceptor.local_endpoint(error).port();
}

Status TcpServer::run_until(const ShutdownSignal& shutdown) {
  std::weak_ptr<Impl> weak = impl_;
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
      impl_->context.stop();
    }
  };
  std::vector<std::thread> threads;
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

}  // namespace kelvarin::server
