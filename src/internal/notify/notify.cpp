/*
 * Tells webhooks and forges about builds from one background thread. Send puts an event and its
 * task facts on a bounded queue under mu_ and wakes the thread the constructor starts. loop takes
 * one message at a time and runs tellWebhooks (ended builds only, a JSON Document signed when a
 * secret is set) and then tellForges (a status per forge via ProjectOf and StatusPost). Both hand
 * each POST to deliver, which uses libcurl and retries with doubling pauses. The destructor sets
 * stop_ under mu_; that ends loop, cuts pauses between tries and aborts a transfer through its
 * progress callback.
 */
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

// curl_global_init must run once before any easy handle is made; call_once keeps it to one call
// however many Notifiers are built.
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

// The reply body is not needed; returning the full size tells libcurl it was consumed, since a
// smaller count would fail the transfer.
std::size_t discardBody(char*, std::size_t size, std::size_t count, void*) {
  return size * count;
}

// Aborts a transfer when the notifier stops.
int abortWhenStopping(void* stopping, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // The pointer is deliver's std::function, alive through each perform. A nonzero return makes
  // libcurl end with CURLE_ABORTED_BY_CALLBACK.
  return (*static_cast<std::function<bool()>*>(stopping))() ? 1 : 0;
}

}  // namespace

Notifier::Notifier(Options opts) : opts_(std::move(opts)) {
  initCurlOnce();
  thread_ = std::thread([this] { loop(); });
}

// stop_ is set under mu_ before the notify, so loop's wait predicate cannot miss it. join waits
// for the delivery in progress, which stopping cuts short.
Notifier::~Notifier() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void Notifier::Send(builder::BuildEvent event, TaskFacts facts) {
  {
    std::lock_guard lock(mu_);
    // When the queue is full, the event is logged and dropped rather than making the caller wait;
    // a queueLimit of 0 drops every event.
    if (queue_.size() >= opts_.queueLimit) {
      qel::Logf("notify: %d builds wait to be told already; build #%d is dropped",
                static_cast<std::int64_t>(queue_.size()), event.id);
      return;
    }
    queue_.push_back({std::move(event), std::move(facts)});
  }
  wake_.notify_all();
}

bool Notifier::stopping() {
  std::lock_guard lock(mu_);
  return stop_;
}

void Notifier::loop() {
  for (;;) {
    Message m;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      // Stopping wins over queued messages: whatever still waits is never delivered.
      if (stop_) return;
      m = std::move(queue_.front());
      queue_.pop_front();
    }
    // Delivery runs outside the lock, so a slow forge never holds up Send.
    tellWebhooks(m);
    tellForges(m);
  }
}

void Notifier::tellWebhooks(const Message& m) {
  // Only Ended events reach webhooks, and the document is formed once for all hooks.
  if (m.event.kind != builder::BuildEvent::Kind::Ended || opts_.webhooks.empty()) return;
  const std::string json = Document(m.event, opts_.baseURL, m.facts);
  for (const auto& hook : opts_.webhooks) {
    Post post{hook.url, {"Content-Type: application/json"}, json};
    if (!hook.secret.empty())
      post.headers.push_back("X-Vornake-Signature-256: " + Signature(json, hook.secret));
    deliver(post, "POST to " + HostOf(hook.url));
  }
}

void Notifier::tellForges(const Message& m) {
  const auto& e = m.event;
  // A task cancelled while it waited never had a status; it gets none.
  const bool started = e.kind == builder::BuildEvent::Kind::Started;
  // An ended, cancelled build with no start time never had a running status posted, so it gets no
  // final one either. Started events always go on.
  if (opts_.forges.empty() || (!started && e.status == "cancelled" && e.startedAt.empty())) return;
  // Without a locate function, the error text stops forge delivery for this event and is logged.
  const Origin origin = opts_.locate ? opts_.locate(e.repo, e.commit) : Origin{.error = "no way to find it"};
  if (!origin.error.empty()) {
    qel::Logf("notify: build #%d: the forges are not told: %s", e.id, origin.error);
    return;
  }
  const std::string state = started ? "running" : e.status;
  for (std::size_t i = 0; i < opts_.forges.size(); ++i) {
    const Forge& forge = opts_.forges[i];
    const std::string project = ProjectOf(forge, e.repo, origin.remote);
    const std::string where = dyn::Sprintf("%s at %s", ForgeKindName(forge.kind),
                                           HostOf(forge.url.empty() ? "https://github.com" : forge.url));
    if (project.empty()) {
      // unplaced_ keeps (forge index, repository) pairs, so each miss is logged once for the
      // Notifier's life. Only the worker thread reaches this code.
      if (unplaced_.insert({i, e.repo}).second)
        qel::Logf(
            "notify: %s: repository %s is not there (its remote is elsewhere and the entry's repos "
            "does not name it); its builds get no status there",
            where, e.repo);
      continue;
    }
    const Status status{.project = project,
                        .commit = origin.commit,
                        .state = state,
                        .targetURL = BuildPageURL(opts_.baseURL, e.id),
                        .context = StatusContext(m.facts.args),
                        .description = dyn::Sprintf("build #%d: %s", e.id, state)};
    deliver(StatusPost(forge, status), dyn::Sprintf("status of build #%d to %s", e.id, where));
  }
}

