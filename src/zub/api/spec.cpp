// The manifest entries of an endpoint object.
#include <algorithm>

#include "sys/text.h"
#include "zub/api/api.h"

namespace zub::api {

namespace {}  // namespace

// Builds one manifest entry for each handler that is not hidden, in the iteration order of
// handlers_; a hidden handler adds nothing.
std::vector<ApiSpec> API::Spec(const internal::LocalizerPtr& localizer) const {
  const std::string pattern = sys::AsciiLower(endPoint_);
  std::vector<ApiSpec> specs;
  for (const auto& [method, h] : handlers_) {
    if (h->IsHidden()) continue;
    ApiSpec spec;
    spec.Tags = h->Tags();
    spec.Endpoint = endPoint_;
    spec.Method = h->Method();
    spec.Params = h->ParamSpec(localizer);
    // A "{name}" segment always carries its argument; "{name...}" may be empty.
    for (auto& p : spec.Params) {
      // The search uses the lower-cased endpoint and name, so pattern "/Build/{ID}" marks
      // parameter "id" required, while "{id...}" does not contain the text "{id}" and leaves it as
      // declared.
      if (pattern.find("{" + sys::AsciiLower(p.Name) + "}") != std::string::npos) p.Required = true;
    }
    for (const auto& sample : h->ReplySpec())
      spec.Output.push_back(ReplyDesc{.Spec = sample, .Mime = sample.MimeType(), .Raw = sample.Raw});
    // The sort is stable, so samples with equal status codes keep their declared order.
    std::stable_sort(spec.Output.begin(), spec.Output.end(),
                     [](const ReplyDesc& a, const ReplyDesc& b) { return a.Spec.Code < b.Spec.Code; });
    spec.Help = h->Help(localizer);
    specs.push_back(std::move(spec));
  }
  return specs;
}

}  // namespace zub::api
