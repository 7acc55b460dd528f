/*
 * Runs the shipper thread behind the call-record hook. Request threads append to queue_ under mu_,
 * waiting on notFull_ while it is full; the thread swaps the queue out, batches the records and
 * turns each batch into a Transfer on the libcurl multi handle, then drives the handle, hands
 * finished transfers to finish and sleeps in curl_multi_poll.
 */
#include "calllog/shipper.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "net/http.h"
#include "tov/tov.h"
#include "zub/internal/jsonread.h"
#include "zub/internal/utils.h"

namespace calllog::detail {

namespace {

constexpr std::int64_t second = 1'000'000'000;

std::int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Ticks use the steady clock, which wall-clock jumps do not move; record ages use nowNanos because
// logged_nano is wall time.
std::int64_t monoNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The collector's answer must be a reply envelope with code 200; its data
// does not matter. The decoder's own error stands for malformed JSON.
void checkEnvelope(std::string_view body) {
  // Malformed JSON throws from the parser; a missing or non-numeric code throws below.
  const dyn::Value doc = zub::internal::ParseJSON(body);
  const auto* object = doc.If<dyn::Map>();
  const dyn::Value* code = nullptr;
  if (object) {
    if (auto it = object->find("code"); it != object->end()) code = &it->second;
  }
  if (code == nullptr || !(code->Is<dyn::Int>() || code->Is<dyn::Uint>() || code->Is<double>()))
    throw tov::New("reply.Unmarshal: code missing or invalid");
  dyn::Error numErr;
  // A code numerically equal to 200 passes; any other throws the envelope's mesg, empty when
  // absent or not a string.
  if (zub::internal::Num(*code, &numErr) == 200 && numErr.Empty()) return;
  std::string mesg;
  if (auto it = object->find("mesg"); it != object->end() && it->second.Is<std::string>())
    mesg = it->second.As<std::string>();
  throw tov::New(mesg);
}

CURLM* multiOf(void* m) {
  return static_cast<CURLM*>(m);
}

}  // namespace

// One post in flight: the easy handle and everything it points into.
struct Shipper::Transfer {
  // The transfer frees its easy handle and header list on destruction; body lives here because
  // libcurl reads POSTFIELDS without copying it.
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string body;
  std::string reply;
  std::string status;  // the last status line's text after the version
  bool tooLarge = false;
  char error[CURL_ERROR_SIZE] = {};

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
  }

  static std::size_t onBody(char* data, std::size_t size, std::size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const std::size_t bytes = size * n;
    // With the 1048576-byte limit, 1048000 bytes held plus a 1000-byte chunk makes 1049000 and
    // ends the transfer; the short return makes libcurl report a write error.
    if (t->reply.size() + bytes > maxReplyBytes) {
      t->tooLarge = true;
      return 0;  // ends the transfer
    }
    t->reply.append(data, bytes);
    return bytes;
  }

  static std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const std::size_t bytes = size * n;
    std::string_view line(data, bytes);
    // Each status line overwrites status, so the final response wins: "HTTP/1.1 404 Not Found\r\n"
    // gives "404 Not Found".
    if (line.starts_with("HTTP/")) {
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
      const auto space = line.find(' ');
      t->status = space == std::string_view::npos ? std::string() : std::string(line.substr(space + 1));
    }
    return bytes;
  }
};

Shipper::Shipper(const std::string& addr) : url_("http://" + addr + "/api/submit") {
  // The static runs libcurl's process-wide init once; if it failed, every shipper constructor
  // throws.
  static const CURLcode globalInit = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (globalInit != CURLE_OK) throw tov::Errorf("curl_global_init: %s", curl_easy_strerror(globalInit));
  multi_ = curl_multi_init();
  if (multi_ == nullptr) throw tov::New("curl_multi_init failed");
  queue_.reserve(queueCapacity);
  batch_.reserve(batchSize);
  thread_ = std::thread([this] { run(); });
}

Shipper::~Shipper() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  notFull_.notify_all();
  // Setting stopping_ under the lock releases a Put blocked on a full queue, and the wakeup lets
  // run see it; transfers are freed only after join, as the thread owns them until then.
  curl_multi_wakeup(multiOf(multi_));
  thread_.join();
  for (Transfer* t : inFlight_) {
    curl_multi_remove_handle(multiOf(multi_), t->easy);
    delete t;
  }
  curl_multi_cleanup(multiOf(multi_));
}

void Shipper::Put(Record rec) {
  bool wake = false;
  {
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return queue_.size() < queueCapacity || stopping_; });
    if (stopping_) return;
    queue_.push_back(std::move(rec));
    // Waking the shipper for every record would cost a thread switch per
    // call; it is woken when its batch can be filled, else its tick comes.
    wake = queue_.size() == wakeAt_;
  }
  if (wake) curl_multi_wakeup(multiOf(multi_));
}

