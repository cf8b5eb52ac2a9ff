// The TLS of a web console that serves https:// and wss://
// (--tls-cert FILE --tls-key FILE): OpenSSL through Boost.Asio's
// ssl::context, TLS 1.2 and later only. The files are PEM: the
// certificate, with its chain after it, and its private key. They are
// read once, when the console starts, with the process's own opens
// (close-on-exec), so a fault names the file in the project's words.
//
// Beyond loopback the console's keys would cross the network: a listen
// address that is not a loopback one (every address included) is served
// over TLS, or over plain http only when the person says so
// (--insecure-http; the web command then warns).
#pragma once

#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "base/error.h"
#include "devhost/common/server_wire.h"

namespace devhost {

base::Result<std::shared_ptr<boost::asio::ssl::context>> loadTlsContext(const std::string& certFile,
                                                                        const std::string& keyFile);

// The TLS a console on `at` asked for with `p`: null for plain http, which
// beyond loopback needs p.InsecureHttp. A refusal says what to give.
base::Result<std::shared_ptr<boost::asio::ssl::context>> consoleTls(const boost::asio::ip::tcp::endpoint& at,
                                                                    const wire::WebParams& p);

}  // namespace devhost