void Notifier::deliver(const Post& post, const std::string& what) {
  // Declared outside the retry loop, so the address passed as XFERINFODATA stays valid during
  // every perform.
  std::function<bool()> isStopping = [this] { return stopping(); };
  auto pause = opts_.pause;
  std::string lastError;
  for (int attempt = 1; attempt <= opts_.tries; ++attempt) {
    // A fresh handle for each attempt, so no option or connection state carries from one try to
    // the next.
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) {
      lastError = "cannot make a transfer";
      break;
    }
    std::unique_ptr<curl_slist, HeaderListDeleter> headers;
    for (const auto& header : post.headers)
      headers.reset(curl_slist_append(headers.release(), header.c_str()));
    char errorText[CURL_ERROR_SIZE] = {0};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, post.url.c_str());
    // Only http and https URLs are fetched; a configured URL with any other scheme fails the
    // transfer.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // No signals are used for timeouts, since this runs on a worker thread.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(opts_.timeout.count()));
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl reads the body from post.body without copying it, and the explicit size means a NUL
    // byte inside does not cut it short.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, post.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post.body.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_USERAGENT, "vornake-notify");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discardBody);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
    // Progress callbacks are off by default; turning them on lets abortWhenStopping run during the
    // transfer.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, abortWhenStopping);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &isStopping);
    const CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // Only a 2xx answer counts as delivered, so a 401 or 500 is retried like a network error.
    if (rc == CURLE_OK && status >= 200 && status < 300) return;
    // An abort only comes from stopping, so it is neither logged nor counted as a failure.
    if (rc == CURLE_ABORTED_BY_CALLBACK) return;  // stopping
    lastError = rc != CURLE_OK ? std::string(errorText[0] ? errorText : curl_easy_strerror(rc))
                               : dyn::Sprintf("answered HTTP %d", static_cast<std::int64_t>(status));
    if (attempt == opts_.tries) break;
    std::unique_lock lock(mu_);
    // The predicate returns true once stop_ is set, and the delivery ends quietly. Otherwise the
    // pause doubles: with 3 tries and a 1 s pause, it is try, wait 1 s, try, wait 2 s, try.
    if (wake_.wait_for(lock, pause, [&] { return stop_; })) return;
    pause *= 2;
  }
  qel::Logf("notify: %s failed after %d tries: %s", what, static_cast<std::int64_t>(opts_.tries), lastError);
  // Called once for each delivery that used up all its tries.
  if (opts_.failed) opts_.failed();
}

std::string Signature(std::string_view body, std::string_view secret) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // HMAC-SHA256 of the body keyed by the secret gives 32 bytes, written as 64 lower-case hex
  // digits after "sha256=". If HMAC fails, the result is "".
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

std::string Document(const builder::BuildEvent& e, const std::string& baseURL, const TaskFacts& facts) {
  std::string out;
  dyn::JsonWriter w(out);
  // The task's API address; the log and artifact URLs sit below it. Keys are written in
  // alphabetical order.
  const std::string task = dyn::Sprintf("%s/api/builds/%d", baseURL, e.id);
  w.BeginObject();
  w.Key("args").String(facts.args);
  w.Key("artifactsUrl").String(task + "/artifacts");
  w.Key("branch").String(e.branch);
  w.Key("commit").String(e.commit);
  w.Key("commitMsg").String(facts.commitMsg);
  w.Key("duration").Double(e.seconds);
  w.Key("ended").String(e.finishedAt);
  w.Key("id").Int(e.id);
  w.Key("logUrl").String(task + "/log");
  w.Key("memo").String(facts.memo);
  w.Key("repo").String(e.repo);
  w.Key("started").String(e.startedAt);
  w.Key("status").String(e.status);
  w.Key("trigger").String(facts.trigger);
  w.Key("url").String(BuildPageURL(baseURL, e.id));
  w.EndObject();
  return out;
}

// The web UI's routes live in the fragment.
std::string BuildPageURL(const std::string& baseURL, std::int64_t id) {
  return dyn::Sprintf("%s/#/builds/%d", baseURL, id);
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
