#include "internal/notify/notify.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <functional>
#include <memory>
#include <mutex>

#include "dyn/format.h"
#include "dyn/json.h"
#include "qel/qel.h"

namespace vornake::notify {

namespace {

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::size_t discardBody(char*, std::size_t size, std::size_t count, void*) {
  return size * count;
}

// Aborts a transfer when the notifier stops.
int abortWhenStopping(void* stopping, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return (*static_cast<std::function<bool()>*>(stopping))() ? 1 : 0;
}

}  // namespace

Notifier::Notifier(Options opts) : opts_(std::move(opts)) {
  initCurlOnce();
  thread_ = std::thread([this] { loop(); });
}

Notifier::~Notifier() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void Notifier::Send(std::string json) {
  {
    std::lock_guard lock(mu_);
    if (queue_.size() >= opts_.queueLimit) {
      qel::Logf("notify: %d documents wait already; one is dropped",
                static_cast<std::int64_t>(queue_.size()));
      return;
    }
    queue_.push_back(std::move(json));
  }
  wake_.notify_all();
}

bool Notifier::stopping() {
  std::lock_guard lock(mu_);
  return stop_;
}

void Notifier::loop() {
  for (;;) {
    std::string json;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      json = std::move(queue_.front());
      queue_.pop_front();
    }
    for (std::size_t i = 0; i < opts_.urls.size(); ++i)
      deliver(opts_.urls[i], i < opts_.secrets.size() ? opts_.secrets[i] : std::string(), json);
  }
}

void Notifier::deliver(const std::string& url, const std::string& secret, const std::string& json) {
  const std::string signature = secret.empty() ? "" : "X-Vornake-Signature-256: " + Signature(json, secret);
  std::function<bool()> isStopping = [this] { return stopping(); };
  auto pause = opts_.pause;
  std::string lastError;
  for (int attempt = 1; attempt <= opts_.tries; ++attempt) {
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) {
      lastError = "cannot make a transfer";
      break;
    }
    std::unique_ptr<curl_slist, HeaderListDeleter> headers(
        curl_slist_append(nullptr, "Content-Type: application/json"));
    if (!signature.empty()) headers.reset(curl_slist_append(headers.release(), signature.c_str()));
    char errorText[CURL_ERROR_SIZE] = {0};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(opts_.timeout.count()));
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, json.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_USERAGENT, "vornake-notify");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discardBody);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, abortWhenStopping);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &isStopping);
    const CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (rc == CURLE_OK && status >= 200 && status < 300) return;
    if (rc == CURLE_ABORTED_BY_CALLBACK) return;  // stopping
    lastError = rc != CURLE_OK ? std::string(errorText[0] ? errorText : curl_easy_strerror(rc))
                               : dyn::Sprintf("answered HTTP %d", static_cast<std::int64_t>(status));
    if (attempt == opts_.tries) break;
    std::unique_lock lock(mu_);
    if (wake_.wait_for(lock, pause, [&] { return stop_; })) return;
    pause *= 2;
  }
  qel::Logf("notify: POST to %s failed after %d tries: %s", HostOf(url),
            static_cast<std::int64_t>(opts_.tries), lastError);
  if (opts_.failed) opts_.failed();
}

std::string Signature(std::string_view body, std::string_view secret) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &len) == nullptr)
    return "";
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "sha256=";
  for (unsigned int i = 0; i < len; ++i) {
    out += kDigits[mac[i] >> 4];
    out += kDigits[mac[i] & 15];
  }
  return out;
}

std::string Document(const builder::BuildEvent& e, const std::string& baseURL) {
  std::string out;
  dyn::JsonWriter w(out);
  const std::string task = dyn::Sprintf("%s/api/builds/%d", baseURL, e.id);
  w.BeginObject();
  w.Key("artifactsUrl").String(task + "/artifacts");
  w.Key("branch").String(e.branch);
  w.Key("commit").String(e.commit);
  w.Key("duration").Double(e.seconds);
  w.Key("ended").String(e.finishedAt);
  w.Key("id").Int(e.id);
  w.Key("logUrl").String(task + "/log");
  w.Key("repo").String(e.repo);
  w.Key("started").String(e.startedAt);
  w.Key("status").String(e.status);
  // The build's page in the web UI, whose routes live in the fragment.
  w.Key("url").String(dyn::Sprintf("%s/#/builds/%d", baseURL, e.id));
  w.EndObject();
  return out;
}

std::string HostOf(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return "?";
  const auto hostStart = scheme + 3;
  auto hostEnd = url.find_first_of("/?#", hostStart);
  if (hostEnd == std::string::npos) hostEnd = url.size();
  std::string host = url.substr(hostStart, hostEnd - hostStart);
  if (const auto at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
  return url.substr(0, hostStart) + host;
}

}  // namespace vornake::notify
