/*
 * Sends one finished message over SMTP with libcurl, using one easy handle per call.
 * TransmitMessage first checks the addresses and whether credentials may go out, without touching
 * the network. It then sets up the transfer, with ReadBody feeding the data from an Upload cursor.
 * Last, it turns libcurl's result into an error whose opening words name the failing step.
 */
#include "email/smtp.h"

#include <curl/curl.h>

#include <cstring>
#include <mutex>

#include "email/address.h"
#include "logging.h"

namespace hx::email {
namespace {

// Read cursor into the caller's data. It lives as a local of TransmitMessage, so it lasts for the
// whole transfer.
struct Upload {
  const std::string* data;
  size_t pos = 0;
};

// libcurl read callback: copies at most size*n bytes starting at pos and advances pos. Returning 0
// once every byte is taken ends the upload.
size_t ReadBody(char* buf, size_t size, size_t n, void* user) {
  auto* up = static_cast<Upload*>(user);
  size_t room = size * n;
  size_t left = up->data->size() - up->pos;
  size_t take = left < room ? left : room;
  std::memcpy(buf, up->data->data() + up->pos, take);
  up->pos += take;
  return take;
}

void GlobalInit() {
  static std::once_flag once;
  // curl_global_init is not thread-safe, so call_once makes concurrent senders run it only once
  // per process.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

bool IsLoopbackHost(const std::string& host) {
  return host == "localhost" || host == "::1" || host == "[::1]" || host.rfind("127.", 0) == 0;
}

Result<> TransmitMessage(const SmtpSettings& s, const std::string& from_addr, const std::vector<std::string>& rcpts,
                         const std::string& data) {
  std::string host_port = fmt::format("{}:{}", s.host, s.port);
  // These checks come before any connection, so an address with line breaks, as in the tests,
  // never reaches the server.
  if (!IsPlainAddress(from_addr)) return Fail("failed to set sender: invalid address \"{}\"", from_addr);
  if (rcpts.empty()) return Fail("failed to set recipient address: no recipients");
  for (const auto& r : rcpts)
    if (!IsPlainAddress(r)) return Fail("failed to set recipient address: invalid address \"{}\"", r);
  bool starttls = s.tls == "starttls";
  bool plain = s.auth == "plain";
  // Credentials travel only inside TLS or to this very machine.
  if (plain && !starttls && !IsLoopbackHost(s.host))
    return Fail("failed to authenticate to server: refusing to send credentials unencrypted to {}", s.host);

  GlobalInit();
  CURL* curl = curl_easy_init();
  if (!curl) return Fail("unable to contact host {} via SMTP: cannot make a client", host_port);
  char errbuf[CURL_ERROR_SIZE] = {};
  // libcurl takes the URL path as the name it sends with EHLO.
  std::string url = fmt::format("smtp://{}:{}/{}", s.host, s.port, s.helo_name);
  curl_slist* rcpt_list = nullptr;
  for (const auto& r : rcpts) rcpt_list = curl_slist_append(rcpt_list, ("<" + r + ">").c_str());
  Upload up{&data};
  std::string from = "<" + from_addr + ">";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for its timeouts, which matters when it runs off the main
  // thread.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_MAIL_FROM, from.c_str());
  curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, rcpt_list);
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadBody);
  curl_easy_setopt(curl, CURLOPT_READDATA, &up);
  curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(data.size()));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 15L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(s.timeout_seconds));
  if (starttls) {
    // CURLUSESSL_ALL fails the transfer when the server offers no STARTTLS rather than going on in
    // clear text. VERIFYHOST 2 requires the certificate to name the host.
    curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  }
  if (plain) {
    curl_easy_setopt(curl, CURLOPT_USERNAME, s.user.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, s.password.c_str());
    curl_easy_setopt(curl, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
  }
  CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(rcpt_list);
  // errbuf is a local array, so its text stays readable after the handle is freed.
  curl_easy_cleanup(curl);
  if (rc == CURLE_OK) return {};

  std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
      return Fail("unable to contact host {} via SMTP: {}", host_port, why);
    case CURLE_USE_SSL_FAILED:
      return Fail("failed to start TLS handshake: server {} does not support STARTTLS ({})", host_port, why);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      return Fail("failed to start TLS handshake: {}", why);
    case CURLE_LOGIN_DENIED:
      return Fail("failed to authenticate to server: {}", why);
    default:
      break;
  }
  // Any other failure carries the server's reply in libcurl's text, and the SMTP command named
  // there picks the step. RCPT is tested before MAIL, so a text naming both counts as a recipient
  // failure. When no command is named, the failure is taken as the end of the transfer.
  if (why.find("RCPT") != std::string::npos) return Fail("failed to set recipient address: {}", why);
  if (why.find("MAIL") != std::string::npos) return Fail("failed to set sender: {}", why);
  if (why.find("DATA") != std::string::npos) return Fail("failed to start writing data: {}", why);
  return Fail("failed to close and send: {}", why);
}

}  // namespace hx::email
