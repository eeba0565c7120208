// JSON text (from the page, or from the store's columns) through the model's reader: the
// in-memory value, and records of the main kinds by both reader paths. A record that reads
// writes back to text that reads again and writes the same.
#include "fuzz_target.hpp"
#include "morvane/model/account.hpp"
#include "morvane/model/calendar.hpp"
#include "morvane/model/compose.hpp"
#include "morvane/model/contact.hpp"
#include "morvane/model/json.hpp"
#include "morvane/model/mail.hpp"
#include "morvane/model/pim.hpp"
#include "morvane/model/requests.hpp"

namespace {

using namespace morvane::model;

template <class T>
void read_as(std::string_view text, const std::optional<json::Value>& value) {
  if (auto v = json::from_text<T>(text)) {
    const std::string once = json::to_string(*v);
    auto again = json::from_text<T>(once);
    morvane::fuzz::check(again.has_value(), "a record's written form reads back");
    morvane::fuzz::check(json::to_string(*again) == once, "a record's written form is stable");
  }
  if (value) (void)json::from_value<T>(*value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = morvane::fuzz::as_text(data, size);
  std::optional<json::Value> value;
  if (auto v = json::parse_value(text)) value = std::move(*v);
  read_as<Event>(text, value);
  read_as<EventInput>(text, value);
  read_as<MeetingInfo>(text, value);
  read_as<Contact>(text, value);
  read_as<Draft>(text, value);
  read_as<Settings>(text, value);
  read_as<AccountAdd>(text, value);
  read_as<MessagesPageReq>(text, value);
  read_as<SearchQuery>(text, value);
  read_as<ImportPreview>(text, value);
  read_as<std::vector<Addr>>(text, value);
  return 0;
}
