// One connection of the web console, plain TCP or TLS over it, as one
// type: the HTTP session and the tab's WebSocket (tab_bridge.h) are
// written once and serve both http:// and https://.
//
// It is a Beast stream (async_read_some, async_write_some, an executor)
// that hands each call to the stream in use; the WebSocket's closing
// handshake (teardown) and Beast's closing of the lowest layer are handed
// on the same way. The deadline of the connection is the TCP stream's
// (tcp()), which TLS reads and writes pass through.
#pragma once

#include <utility>
#include <variant>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace devhost {

class ConsoleStream {
 public:
  using executor_type = boost::beast::tcp_stream::executor_type;
  using Tls = boost::beast::ssl_stream<boost::beast::tcp_stream>;

  explicit ConsoleStream(boost::beast::tcp_stream plain) : stream_(std::move(plain)) {}
  ConsoleStream(boost::beast::tcp_stream plain, boost::asio::ssl::context& tls)
      : stream_(std::in_place_type<Tls>, std::move(plain), tls) {}

  bool tls() const { return std::holds_alternative<Tls>(stream_); }
  executor_type get_executor() { return tcp().get_executor(); }
  boost::beast::tcp_stream& tcp() {
    if (auto* t = std::get_if<Tls>(&stream_)) return t->next_layer();
    return std::get<boost::beast::tcp_stream>(stream_);
  }
  boost::asio::ip::tcp::socket& socket() { return tcp().socket(); }

  // The server's side of the TLS handshake, from `first`, the bytes read
  // so far; the handler takes (error, bytes used). A plain stream has none,
  // and its handler is told so.
  template <class Buffers, class Handler>
  void async_handshake(const Buffers& first, Handler&& h) {
    if (auto* t = std::get_if<Tls>(&stream_)) {
      t->async_handshake(boost::asio::ssl::stream_base::server, first, std::forward<Handler>(h));
      return;
    }
    boost::asio::post(get_executor(), [h = std::forward<Handler>(h)]() mutable {
      h(boost::system::error_code(boost::asio::error::operation_not_supported), size_t{0});
    });
  }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& b, Handler&& h) {
    std::visit([&](auto& s) { s.async_read_some(b, std::forward<Handler>(h)); }, stream_);
  }
  template <class Buffers, class Handler>
  void async_write_some(const Buffers& b, Handler&& h) {
    std::visit([&](auto& s) { s.async_write_some(b, std::forward<Handler>(h)); }, stream_);
  }

  friend void teardown(boost::beast::role_type role, ConsoleStream& s, boost::system::error_code& ec) {
    using boost::beast::websocket::teardown;
    if (auto* t = std::get_if<Tls>(&s.stream_)) teardown(role, *t, ec);
    else teardown(role, s.socket(), ec);
  }
  template <class Handler>
  friend void async_teardown(boost::beast::role_type role, ConsoleStream& s, Handler&& h) {
    using boost::beast::websocket::async_teardown;
    std::visit([&](auto& stream) { async_teardown(role, stream, std::forward<Handler>(h)); }, s.stream_);
  }
  friend void beast_close_socket(ConsoleStream& s) {
    boost::system::error_code ignored;
    s.socket().close(ignored);
  }

 private:
  std::variant<boost::beast::tcp_stream, Tls> stream_;
};

}  // namespace devhost
