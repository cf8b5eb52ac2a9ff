#include "e2e/sshd.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <thread>

namespace e2e {
namespace {

constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr const char* kSsh = "/usr/bin/ssh";
constexpr const char* kKeygen = "/usr/bin/ssh-keygen";

// A port the kernel just handed out on loopback; free again once closed.
base::Result<int> freeLoopbackPort() {
  base::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (!s || ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return base::fail(base::prefix("bind 127.0.0.1:0", base::Error::sys(errno)));
  return static_cast<int>(ntohs(a.sin_port));
}

bool accepting(int port) {
  base::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return s && ::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

std::string userName() {
  const passwd* pw = ::getpwuid(::getuid());
  return pw != nullptr ? pw->pw_name : "root";
}

}  // namespace

base::Result<Sshd> Sshd::start(const std::string& dir, const std::vector<std::string>& env) {
  for (const char* tool : {kSshd, kSsh, kKeygen})
    if (::access(tool, X_OK) != 0) return base::fail(base::Error::make(fmt::format("{} is not installed", tool)));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::fail(base::pathError("mkdir", dir, errno));
  for (const char* key : {"host_key", "client_key"}) {
    const std::string path = dir + "/" + key;
    if (::access(path.c_str(), R_OK) == 0) continue;
    if (auto s = runQuiet({kKeygen, "-q", "-t", "ed25519", "-N", "", "-C", "tirn-e2e", "-f", path}, env,
                          std::chrono::seconds(20));
        !s)
      return base::fail(s.error());
  }
  {
    std::ifstream pub(dir + "/client_key.pub");
    std::ofstream auth(dir + "/authorized_keys");
    auth << pub.rdbuf();
  }
  ::chmod((dir + "/authorized_keys").c_str(), 0600);
  auto port = freeLoopbackPort();
  if (!port) return base::fail(port.error());
  {
    std::ofstream conf(dir + "/sshd_config");
    conf << "ListenAddress 127.0.0.1\n"
         << "Port " << *port << "\n"
         << "HostKey " << dir << "/host_key\n"
         << "AuthorizedKeysFile " << dir << "/authorized_keys\n"
         << "PidFile none\nUsePAM no\nStrictModes no\nPermitRootLogin prohibit-password\n"
         << "PasswordAuthentication no\nKbdInteractiveAuthentication no\nPrintMotd no\nPrintLastLog no\n"
         << "UseDNS no\nAcceptEnv none\nX11Forwarding no\nAllowTcpForwarding no\nSubsystem sftp none\n";
  }
  // A root sshd refuses to start without its privilege separation
  // directory; Debian's service creates it at boot, which a machine that
  // never ran the service has not done.
  if (::getuid() == 0) ::mkdir("/run/sshd", 0755);
  Sshd out;
  out.dir_ = dir;
  out.port_ = *port;
  out.log_ = dir + "/sshd.log";
  base::UniqueFd logFd(::open(out.log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  Spawn s;
  s.argv = {kSshd, "-D", "-e", "-f", dir + "/sshd_config"};
  s.env = env;
  s.err = logFd.get();
  auto c = Child::start(s);
  if (!c) return base::fail(c.error());
  out.server_ = std::move(*c);
  const auto until = Clock::now() + std::chrono::seconds(5);
  while (!accepting(out.port_)) {
    if (out.server_.waitExited(std::chrono::milliseconds(0)) || Clock::now() > until) {
      std::ifstream log(out.log_);
      std::string first;
      std::getline(log, first);
      return base::fail(base::Error::make("sshd did not start: " + first));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return out;
}

std::vector<std::string> Sshd::clientArgv(const std::string& command) const {
  return {kSsh,
          "-tt",
          "-F",
          "/dev/null",
          "-i",
          dir_ + "/client_key",
          "-o",
          "IdentitiesOnly=yes",
          "-o",
          "UserKnownHostsFile=/dev/null",
          "-o",
          "StrictHostKeyChecking=no",
          "-o",
          "BatchMode=yes",
          "-o",
          "LogLevel=ERROR",
          "-p",
          std::to_string(port_),
          userName() + "@127.0.0.1",
          command};
}

}  // namespace e2e