void Shipper::run() {
  std::vector<Record> taken;
  taken.reserve(queueCapacity);
  std::int64_t nextTick = monoNanos() + second;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      taken.swap(queue_);
      // wakeAt_ is the queue length that will complete a batch: with 100 records in batch_ and 50
      // taken, 150 leaves 22 after one flush, so the next wakeup comes at 128 - 22 = 106 queued
      // records.
      wakeAt_ = batchSize - (batch_.size() + taken.size()) % batchSize;
    }
    notFull_.notify_all();

    for (auto& rec : taken) {
      batch_.push_back(std::move(rec));
      if (batch_.size() >= batchSize) flush(nowNanos());
    }
    taken.clear();

    // Age and tick are judged once the taken records are all in the batch:
    // judged per record, every record already a second old would leave in
    // a post of its own.
    const bool tick = monoNanos() >= nextTick;
    if (!batch_.empty() && (tick || nowNanos() - batch_.front().logged_nano > second)) flush(nowNanos());
    // After a stall the next tick is set to now, not to each missed second in turn.
    if (tick) nextTick = std::max(nextTick + second, monoNanos());
    reportDropped(monoNanos(), false);

    int running = 0;
    curl_multi_perform(multiOf(multi_), &running);
    int pending = 0;
    while (CURLMsg* msg = curl_multi_info_read(multiOf(multi_), &pending)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
      finish(t, msg->data.result);
    }

    const std::int64_t waitNs = std::max<std::int64_t>(0, nextTick - monoNanos());
    // The timeout rounds down to milliseconds and adds one, so 999.6 ms left gives 1000 ms and the
    // poll does not end just short of the tick.
    curl_multi_poll(multiOf(multi_), nullptr, 0, static_cast<int>(waitNs / 1'000'000) + 1, nullptr);
  }
}

void Shipper::flush(std::int64_t) {
  // Past 16 sends in flight the whole batch counts as dropped.
  if (static_cast<int>(inFlight_.size()) >= maxInFlight) {
    dropped_ += batch_.size();
    batch_.clear();
    return;
  }
  auto t = std::make_unique<Transfer>();
  t->body = EncodeBatch(batch_);
  batch_.clear();
  t->easy = curl_easy_init();
  // The batch is already cleared, so its records are lost here.
  if (t->easy == nullptr) {
    tov::Catch([] { throw tov::New("calllog: curl_easy_init failed"); });
    return;
  }
  t->headers = curl_slist_append(nullptr, "Content-Type: application/octet-stream");
  // An empty Expect header keeps libcurl from sending Expect: 100-continue and waiting before the
  // body.
  t->headers = curl_slist_append(t->headers, "Expect:");
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, sendTimeoutMs);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error);
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  if (curl_multi_add_handle(multiOf(multi_), e) != CURLM_OK) {
    tov::Catch([] { throw tov::New("calllog: curl_multi_add_handle failed"); });
    return;
  }
  inFlight_.push_back(t.release());
}

void Shipper::finish(Transfer* t, int result) {
  curl_multi_remove_handle(multiOf(multi_), t->easy);
  inFlight_.erase(std::find(inFlight_.begin(), inFlight_.end(), t));
  // The transfer is reclaimed before any check, so every exit from the checks frees it.
  const std::unique_ptr<Transfer> owned(t);
  tov::Catch([&] {
    const auto code = static_cast<CURLcode>(result);
    // tooLarge comes first because the aborted write also surfaces as a libcurl error.
    if (t->tooLarge) throw tov::Errorf("Post \"%s\": reply larger than %d bytes", url_, maxReplyBytes);
    if (code != CURLE_OK) {
      const std::string why = t->error[0] != 0 ? t->error : curl_easy_strerror(code);
      throw tov::Errorf("Post \"%s\": %s", url_, why);
    }
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
      std::string text = t->status;
      // A status line without a reason phrase, as HTTP/2 sends, gets net::StatusText's text after
      // the code.
      if (text.find(' ') == std::string::npos)
        text = std::to_string(status) + " " + std::string(net::StatusText(static_cast<int>(status)));
      throw tov::New(text);
    }
    checkEnvelope(t->reply);
  });
}

void Shipper::reportDropped(std::int64_t now, bool force) {
  // Reports at most once a second unless forced, then restarts the count.
  if (dropped_ == 0 || (!force && now - lastDropReport_ < second)) return;
  tov::Log("calllog: collector busy (%d sends in flight), %d records dropped", maxInFlight, dropped_);
  dropped_ = 0;
  lastDropReport_ = now;
}

}  // namespace calllog::detail
