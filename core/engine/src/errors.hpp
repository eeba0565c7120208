// The errors that the engine's frame gives itself, whatever the operation: a missing account,
// a full lane, a job that failed by throwing. (The store gives "store writer stopped" itself.)
#pragma once

#include <cstdint>
#include <string_view>

#include "morvane/model/error.hpp"

namespace morvane::engine {

// {Notfound, "account {id}"}
model::AppError account_not_found(std::int64_t account_id);
// {Server, "{lane} lane is busy"}
model::AppError lane_busy(std::string_view lane_name);
// {Io, "task failed: {description}"}
model::AppError task_failed(std::string_view description);

}  // namespace morvane::engine
