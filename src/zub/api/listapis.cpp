// The API listing endpoint: the manifest of every registered endpoint,
// filtered by pattern, method and tags, in the client's language.
#include <set>

#include "zub/api/api.h"
#include "zub/internal/utils.h"
#include "zub/param/text.h"
#include "zub/zub.h"

namespace zub::api {

namespace {

// One parsed item of the tags filter; an empty value matches specs that have no tags in the
// category.
struct TagFilter {
  std::string category;
  std::string value;
};

// "tag" gives the category "" and the trimmed tag; "category:tag" gives the
// key of the category and the trimmed tag.
std::vector<TagFilter> tagFilters(const std::vector<std::string>& items) {
  std::vector<TagFilter> filters;
  for (const auto& item : items) {
    const std::size_t colon = item.find(':');
    if (colon == std::string::npos) {
      filters.push_back({"", std::string(param::detail::trimSpace(item))});
    } else {
      filters.push_back({internal::Key(item.substr(0, colon)),
                         std::string(param::detail::trimSpace(std::string_view(item).substr(colon + 1)))});
    }
  }
  return filters;
}

// True when any one filter matches, so the items of the tags parameter are alternatives:
// tags=net:http,beta keeps a spec tagged http under net and also one whose tags under the empty
// category include beta.
bool matches(const ApiSpec& spec, const std::vector<TagFilter>& filters) {
  for (const auto& f : filters) {
    const auto it = spec.Tags.find(f.category);
    const bool hasCategory = it != spec.Tags.end() && !it->second.empty();
    // A filter such as "net:" keeps a spec whose net category is missing or holds an empty list.
    if (f.value.empty()) {
      if (!hasCategory) return true;
    } else if (hasCategory && std::find(it->second.begin(), it->second.end(), f.value) != it->second.end()) {
      return true;
    }
  }
  return false;
}

// Reads all specs with empty endpoint and method filters and no localizer, merging each category's
// tags into a sorted set so a tag used by several endpoints appears once.
dyn::Value allTags() {
  std::map<std::string, std::set<std::string>> gathered;
  for (const auto& spec : Specs("", "", nullptr)) {
    for (const auto& [category, tags] : spec.Tags) gathered[category].insert(tags.begin(), tags.end());
  }
  if (gathered.empty()) return dyn::List{};
  dyn::Map byCategory;
  for (const auto& [category, tags] : gathered) byCategory[category] = dyn::List(tags.begin(), tags.end());
  // The data is a list of one map whose tags entry maps each category to its sorted tags, or an
  // empty list when no spec has tags.
  return dyn::List{dyn::Map{{"tags", std::move(byCategory)}}};
}

handler::Result listing(arg::Args& args, net::ResponseWriter&, net::Request& r) {
  const internal::LocalizerPtr localizer = internal::PreferredLocalizer(r);
  // tagsonly answers with the tag catalogue alone, ignoring every other argument.
  if (arg::Get<bool>(args, "tagsonly")) return Reply(200).WithData(allTags());

  // Text pieces always convert, so there is no error to look at.
  const auto filters = tagFilters(arg::GetCSV<std::string>(args, "tags").first);
  std::vector<ApiSpec> specs =
      Specs(arg::Get<std::string>(args, "endpoint"), arg::Get<std::string>(args, "method"), localizer);
  // The tag filter runs after the endpoint and method filters, on specs already localized.
  if (!filters.empty()) std::erase_if(specs, [&](const ApiSpec& s) { return !matches(s, filters); });
  // An empty result, from the filters or from no endpoints at all, is a 404 rather than an empty
  // list.
  if (specs.empty()) return Reply(404).WithHelp("No matching endpoint");

  dyn::List entries;
  entries.reserve(specs.size());
  for (const auto& spec : specs) entries.push_back(spec.ToValue());
  return Reply(200).WithData(std::move(entries));
}

// A fixed sample of one listing entry, given as the GET handler's reply specification; its values
// are written here, not read from registered endpoints.
Reply sampleListing() {
  const dyn::Map param{{"name", "city"},
                       {"type", "string"},
                       {"required", true},
                       {"default", ""},
                       {"rules", dyn::List{"describe param rules"}},
                       {"help", dyn::List{"describe param"}}};
  const dyn::Map output{
      {"mime", "application/json"},
      {"raw", false},
      {"spec", dyn::Map{{"code", 200},
                        {"data", dyn::List{"data returned", "can be any format", "supported by JSON"}},
                        {"mesg", "describe output data"}}}};
  const dyn::Map endpoint{{"endpoint", "/api/endpoint"},
                          {"method", "GET"},
                          {"help", dyn::List{"Describe API usage"}},
                          {"params", dyn::List{param}},
                          {"output", dyn::List{output}},
                          {"tags", dyn::Map{{"category1", dyn::List{"tag1", "tag2"}}}}};
  return Reply(200).WithHelp("List of APIs").WithData(dyn::List{endpoint});
}

}  // namespace

API::Ptr ListAPIs(std::string_view path, std::shared_ptr<const handler::TrustedRange> range) {
  auto get =
      handler::GET()
          ->WithAccessControl(std::move(range), true)
          ->WithParams(param::New<std::string>("endpoint")
                           ->WithCheckers(param::TextHasPrefix("/", false).WithHelp("Must start with `/`"))
                           ->WithHelp("API Path"),
                       param::New<std::string>("method")
                           ->WithCheckers(param::TextIsOneOf("GET", "POST", "DELETE")
                                              .WithHelp("GET/POST/DELETE (case-insensitive)"))
                           ->WithHelp("HTTP Method"),
                       param::New<std::string>("tags")->WithHelp("Filter tags (CSV)"),
                       param::New<bool>("tagsonly")->WithHelp("Get all tags only (ignore other params)"))
          ->WithHelp("List of available APIs")
          ->WithReplySpec(sampleListing())
          ->WithActions(listing);
  // The listing carries its own gzip stage, so the manifest is compressed for clients that accept
  // gzip.
  return New(path)->EnableGZIP()->WithHandlers(get);
}

}  // namespace zub::api
