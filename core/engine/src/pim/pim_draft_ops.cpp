// The unsaved event and contact edits of the front-end, kept in the Local Folders store.
#include <algorithm>

#include "morvane/engine/engine.hpp"

#include "lanes/account_runtime.hpp"
#include "lanes/lanes.hpp"
#include "pim/pim_drafts.hpp"

namespace morvane::engine {

namespace {

model::Result<std::shared_ptr<store::Store>> local_store(const Engine& engine) {
  return engine.stores_handle()->get(0);
}

}  // namespace

backend::Op<model::PimDraft> Engine::pim_draft_save(model::PimDraft draft) {
  auto local = local_store(*this);
  if (!local) co_return std::unexpected(std::move(local.error()));
  draft.saved_at = now_ms();
  // Read, change and write in one writer job: two saves at once both stay.
  if (auto r = update_pim_drafts(**local, [&](PimDraftMap& drafts) { drafts.insert_or_assign(draft.key, draft); });
      !r) {
    co_return std::unexpected(std::move(r.error()));
  }
  co_return draft;
}

backend::Op<std::vector<model::PimDraft>> Engine::pim_draft_list() {
  auto local = local_store(*this);
  if (!local) co_return std::unexpected(std::move(local.error()));
  auto drafts = load_pim_drafts(**local);
  if (!drafts) co_return std::unexpected(std::move(drafts.error()));
  auto out = collect_pim_drafts(*drafts);
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.saved_at > b.saved_at; });
  co_return out;
}

backend::Op<void> Engine::pim_draft_delete(std::string key) {
  auto local = local_store(*this);
  if (!local) co_return std::unexpected(std::move(local.error()));
  co_return update_pim_drafts(**local, [&](PimDraftMap& drafts) { drafts.erase(key); });
}

}  // namespace morvane::engine
