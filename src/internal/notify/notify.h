// notify: webhooks told of every ended build. A JSON document is POSTed to
// each configured URL from one background thread, with a 5-second limit per
// try and 3 tries with growing pauses between them. Send never blocks: a
// document that finds the queue full is dropped and that is logged. Failures
// are logged with the webhook's host only (URLs often carry secrets).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/builder/builder.h"

namespace vornake::notify {

struct Options {
  std::vector<std::string> urls;
  // secrets[i] signs what goes to urls[i] (X-Vornake-Signature-256); a
  // missing or empty one sends it unsigned. Secrets are never logged.
  std::vector<std::string> secrets = {};
  std::chrono::milliseconds timeout{5000};  // one try, connecting included
  int tries = 3;
  std::chrono::milliseconds pause{1000};  // before the second try; doubled before each later one
  std::size_t queueLimit = 1000;          // documents waiting
  // Told of each delivery that failed after every try (none: nobody).
  std::function<void()> failed = {};
};

class Notifier {
 public:
  explicit Notifier(Options opts);
  // Ends the thread: a transfer under way is aborted, waiting documents are
  // dropped.
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Queues a JSON document for every URL.
  void Send(std::string json);

 private:
  void loop();
  void deliver(const std::string& url, const std::string& secret, const std::string& json);
  bool stopping();

  const Options opts_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;
  bool stop_ = false;
  std::thread thread_;  // started last
};

// What the task row adds to a build's document.
struct TaskFacts {
  std::string args, memo, commitMsg, trigger;
};

// The document of an ended build: id, repo, branch, commit, status, started,
// ended (local time texts; started is "" for a task cancelled while it
// waited), duration (seconds), logUrl and artifactsUrl (below baseURL), url,
// the build's page in the web UI, and the task's args, memo, commitMsg and
// trigger.
std::string Document(const builder::BuildEvent& event, const std::string& baseURL,
                     const TaskFacts& task = {});

// The X-Vornake-Signature-256 value of a body: "sha256=" and the hex of its
// HMAC-SHA256 under the secret, for the receiver to check the sender by.
std::string Signature(std::string_view body, std::string_view secret);

// "scheme://host[:port]" of a URL, without user, path or query.
std::string HostOf(const std::string& url);

}  // namespace vornake::notify
