// A loopback SMTP server for tests: records every accepted message, can
// refuse chosen recipients, and can offer STARTTLS/AUTH in its EHLO reply
// (without implementing them) to test the client's choices.
#pragma once

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace hx::testing {

class SmtpServer {
 public:
  struct Mail {
    std::string from;
    std::vector<std::string> rcpts;
    std::string data;  // as received, dot-stuffing undone
  };

  SmtpServer();
  ~SmtpServer();
  int port() const { return port_; }
  void RefuseRecipient(const std::string& addr) {
    std::lock_guard lk(mu_);
    refused_.insert(addr);
  }
  std::vector<Mail> Messages() {
    std::lock_guard lk(mu_);
    return mails_;
  }
  int Sessions() const { return sessions_; }

 private:
  void Serve();
  void Session(int fd);
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> sessions_{0};
  std::mutex mu_;
  std::set<std::string> refused_;
  std::vector<Mail> mails_;
  std::thread thread_;
};

}  // namespace hx::testing
