/*
 * Runs a minimal SMTP server on a loopback port chosen by the system, with a background thread
 * that serves one connection at a time. The constructor binds, listens and starts the thread;
 * Serve polls the listening socket every 100 ms so it notices stop_, and hands each accepted
 * socket to Session, which answers commands line by line and appends each finished DATA message to
 * mails_. The destructor sets stop_ and shuts the listener down, then joins the thread before
 * closing the socket. refused_ and mails_ are shared with the test thread and always touched under
 * mu_.
 */
#include "testing/smtp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace hx::testing {

SmtpServer::SmtpServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Port 0 lets the system choose; getsockname below reads the chosen port back.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listen_fd_, 16);
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last, once port_ is set.
  thread_ = std::thread([this] { Serve(); });
}

SmtpServer::~SmtpServer() {
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
}

void SmtpServer::Serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 100 ms wait bounds how long the destructor waits for the thread to stop.
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Sessions run one after another; a second client waits in the listen backlog.
    ++sessions_;
    Session(fd);
    ::close(fd);
  }
}

void SmtpServer::Session(int fd) {
  std::string buf;
  // The write result is ignored and a short write is not retried.
  auto send = [&](const std::string& s) { (void)!::write(fd, s.data(), s.size()); };
  auto read_line = [&](std::string& line) {
    for (;;) {
      auto pos = buf.find("\r\n");
      if (pos != std::string::npos) {
        line = buf.substr(0, pos);
        buf.erase(0, pos + 2);
        return true;
      }
      pollfd p{fd, POLLIN, 0};
      // A session idle for 5 seconds ends.
      if (::poll(&p, 1, 5000) <= 0) return false;
      char tmp[4096];
      ssize_t n = ::read(fd, tmp, sizeof tmp);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<size_t>(n));
    }
  };
  send("220 test.local ESMTP\r\n");
  Mail cur;
  std::string line;
  while (read_line(line)) {
    // The verb is the first four characters in upper case, so "ehlo x" gives "EHLO".
    std::string up = line.substr(0, 4);
    for (auto& c : up) c = static_cast<char>(toupper(c));
    if (up == "EHLO" || up == "HELO") {
      send("250-test.local\r\n250 8BITMIME\r\n");
    } else if (up == "MAIL") {
      auto lt = line.find('<'), gt = line.find('>');
      // A new MAIL drops the sender and recipients of the previous transaction.
      cur = Mail{};
      // Takes the text between '<' and '>', so "MAIL FROM:<a@b>" gives "a@b".
      cur.from = line.substr(lt + 1, gt - lt - 1);
      send("250 OK\r\n");
    } else if (up == "RCPT") {
      auto lt = line.find('<'), gt = line.find('>');
      std::string addr = line.substr(lt + 1, gt - lt - 1);
      bool refused;
      {
        std::lock_guard lk(mu_);
        // Refusal is by exact string match on the address.
        refused = refused_.count(addr) > 0;
      }
      if (refused) {
        send("550 No such user\r\n");
      } else {
        cur.rcpts.push_back(addr);
        send("250 OK\r\n");
      }
    } else if (up == "DATA") {
      send("354 go ahead\r\n");
      std::string data;
      while (read_line(line)) {
        if (line == ".") break;
        // A lone "." ends the data; a leading dot is removed, so "..x" becomes ".x", and lines are
        // rejoined with CRLF.
        if (!line.empty() && line[0] == '.') line.erase(0, 1);
        data += line + "\r\n";
      }
      cur.data = data;
      {
        std::lock_guard lk(mu_);
        mails_.push_back(cur);
      }
      send("250 queued\r\n");
    } else if (up == "QUIT") {
      send("221 bye\r\n");
      // Serve closes the socket once Session returns.
      return;
    } else if (up == "RSET" || up == "NOOP") {
      send("250 OK\r\n");
    } else {
      send("502 not implemented\r\n");
    }
  }
}

}  // namespace hx::testing
