/*
 * Turns one folder's sync request into an airsync Collection element and reads the Collection of a
 * reply back into plain lists. Both directions are pure conversions: the sync key is passed
 * through, and keeping the new one for the next request is left to the caller. In a reply,
 * Commands holds changes made on the server, while Responses holds the outcome of commands the
 * client sent.
 */
#include "morvane/eas/sync.hpp"

#include <algorithm>

#include "morvane/eas/tags.hpp"

namespace morvane::eas {

namespace as = tags::airsync;
namespace asb = tags::airsyncbase;

namespace {

// Joins several lambdas into one callable: each base brings its own operator(), and std::visit
// picks the one that fits the alternative held.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// An ApplicationData element holding copies of the children of the item's first one.
Element application_data(const Element& item) {
  Element data(as::ApplicationData);
  // Without an ApplicationData child the result is an empty element, so callers need no null
  // check.
  if (const Element* src = item.child(as::ApplicationData)) data.children = src->children;
  return data;
}

// A missing child and an empty one both read as an empty string.
std::string text_of(const Element& e, Tag t) { return e.child_text(t).value_or(std::string()); }

}  // namespace

Element SyncRequest::to_element() const {
  Element c(as::Collection);
  c.push(Element::leaf(as::SyncKey, sync_key));
  c.push(Element::leaf(as::CollectionId, collection_id));
  // Key "0" starts a new sync relationship, which only asks for a first key; options and queued
  // commands are left out of this request.
  if (sync_key == "0") return c;

  if (deletes_as_moves) c.push(Element::leaf(as::DeletesAsMoves, "1"));
  if (get_changes) c.push(Element(as::GetChanges));
  // A window of 0 is sent as 1 and one of 1000 as 512.
  c.push(Element::leaf(as::WindowSize, std::to_string(std::clamp<std::uint32_t>(window_size, 1, 512))));
  if (conversation_mode) c.push(Element::leaf(as::ConversationMode, "1"));

  Element options(as::Options);
  if (filter_type) options.push(Element::leaf(as::FilterType, std::to_string(*filter_type)));
  for (const SyncBodyPreference& p : body_preferences) {
    Element pref(asb::BodyPreference);
    pref.push(Element::leaf(asb::Type, std::to_string(p.body_type)));
    if (p.truncation_size) {
      pref.push(Element::leaf(asb::TruncationSize, std::to_string(*p.truncation_size)));
    }
    if (p.all_or_none) pref.push(Element::leaf(asb::AllOrNone, "1"));
    if (p.preview != 0) {
      pref.push(Element::leaf(asb::Preview, std::to_string(std::min<std::uint32_t>(p.preview, 255))));
    }
    options.push(std::move(pref));
  }
  if (mime_support) options.push(Element::leaf(as::MIMESupport, std::to_string(*mime_support)));
  if (mime_truncation) {
    options.push(Element::leaf(as::MIMETruncation, std::to_string(std::min<std::uint8_t>(*mime_truncation, 8))));
  }
  // An Options element with nothing in it is not sent.
  if (!options.children.empty()) c.push(std::move(options));

  if (!commands.empty()) {
    Element cmds(as::Commands);
    for (const SyncCommand& cmd : commands) {
      // A command type without a lambda here fails to compile.
      cmds.push(std::visit(
          Overload{
              [](const SyncCommand::Add& a) {
                return Element(as::Add).with_text(as::ClientId, a.client_id).with(a.data);
              },
              [](const SyncCommand::Change& ch) {
                return Element(as::Change).with_text(as::ServerId, ch.server_id).with(ch.data);
              },
              [](const SyncCommand::Delete& d) {
                Element del = Element(as::Delete).with_text(as::ServerId, d.server_id);
                if (d.instance_id) del.push(Element::leaf(asb::InstanceId, *d.instance_id));
                return del;
              },
              [](const SyncCommand::Fetch& f) {
                return Element(as::Fetch).with_text(as::ServerId, f.server_id);
              },
          },
          cmd.value));
    }
    c.push(std::move(cmds));
  }
  return c;
}

SyncResponse SyncResponse::from_element(const Element& collection) {
  SyncResponse r;
  r.collection_id = text_of(collection, as::CollectionId);
  r.sync_key = text_of(collection, as::SyncKey);
  // 1 means success, so a collection without a Status counts as successful.
  r.status = collection.child_u32(as::Status).value_or(1);
  r.more_available = collection.child(as::MoreAvailable) != nullptr;

  if (const Element* commands = collection.child(as::Commands)) {
    for (const Node& n : commands->children) {
      const Element* e = n.element();
      // Text nodes and elements from other code pages are skipped; airsync is page 0.
      if (!e || e->page != 0) continue;
      if (e->is(as::Add)) {
        r.adds.push_back({text_of(*e, as::ServerId), application_data(*e)});
      } else if (e->is(as::Change)) {
        r.changes.push_back({text_of(*e, as::ServerId), application_data(*e)});
      } else if (e->is(as::Delete)) {
        r.deletes.push_back(text_of(*e, as::ServerId));
      } else if (e->is(as::SoftDelete)) {
        r.soft_deletes.push_back(text_of(*e, as::ServerId));
      }
    }
  }
  if (const Element* responses = collection.child(as::Responses)) {
    for (const Node& n : responses->children) {
      const Element* e = n.element();
      if (!e) continue;
      const std::uint32_t status = e->child_u32(as::Status).value_or(1);
      if (e->is(as::Add)) {
        r.add_responses.push_back({text_of(*e, as::ClientId), text_of(*e, as::ServerId), status});
      } else if (e->is(as::Fetch) && status == 1) {
        // A fetch with another status is not stored as an item; it falls to the last branch with
        // its server id and status, as Change and Delete results do.
        r.fetched.push_back({text_of(*e, as::ServerId), application_data(*e)});
      } else {
        r.responses.push_back({text_of(*e, as::ServerId), status});
      }
    }
  }
  return r;
}

}  // namespace morvane::eas
