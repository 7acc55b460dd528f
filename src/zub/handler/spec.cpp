// What a handler tells the manifest about itself.
#include <algorithm>

#include "zub/handler/handler.h"
#include "zub/internal/utils.h"

namespace zub::handler {

namespace {

param::Printer printerOf(const internal::LocalizerPtr& localizer) {
  // Without a localizer an empty Printer is returned, and param's Rules and Help decide how they
  // format with it.
  if (!localizer) return {};
  return [localizer](std::string_view tmpl, std::span<const dyn::Value> args) {
    return localizer->Sprintf(tmpl, args);
  };
}

}  // namespace

std::vector<std::string> Handler::Help(const internal::LocalizerPtr& localizer) const {
  // An empty help template gives no paragraphs, and no formatting is done.
  if (help_.empty()) return {};
  // Both branches format the template with harg_; only the formatter differs.
  return internal::Segment(localizer ? localizer->Sprintf(help_, harg_)
                                     : internal::FormatPlain(help_, harg_));
}

std::vector<zub::ParamSpec> Handler::ParamSpec(const internal::LocalizerPtr& localizer) const {
  const param::Printer print = printerOf(localizer);
  std::vector<zub::ParamSpec> specs;
  specs.reserve(pars_.size());
  for (const auto& [name, p] : pars_) {
    specs.push_back(zub::ParamSpec{
        .Default = p->Default(),
        .Name = p->Name(),
        .Type = std::string(p->Type()),
        .Rules = p->Rules(print),
        .Help = p->Help(print),
        .Required = p->Required(),
    });
  }
  // pars_ is ordered by exact name, so it is re-sorted here by Key. The sort is stable, so names
  // with equal keys, such as "ID" and "id", keep their exact-name order.
  std::stable_sort(specs.begin(), specs.end(), [](const zub::ParamSpec& a, const zub::ParamSpec& b) {
    return internal::Key(a.Name) < internal::Key(b.Name);
  });
  return specs;
}

}  // namespace zub::handler
