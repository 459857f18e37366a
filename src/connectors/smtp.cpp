/*
 * Sends one finished message through a libcurl easy handle and turns the outcome into an empty
 * result or an SmtpError. smtp_send checks the host, builds the URL, sets the options and blocks
 * in curl_easy_perform until the transfer ends. Meanwhile libcurl calls back into read_body for
 * message bytes and on_progress for the stop token. Both work through raw pointers, so the job,
 * the options and the Upload must outlive the transfer.
 */
#include "connectors/smtp.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "net/curl_sockets.hpp"

namespace velk::connectors {
namespace {

struct Upload {
  std::string_view data;
  std::size_t at = 0;
};

// Copies the smaller of the buffer's room and the bytes left, so the cursor never passes the end.
// With 100000 bytes and room for 65536, the calls give 65536, then 34464, then 0, which means end
// of data.
size_t read_body(char* buffer, size_t size, size_t count, void* user) {
  auto* up = static_cast<Upload*>(user);
  std::size_t n = std::min(size * count, up->data.size() - up->at);
  std::memcpy(buffer, up->data.data() + up->at, n);
  up->at += n;
  return n;
}

// A non-zero result makes libcurl abort with CURLE_ABORTED_BY_CALLBACK, which smtp_send reports as
// "cancelled".
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* stop = static_cast<const std::stop_token*>(user);
  return stop->stop_requested() ? 1 : 0;
}

// A host name or an address literal: no white space, control characters, slashes or "@".
bool valid_host(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (unsigned char c : host) {
    // The host enters the URL unescaped, so characters that would end or shift its host part are
    // refused. A colon passes because IPv6 literals need it.
    if (c <= 0x20 || c == 0x7f || c == '/' || c == '\\' || c == '@' || c == '?' || c == '#' || c == '%') return false;
  }
  return true;
}

}  // namespace

// smtp_send follows job.starttls and not the port, so whoever fills the job must set that flag.
bool smtp_uses_starttls(std::uint16_t port) { return port == 587 || port == 25; }

std::expected<void, SmtpError> smtp_send(const SmtpJob& job, const SmtpOptions& options) {
  static std::once_flag curl_once;
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (!valid_host(job.host)) return std::unexpected(SmtpError{SmtpFailure::prepare, fmt::format("Invalid SMTP host: {}", job.host)});

  const bool starttls = job.starttls;
  const bool ipv6 = job.host.find(':') != std::string::npos;
  const std::string url = fmt::format("{}://{}{}{}:{}", starttls ? "smtp" : "smtps", ipv6 ? "[" : "", job.host,
                                      ipv6 ? "]" : "", job.port);
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return std::unexpected(SmtpError{SmtpFailure::prepare, "the SMTP client could not be created"});
  net::keep_socket_from_programs(curl);
  char error[CURL_ERROR_SIZE] = {0};
  Upload upload{job.message, 0};
  curl_slist* recipients = nullptr;
  for (const auto& r : job.to) recipients = curl_slist_append(recipients, ("<" + r + ">").c_str());
  const std::string from = "<" + job.from + ">";

  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  // CURLUSESSL_ALL fails the transfer when the upgrade is not possible, instead of going on in
  // plain text.
  if (starttls) curl_easy_setopt(curl, CURLOPT_USE_SSL, long(CURLUSESSL_ALL));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
  if (!options.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_USERNAME, job.user.c_str());
  curl_easy_setopt(curl, CURLOPT_PASSWORD, job.password.c_str());
  curl_easy_setopt(curl, CURLOPT_MAIL_FROM, from.c_str());
  curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, recipients);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_body);
  curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, curl_off_t(job.message.size()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(options.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(options.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // libcurl calls the progress callback only while this option is 0.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &options.stop);

  CURLcode rc = curl_easy_perform(curl);
  // libcurl keeps only the pointer to this list, so it can be freed only after the transfer.
  curl_slist_free_all(recipients);
  curl_easy_cleanup(curl);
  if (rc == CURLE_OK) return {};
  // libcurl does not fill the buffer for every error, hence the general text for the code as a
  // fallback.
  std::string why = error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(rc));
  if (rc == CURLE_ABORTED_BY_CALLBACK) why = "cancelled";
  return std::unexpected(SmtpError{SmtpFailure::send, why});
}

}  // namespace velk::connectors
