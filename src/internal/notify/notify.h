// notify: webhooks and forges told of builds. Each webhook is POSTed a JSON
// document of every ended build; each forge gets the commit's status when a
// build starts and when it ends (forge.h). Everything goes out from one
// background thread, with a 5-second limit per try and 3 tries with growing
// pauses between them. Send never blocks: a build that finds the queue full
// is dropped and that is logged. Failures are logged with the receiver's host
// only (URLs often carry secrets; tokens and secrets are never logged).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/builder/builder.h"
#include "internal/notify/forge.h"

namespace vornake::notify {

struct Webhook {
  std::string url;
  // Signs what goes to url (X-Vornake-Signature-256); "" sends it unsigned.
  std::string secret = {};
};

// Where a build's repository lives, for the forges: the URL of the remote it
// is a copy of and the build commit's full hash; error when either could not
// be found (the forges then hear nothing of the build).
struct Origin {
  std::string remote = {}, commit = {}, error = {};
};

// What the task row adds to a build's document.
struct TaskFacts {
  std::string args = {}, memo = {}, commitMsg = {}, trigger = {};
};

struct Options {
  std::vector<Webhook> webhooks = {};
  std::vector<Forge> forges = {};
  // What every URL sent out begins with: the service's public address.
  std::string baseURL = "http://localhost:8080";
  // Finds a build's Origin (repository, abbreviated commit); called on the
  // notifier's thread, for forges only.
  std::function<Origin(const std::string& repo, const std::string& commit)> locate = {};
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

  // Queues what the webhooks (an ended build) and the forges (a started or
  // ended build) are to be told of the build.
  void Send(builder::BuildEvent event, TaskFacts facts);
  // Whether anyone is told of a build's start: Send's callers read the task's
  // facts for starts only then.
  bool TellsStarts() const { return !opts_.forges.empty(); }

 private:
  struct Message {
    builder::BuildEvent event;
    TaskFacts facts;
  };
  void loop();
  void tellWebhooks(const Message& m);
  void tellForges(const Message& m);
  // POSTs with the tries and pauses; `what` names it in the failure's log
  // line ("POST to <host>").
  void deliver(const Post& post, const std::string& what);
  bool stopping();

  const Options opts_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Message> queue_;
  bool stop_ = false;
  // (forge, repository) pairs already logged as not at that forge; the
  // thread's own.
  std::set<std::pair<std::size_t, std::string>> unplaced_;
  std::thread thread_;  // started last
};

// The document of an ended build: id, repo, branch, commit, status, started,
// ended (local time texts; started is "" for a task cancelled while it
// waited), duration (seconds), logUrl and artifactsUrl (below baseURL), url,
// the build's page in the web UI, and the task's args, memo, commitMsg and
// trigger.
std::string Document(const builder::BuildEvent& event, const std::string& baseURL,
                     const TaskFacts& task = {});

// The build's page in the web UI, the target of the forges' statuses too.
std::string BuildPageURL(const std::string& baseURL, std::int64_t id);

// The X-Vornake-Signature-256 value of a body: "sha256=" and the hex of its
// HMAC-SHA256 under the secret, for the receiver to check the sender by.
std::string Signature(std::string_view body, std::string_view secret);

// "scheme://host[:port]" of a URL, without user, path or query.
std::string HostOf(const std::string& url);

}  // namespace vornake::notify
