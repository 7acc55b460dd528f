// Task rows as the endpoints read and answer them. Internal to the handler
// unit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/pager.h"
#include "sqon/record.h"
#include "zub/arg/args.h"
#include "zub/param/param.h"

namespace vornake::handler::detail {

// The task number of every "{id}" path: int64, greater than 0.
zub::param::Typed<zub::param::Int64>::Ptr idParam();

// The task row of `id` ("SELECT * FROM builds"), none when there is no such task.
std::optional<sqon::Record> buildRecord(std::int64_t id);
// The task's stored log or artifact path alone ("" while unset), for the
// file endpoints, which need nothing else of the row; nullopt when there is
// no such task.
enum class Stored { log, artifacts };
std::optional<std::string> storedPath(std::int64_t id, Stored which);

// The reply form of a task row: id as an integer, the texts, and whether a
// log and artifacts exist (the stored paths never leave the service).
sqon::Record toRecord(const sqon::Record& row);

// The ten header columns of the task list, in order, named in the language
// of `localizer` (none: Chinese).
sqon::Records buildListHead(const zub::internal::LocalizerPtr& localizer);

// The column a sort key orders by (the key itself when unknown), descending
// when desc is present and true.
common::Order sortFunc(const std::string& key, std::optional<bool> desc);

}  // namespace vornake::handler::detail
