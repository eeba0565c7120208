// The operations whose issues have not landed yet: each answers {Io, "not implemented"} when
// awaited. An operation moves out of this file into its own once it is built.
#include "morvane/backend/search_stream.hpp"
#include "morvane/engine/engine.hpp"
#include "morvane/engine/errors.hpp"

namespace morvane::engine {

namespace {

template <class T>
backend::Op<T> pending() {
  co_return std::unexpected(not_implemented());
}

}  // namespace

backend::Op<std::vector<model::Event>> Engine::calendar_range(model::CalendarRangeReq) {
  return pending<std::vector<model::Event>>();
}
backend::Op<model::Event> Engine::event_create(model::EventInput) {
  return pending<model::Event>();
}
backend::Op<model::Event> Engine::event_update(model::EventInput) {
  return pending<model::Event>();
}
backend::Op<void> Engine::event_delete(std::int64_t, std::int64_t) { return pending<void>(); }
backend::Op<void> Engine::occurrence_delete(std::int64_t, std::int64_t, std::int64_t) {
  return pending<void>();
}
backend::Op<void> Engine::meeting_respond(model::MeetingRespondReq) { return pending<void>(); }

}  // namespace morvane::engine
