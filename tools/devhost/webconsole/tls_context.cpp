#include "devhost/webconsole/tls_context.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>

#include <boost/asio/buffer.hpp>
#include <fmt/format.h>

#include "base/fs.h"

namespace devhost {

namespace ssl = boost::asio::ssl;

namespace {

// A PEM file is small; more than this is not one.
constexpr size_t kMaxPem = 1 << 20;

// Only a regular file: a FIFO at the name, with nobody at its other end,
// would hold a plain open (and the server with it) for good.
base::Result<std::string> readPem(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return base::fail(base::pathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::fail(base::pathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::fail(base::Error::make(fmt::format("open {}: not a regular file", path)));
  auto out = base::readAll(fd.get(), path, kMaxPem);
  if (out && out->size() > kMaxPem)
    return base::fail(base::Error::make(fmt::format("{}: not a PEM file (over 1 MiB)", path)));
  return out;
}

std::string sslText(const boost::system::error_code& ec) {
  std::string text = ec.message();
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

base::Result<std::shared_ptr<ssl::context>> loadTlsContext(const std::string& certFile, const std::string& keyFile) {
  auto cert = readPem(certFile);
  if (!cert) return base::fail(base::prefix("--tls-cert", cert.error()));
  auto key = readPem(keyFile);
  if (!key) return base::fail(base::prefix("--tls-key", key.error()));
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  boost::system::error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use,
                   ec);
  if (ec) return base::fail(base::Error::make(fmt::format("TLS: {}", sslText(ec))));
  if (ctx->use_certificate_chain(boost::asio::buffer(*cert), ec); ec)
    return base::fail(base::Error::make(fmt::format("--tls-cert {}: {}", certFile, sslText(ec))));
  if (ctx->use_private_key(boost::asio::buffer(*key), ssl::context::pem, ec); ec)
    return base::fail(base::Error::make(fmt::format("--tls-key {}: {}", keyFile, sslText(ec))));
  // An idle connection keeps no TLS buffers (some 70 kB each otherwise):
  // a flood of them then costs descriptors, which are capped, and little
  // memory.
  SSL_CTX_set_mode(ctx->native_handle(), SSL_MODE_RELEASE_BUFFERS);
  // The key must be the certificate's.
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1)
    return base::fail(
        base::Error::make(fmt::format("--tls-key {}: not the key of the certificate in {}", keyFile, certFile)));
  return ctx;
}

base::Result<std::shared_ptr<ssl::context>> consoleTls(const boost::asio::ip::tcp::endpoint& at,
                                                       const wire::WebParams& p) {
  if (p.TlsCert.empty() != p.TlsKey.empty())
    return base::fail(base::Error::make("--tls-cert and --tls-key go together"));
  if (!p.TlsCert.empty()) return loadTlsContext(p.TlsCert, p.TlsKey);
  if (at.address().is_loopback() || p.InsecureHttp) return std::shared_ptr<ssl::context>();
  return base::fail(base::Error::make(fmt::format(
      "--listen {}: other machines could reach this address, and the console's keys would cross the network in "
      "clear; give --tls-cert FILE --tls-key FILE, or --insecure-http to serve plain http all the same",
      p.Listen)));
}

}  // namespace devhost
