/*
 * Serves HTTP/1.1 with Boost.Beast on two thread pools, one for socket work and one for slow
 * answers. Server::bind opens the listener, and run posts the first accept and drives the I/O
 * context until stop. Each accepted socket becomes an LshSession on its own strand, which loops
 * through read, handler and write until the connection ends. A handler's Response is written at
 * once, while a Deferred runs on the worker pool and its result is posted back to the strand for
 * writing. All sessions share one handler, and connections run in parallel, so calls to it can
 * overlap.
 */
#include "evaluation/locomo_search_http.hpp"

#include <fmt/format.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

namespace kelvarin::evaluation::locomo_search_http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

constexpr std::size_t kHeaderLimit = 8 * 1024;
constexpr std::chrono::seconds kIdleLimit{60};

std::size_t lsh_thread_count() {
  // hardware_concurrency may return 0 when the count is unknown; the minimum of 2 covers that case
  // too.
  return std::max<std::size_t>(std::thread::hardware_concurrency(), 2);
}

std::optional<std::uint16_t> lsh_parse_port(std::string_view text) {
  // The cap of five digits keeps the sum at 99999 or less, so it cannot overflow before the range
  // check. "00080" gives 80, while "65536" passes the loop and is refused after it.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// One connection: requests one after another, each answered before the next is read. Every
// member is touched on the connection's strand only.
class LshSession : public std::enable_shared_from_this<LshSession> {
 public:
  // Keeps references to the handler and the worker pool, which belong to Server::Impl, so both
  // must outlive any use by a session.
  LshSession(tcp::socket socket, const Handler& handler, asio::thread_pool& workers)
      : stream_(std::move(socket)), handler_(handler), workers_(workers) {}

  void start() {
    // Called from the acceptor's strand, so the first read is moved to the connection's own
    // strand. shared_from_this needs a shared_ptr that already owns the session, which is why
    // accept creates it with make_shared.
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read(); });
  }

 private:
  void read() {
    // A Beast parser handles a single message, so each request gets a new one. The buffer is kept
    // between requests, because it may already hold the first bytes of the next.
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    stream_.expires_after(kIdleLimit);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code error, std::size_t) {
                       self->on_read(error);
                     });
  }

  void on_read(beast::error_code error) {
    if (error == http::error::header_limit) {
      // The head was not fully parsed, so the version and keep-alive values are set by hand
      // instead of being taken from the message. With keep-alive off, the connection closes once
      // the 431 is written.
      keep_alive_ = false;
      version_ = 11;
      return write(Response{431, "text/plain; charset=utf-8", "request header too large", {}});
    }
    // Other failures, including a timeout and the peer closing the connection, end the session
    // without an answer.
    if (error) return close();
    http::request<http::string_body>& message = parser_->get();
    version_ = message.version();
    keep_alive_ = message.keep_alive();
    Request request{std::string(message.method_string()), std::string(message.target())};
    // Lifts the idle limit while the answer is prepared, since deferred work may take longer than
    // 60 seconds; write sets it again.
    stream_.expires_never();
    Routed routed = handler_(request);
    if (Response* response = std::get_if<Response>(&routed)) return write(std::move(*response));
    // Until the worker answers, the connection is outstanding work of the I/O context.
    auto work = std::make_shared<asio::any_io_executor>(
        asio::prefer(stream_.get_executor(), asio::execution::outstanding_work.tracked));
    // Runs on a worker thread, outside the strand, so it only computes the response and leaves the
    // connection's state alone. The captured self keeps the session alive meanwhile.
    asio::post(workers_,
               [self = shared_from_this(), work, deferred = std::move(std::get<Deferred>(routed))] {
                 Response response;
                 try {
                   response = deferred();
                 } catch (const std::exception& e) {
                   // An exception from the deferred work becomes a 500 answer with its message as
                   // the body, so the client still gets a reply.
                   response = Response{500, "text/plain; charset=utf-8", e.what(), {}};
                 }
                 // Returns to the strand before writing, because write uses the stream and
                 // keep_alive_, which belong to the strand.
                 asio::post(self->stream_.get_executor(),
                            [self, work, response = std::move(response)]() mutable {
                              self->write(std::move(response));
                            });
               });
  }

  void write(Response response) {
    // async_write only refers to the message, so it lives in a shared_ptr that the completion
    // handler holds until the write ends.
    auto out = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(response.status), version_);
    if (!response.content_type.empty()) out->set(http::field::content_type, response.content_type);
    // set replaces a field of the same name, so a content type among the extra headers overrides
    // the one set above.
    for (const auto& [name, value] : response.headers)
      out->set(name, value);
    out->body() = std::move(response.body);
    out->keep_alive(keep_alive_);
    // Derives the content length from the body, so it must come after the body is assigned.
    out->prepare_payload();
    stream_.expires_after(kIdleLimit);
    http::async_write(stream_, *out,
                      [self = shared_from_this(), out](beast::error_code error, std::size_t) {
                        // Reading resumes only once the answer is fully written, which keeps
                        // answers in request order.
                        if (error || !out->keep_alive()) return self->close();
                        self->read();
                      });
  }

  void close() {
    beast::error_code ignored;
    // The peer may already be gone, so errors are ignored here. No new operation is started, and
    // the session is freed when its last handler lets go of it.
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  beast::tcp_stream stream_;
  const Handler& handler_;
  asio::thread_pool& workers_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  unsigned version_ = 11;
  bool keep_alive_ = true;
};

}  // namespace

