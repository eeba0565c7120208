#include "morvane/store/anchors.hpp"

#include <algorithm>

#include "morvane/store/reads.hpp"

namespace morvane::store {
namespace {
constexpr std::string_view kSortKeysSql =
    "SELECT folder_id, date, from_key, subject_key, size, flagged, importance FROM messages WHERE id = ?1";
}  // namespace

void note_anchor_change(AnchorChangeSet& set, const std::vector<std::int64_t>& folders) {
  for (auto f : folders) {
    if (std::find(set.touched.begin(), set.touched.end(), f) == set.touched.end()) set.touched.push_back(f);
  }
}

model::Result<std::optional<std::pair<std::int64_t, RowSortKeys>>> message_sort_keys(Connection& conn,
                                                                                     std::int64_t message_id) {
  using Row = std::pair<std::int64_t, RowSortKeys>;
  auto row = read_row(
      conn, kSortKeysSql,
      [&](const Statement& s) -> DbResult<Row> {
        auto folder = s.get<std::int64_t>(0);
        auto date = s.get<std::int64_t>(1);
        auto from = s.get<std::string>(2);
        auto subject = s.get<std::string>(3);
        auto size = s.get<std::int64_t>(4);
        auto flagged = s.get<bool>(5);
        auto importance = s.get<std::int64_t>(6);
        for (const DbError* e : {folder ? nullptr : &folder.error(), date ? nullptr : &date.error(),
                                 from ? nullptr : &from.error(), subject ? nullptr : &subject.error(),
                                 size ? nullptr : &size.error(), flagged ? nullptr : &flagged.error(),
                                 importance ? nullptr : &importance.error()}) {
          if (e) return std::unexpected(*e);
        }
        return Row{*folder, RowSortKeys{std::move(*from), std::move(*subject), message_id, *date, *size,
                                        *importance, *flagged}};
      },
      message_id);
  return mapped(optional_row(std::move(row)));
}

}  // namespace morvane::store
