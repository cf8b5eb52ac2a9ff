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

#include <optional>
#include <utility>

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

  explicit ConsoleStream(boost::beast::tcp_stream plain) : plain_(std::move(plain)) {}
  ConsoleStream(boost::beast::tcp_stream plain, boost::asio::ssl::context& tls)
      : tls_(std::in_place, std::move(plain), tls) {}

  bool tls() const { return tls_.has_value(); }
  executor_type get_executor() { return tcp().get_executor(); }
  boost::beast::tcp_stream& tcp() { return tls_ ? tls_->next_layer() : *plain_; }
  boost::asio::ip::tcp::socket& socket() { return tcp().socket(); }

  // The server's side of the TLS handshake, from `first`, the bytes read
  // so far; only for a TLS stream. The handler takes (error, bytes used).
  template <class Buffers, class Handler>
  void async_handshake(const Buffers& first, Handler&& h) {
    tls_->async_handshake(boost::asio::ssl::stream_base::server, first, std::forward<Handler>(h));
  }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& b, Handler&& h) {
    if (tls_) tls_->async_read_some(b, std::forward<Handler>(h));
    else plain_->async_read_some(b, std::forward<Handler>(h));
  }
  template <class Buffers, class Handler>
  void async_write_some(const Buffers& b, Handler&& h) {
    if (tls_) tls_->async_write_some(b, std::forward<Handler>(h));
    else plain_->async_write_some(b, std::forward<Handler>(h));
  }

  friend void teardown(boost::beast::role_type role, ConsoleStream& s, boost::system::error_code& ec) {
    using boost::beast::websocket::teardown;
    if (s.tls_) teardown(role, *s.tls_, ec);
    else teardown(role, s.plain_->socket(), ec);
  }
  template <class Handler>
  friend void async_teardown(boost::beast::role_type role, ConsoleStream& s, Handler&& h) {
    using boost::beast::websocket::async_teardown;
    if (s.tls_) async_teardown(role, *s.tls_, std::forward<Handler>(h));
    else async_teardown(role, *s.plain_, std::forward<Handler>(h));
  }
  friend void beast_close_socket(ConsoleStream& s) {
    boost::system::error_code ignored;
    s.socket().close(ignored);
  }

 private:
  std::optional<boost::beast::tcp_stream> plain_;  // exactly one of the two
  std::optional<Tls> tls_;
};

}  // namespace devhost