std::string SocketAddress::to_string() const {
  if (is_v6) return fmt::format("[{}]:{}", address, port);
  return fmt::format("{}:{}", address, port);
}

Result<SocketAddress> parse_socket_address(std::string_view text) {
  const Error invalid("invalid socket address syntax");
  std::string_view host;
  std::string_view port;
  bool bracketed = false;
  if (text.starts_with('[')) {
    // For "[::1]:8099" the closing pair is at index 4, so the host is the three characters "::1"
    // and the port starts at index 6.
    const std::size_t close = text.find("]:");
    if (close == std::string_view::npos) return invalid;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    bracketed = true;
  } else {
    // Splits at the first colon, so an IPv6 address without brackets, such as "::1:80", leaves
    // ":1:80" as the port and is refused.
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return invalid;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  const std::optional<std::uint16_t> number = lsh_parse_port(port);
  if (!number) return invalid;
  boost::system::error_code error;
  const std::string host_text(host);
  SocketAddress out;
  if (bracketed) {
    const asio::ip::address_v6 v6 = asio::ip::make_address_v6(host_text, error);
    if (error) return invalid;
    out.is_loopback = v6.is_loopback();
    out.address = v6.to_string();
    out.is_v6 = true;
  } else {
    const asio::ip::address_v4 v4 = asio::ip::make_address_v4(host_text, error);
    if (error) return invalid;
    out.is_loopback = v4.is_loopback();
    out.address = v4.to_string();
  }
  out.port = *number;
  return out;
}

// Owns what the server runs on. The order of the members matters: io_threads is initialised before
// the context that takes it as its concurrency hint, and the context outlives the acceptor and the
// workers that use it.
struct Server::Impl {
  explicit Impl(Handler h)
      : io_threads(lsh_thread_count()),
        context(static_cast<int>(io_threads)),
        acceptor(asio::make_strand(context)),
        handler(std::move(h)),
        workers(lsh_thread_count()) {}

  ~Impl() {
    // Stops the I/O loop first, then waits for the deferred work, whose results may still be
    // posted to the context while it exists.
    context.stop();
    workers.join();
  }

  void accept() {
    // Each completion starts the next accept, so one is pending at a time. An aborted accept ends
    // the chain, while other errors only lose that one connection. The handler holds a plain this,
    // so Impl must outlive it.
    acceptor.async_accept(
        asio::make_strand(context), [this](beast::error_code error, tcp::socket socket) {
          if (error == asio::error::operation_aborted) return;
          if (!error) {
            std::make_shared<LshSession>(std::move(socket), handler, workers)->start();
          }
          accept();
        });
  }

  std::size_t io_threads;
  asio::io_context context;
  tcp::acceptor acceptor;
  Handler handler;
  // Last, so that it is joined first, while the connections it answers still exist.
  asio::thread_pool workers;
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

Result<std::unique_ptr<Server>> Server::bind(const SocketAddress& address, Handler handler) {
  auto impl = std::make_unique<Impl>(std::move(handler));
  boost::system::error_code error;
  const asio::ip::address ip = asio::ip::make_address(address.address, error);
  if (error) return Error(error.message());
  const tcp::endpoint endpoint(ip, address.port);
  // The steps run in order, and the first error skips the rest and is reported below. Address
  // reuse must be set before bind to have an effect on it.
  impl->acceptor.open(endpoint.protocol(), error);
  if (!error) impl->acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) impl->acceptor.bind(endpoint, error);
  if (!error) impl->acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return Error(fmt::format("{} (os error {})", error.message(), error.value()));
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::uint16_t Server::port() const {
  boost::system::error_code error;
  // Uses the overload that does not throw; on failure the endpoint is empty and the port is 0.
  return impl_->acceptor.local_endpoint(error).port();
}

Status Server::run() {
  // Posted before any thread enters the loop, because an I/O context without work returns from run
  // at once. It goes through the acceptor's strand, where later accepts also run.
  asio::post(impl_->acceptor.get_executor(), [raw = impl_.get()] { raw->accept(); });
  std::exception_ptr failure;
  std::mutex failure_mutex;
  auto run_loop = [&] {
    try {
      impl_->context.run();
    } catch (...) {
      // Several threads may fail at once, so the lock lets only the first exception be kept.
      // Stopping the context then makes the other threads return.
      std::lock_guard lock(failure_mutex);
      if (!failure) failure = std::current_exception();
      impl_->context.stop();
    }
  };
  std::vector<std::thread> threads;
  // Counts from 1 because the calling thread is one of the I/O threads: with 4 of them, 3 are
  // created here.
  for (std::size_t i = 1; i < impl_->io_threads; ++i)
    threads.emplace_back(run_loop);
  run_loop();
  for (std::thread& thread : threads)
    thread.join();
  // Read without the lock, as all the other threads have been joined by now.
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      return Error(fmt::format("serving failed: {}", e.what()));
    }
  }
  return {};
}

void Server::stop() {
  // Ends the I/O loops only. Work on the worker pool is waited for later, in the destructor of
  // Impl.
  impl_->context.stop();
}

}  // namespace kelvarin::evaluation::locomo_search_http
