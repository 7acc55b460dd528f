/*
 * Implements building a handler declaration and the steps taken at request time: access and rate
 * checks, argument validation, running the action chain, failure reporting and mock replies. Each
 * builder method changes the handler and returns shared_from_this. That requires the handler to be
 * owned by a shared_ptr already, which New ensures because the constructor is private. Exec walks
 * exec_ in order, giving each action the container the previous one handed on, and turns each
 * Result kind into an emitted reply or a stop. When there are no actions, or an action replies
 * 501, TryServeMock answers with the first sample reply if there is one.
 */
#include "zub/handler/handler.h"

#include "net/http.h"
#include "tov/tov.h"
#include "zub/internal/utils.h"

namespace zub::handler {

namespace {

constexpr std::string_view mockNotice = "Mock data. Backend not implemented";

// Builds a reply for a text that must come out as written: the reply's
// message is a template, so every "%" of the text is doubled.
internal::Reply literalReply(int code, std::string_view text) {
  // Going through Literal means an error text such as "disk 100% full" is not read as holding a
  // format directive.
  return internal::Reply(code).WithHelp(internal::Literal(text));
}

}  // namespace

// The failure reply is ApiPanicHandler until WithPanicHandler sets another.
Handler::Handler(std::string method) : errh_(internal::ApiPanicHandler), verb_(std::move(method)) {}

Handler::Ptr New(std::string method) {
  return Handler::Ptr(new Handler(std::move(method)));
}

void Handler::addParam(ParamPtr p) {
  const std::string& name = p->Name();
  // The key is the parameter's own name, so a duplicate is caught while declarations are built at
  // start-up.
  if (pars_.contains(name)) throw tov::New("duplicated param: " + name);
  pars_.emplace(name, std::move(p));
}

Handler::Ptr Handler::WithAccessControl(std::shared_ptr<const TrustedRange> range, bool xff) {
  acl_.nr = std::move(range);
  acl_.xff = xff;
  return shared_from_this();
}

Handler::Ptr Handler::WithRateLimit(double perSecond, int burst) {
  rate_ = std::make_shared<RateLimiter>(perSecond, burst);
  return shared_from_this();
}

Handler::Ptr Handler::WithTags(std::string category, std::vector<std::string> tags) {
  auto& list = tags_[std::move(category)];
  // Tags accumulate: a second call with the same category appends its tags, repeats included.
  list.insert(list.end(), tags.begin(), tags.end());
  return shared_from_this();
}

Handler::Ptr Handler::Hide() {
  hide_ = true;
  return shared_from_this();
}

Handler::Ptr Handler::WithRawReplies() {
  rawr_ = true;
  return shared_from_this();
}

Handler::Ptr Handler::WithPanicHandler(internal::PanicHandler errh) {
  // An empty hook falls back to the default, so HandlePanic, which calls errh_ unconditionally,
  // always has one.
  errh_ = errh ? std::move(errh) : internal::PanicHandler(internal::ApiPanicHandler);
  return shared_from_this();
}

bool Handler::IsRemoteAllowed(const net::Request& r) const {
  return !acl_.nr || acl_.nr->IsTrustedRequest(r, acl_.xff);
}

bool Handler::IsRateLimited() const {
  // With no limiter a request is never limited. Each allowed call takes a token.
  return rate_ && !rate_->Allow();
}

std::vector<param::ParametricMessage> Handler::ValidateArgs(arg::RawArgs raw, arg::Args& args) const {
  for (const auto& [name, p] : pars_) {
    // Parameters parse in pars_ order, which is by exact name.
    auto parsed = param::ParseFrom(*p, raw);
    // Processing stops at the first parameter that refuses. Values of parameters before it in name
    // order are already stored in args.
    if (!parsed.messages.empty()) return std::move(parsed.messages);
    if (!parsed.values.empty()) args.Set(name, std::move(parsed.values));
    // raw is a by-value copy. Each declared name is erased even when it parsed nothing, so only
    // undeclared names reach the extras.
    raw.erase(name);
  }
  args.SetExtras(std::move(raw));
  return {};
}

std::optional<internal::Reply> Handler::Exec(arg::Args& args, net::ResponseWriter& w, net::Request& r) const {
  if (exec_.empty()) {
    internal::Reply reply =
        internal::Reply(501, rawr_).WithHelp("Not Implemented").WithLocalizer(args.Localizer());
    TryServeMock(w, reply);
    return reply;
  }
  // Containers that actions took from the pool and handed on stay alive
  // until the chain is done.
  std::vector<arg::Handle> handedOn;
  arg::Args* current = &args;
  for (std::size_t i = 0; i < exec_.size(); ++i) {
    Result result = exec_[i](*current, w, r);
    switch (result.kind()) {
      case Result::Kind::Answered:
        return std::nullopt;
      case Result::Kind::Next:
        current = result.next();
        if (auto owned = result.takeOwned()) handedOn.push_back(std::move(owned));
        // A Next from the last action means no action answered, so control falls into the 500
        // below.
        if (i + 1 < exec_.size()) continue;
        {
          internal::Reply broken = literalReply(500, "action chain broken");
          broken.Emit(w);
          return broken;
        }
      case Result::Kind::Reply: {
        internal::Reply& reply = result.reply();
        // The localizer is taken from the container current at this step, which may be one handed
        // on rather than the original args.
        reply.WithLocalizer(current->Localizer());
        // A 501 is answered by the first sample reply when samples exist. If none exist, it is
        // emitted without the handler's raw flag being applied.
        if (reply.Code == 501) {
          TryServeMock(w, reply);
        } else {
          // The handler's raw setting overrides whatever the action set on the reply.
          reply.Raw = rawr_;
          reply.Emit(w);
        }
        return std::move(reply);
      }
      case Result::Kind::Error: {
        internal::Reply failed = literalReply(500, result.error().Message());
        failed.Emit(w);
        return failed;
      }
      case Result::Kind::Other: {
        // The request path and the returned value fill the template; %T prints the value's type.
        internal::Reply invalid = internal::Reply(500).WithHelp("%s: invalid action reply '%T'",
                                                                {dyn::Value(r.Path()), result.other()});
        invalid.Emit(w);
        return invalid;
      }
    }
  }
  return std::nullopt;
}

internal::Reply Handler::HandlePanic(net::ResponseWriter& w, const dyn::Error& failure) const {
  // An error made by the error-flow library carries the stack of the point
  // where it was raised; anything else only has the stack of this recovery.
  const auto stack = failure.Stack().empty() ? tov::Trace() : tov::TraceOf(failure);
  internal::LogPanic(failure.Message(), stack);
  return errh_(w, failure);
}

void Handler::TryServeMock(net::ResponseWriter& w, internal::Reply& reply) const {
  if (spec_.empty()) {
    reply.Emit(w);
    return;
  }
  const internal::Reply& sample = spec_.front();
  // The mock keeps the first sample's status code and raw flag.
  internal::Reply mock(sample.Code, sample.Raw);
  if (sample.HasData()) {
    // A dyn::Value payload goes through WithData; any other kind of Data is copied as it is.
    if (const auto* v = std::get_if<dyn::Value>(&sample.Data)) {
      mock.WithData(*v);
    } else {
      mock.Data = sample.Data;
    }
  }
  // The sample's template is formatted plainly with no arguments and stored as a literal, so any
  // "%" in the result is kept as written.
  mock.WithHelp(internal::Literal(internal::FormatPlain(sample.Template(), {})));
  if (reply.Localizer()) mock.WithLocalizer(reply.Localizer());
  const std::string text = mock.Mesg();
  // A sample message "build list" becomes "build list (Mock data. Backend not implemented)"; an
  // empty message gives the notice alone.
  if (text.empty()) {
    mock.WithHelp(std::string(mockNotice));
  } else {
    mock.WithHelp(internal::Literal(text) + " (" + std::string(mockNotice) + ")");
  }
  mock.Emit(w);
}

}  // namespace zub::handler
