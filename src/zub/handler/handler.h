// Handler: the declaration of one HTTP method of an endpoint: its parameters,
// its action chain, its help text and sample replies, and optional access
// control, rate limit and failure reply. Declarations are built once at
// start-up as one chain and only read afterwards:
//
//   handler::GET()
//       ->WithParams(param::New<param::Int64>("id")->IsRequired())
//       ->WithActions(getBuild)
//       ->WithHelp("获取任务")
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dyn/value.h"
#include "zub/arg/args.h"
#include "zub/handler/ratelimit.h"
#include "zub/handler/result.h"
#include "zub/internal/reply.h"
#include "zub/param/param.h"
#include "zub/spec.h"

namespace net {
class Request;
class ResponseWriter;
}  // namespace net

namespace zub::handler {

// The unit of request handling; see Result for what it may return.
using Action = std::function<Result(arg::Args&, net::ResponseWriter&, net::Request&)>;

// A trusted network range as access control consults it.
class TrustedRange {
 public:
  virtual ~TrustedRange() = default;
  // Whether the request's client may pass (X-Forwarded-For is read when xff).
  virtual bool IsTrustedRequest(const net::Request& r, bool xff) const = 0;
};

class Handler : public std::enable_shared_from_this<Handler> {
 public:
  using Ptr = std::shared_ptr<Handler>;
  using ParamPtr = std::shared_ptr<const param::Param>;

  // Adds the parameters under their names; a name already present throws
  // "duplicated param: <name>".
  template <class... P>
  Ptr WithParams(const P&... params) {
    (addParam(params), ...);
    return shared_from_this();
  }
  template <class... A>
  Ptr WithActions(A... actions) {
    exec_ = std::vector<Action>{Action(std::move(actions))...};
    return shared_from_this();
  }
  template <class... A>
  Ptr WithHelp(std::string tmpl, const A&... args) {
    help_ = std::move(tmpl);
    harg_ = param::ToValues(args...);
    return shared_from_this();
  }
  template <class... R>
  Ptr WithReplySpec(R... replies) {
    spec_ = std::vector<internal::Reply>{internal::Reply(std::move(replies))...};
    return shared_from_this();
  }
  // A null range admits everyone.
  Ptr WithAccessControl(std::shared_ptr<const TrustedRange> range, bool xff);
  // At most `perSecond` requests a second on average, `burst` at once.
  Ptr WithRateLimit(double perSecond, int burst);
  Ptr WithTags(std::string category, std::vector<std::string> tags);
  // Leaves the handler out of the manifest.
  Ptr Hide();
  // Replies of this handler, refusals included, are raw.
  Ptr WithRawReplies();
  Ptr WithPanicHandler(internal::PanicHandler errh);

  const std::string& Method() const { return verb_; }
  const std::map<std::string, std::vector<std::string>>& Tags() const { return tags_; }
  const std::vector<internal::Reply>& ReplySpec() const { return spec_; }
  bool IsRaw() const { return rawr_; }
  bool IsHidden() const { return hide_; }
  const std::map<std::string, ParamPtr>& Params() const { return pars_; }
  const std::string& HelpTemplate() const { return help_; }

  // The help text formatted with its arguments (through the localizer, with
  // catalogue look-up, when one is given), cut into paragraphs by Segment.
  std::vector<std::string> Help(const internal::LocalizerPtr& localizer) const;
  // One entry per declared parameter, rules and help formatted like Help,
  // ordered by the lower-case name.
  std::vector<zub::ParamSpec> ParamSpec(const internal::LocalizerPtr& localizer) const;

  bool IsRemoteAllowed(const net::Request& r) const;
  bool IsRateLimited() const;

  // Lets every declared parameter parse its texts from `raw`; stores the
  // values in `args` and the undeclared rest as its extras. Returns the
  // messages of the first parameter that refuses (then nothing else is
  // stored as extras), empty on success.
  std::vector<param::ParametricMessage> ValidateArgs(arg::RawArgs raw, arg::Args& args) const;

  // Runs the action chain; returns the reply that answered the request, or
  // nothing when an action answered by itself.
  std::optional<internal::Reply> Exec(arg::Args& args, net::ResponseWriter& w, net::Request& r) const;

  // Reports an unexpected failure (message and the stack where it was
  // raised) through the failure-report hook, then answers with the failure
  // reply.
  internal::Reply HandlePanic(net::ResponseWriter& w, const dyn::Error& failure) const;

  // Answers with the first sample reply marked as mock data, or with `reply`
  // itself when there is no sample.
  void TryServeMock(net::ResponseWriter& w, internal::Reply& reply) const;

 private:
  friend Ptr New(std::string method);
  explicit Handler(std::string method);
  void addParam(ParamPtr p);

  internal::PanicHandler errh_;
  std::map<std::string, ParamPtr> pars_;
  std::map<std::string, std::vector<std::string>> tags_;
  std::string help_;
  std::string verb_;
  std::vector<dyn::Value> harg_;
  std::vector<Action> exec_;
  std::vector<internal::Reply> spec_;
  bool hide_ = false;
  std::shared_ptr<RateLimiter> rate_;
  bool rawr_ = false;
  struct {
    std::shared_ptr<const TrustedRange> nr;
    bool xff = false;
  } acl_;
};

// A handler for the method, unchanged ("GET", "POST", "DELETE", or "*" for
// any method without a handler of its own).
Handler::Ptr New(std::string method);
inline Handler::Ptr GET() {
  return New("GET");
}
inline Handler::Ptr POST() {
  return New("POST");
}
inline Handler::Ptr DELETE() {
  return New("DELETE");
}

}  // namespace zub::handler
