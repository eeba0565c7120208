// The event listeners of one web view: (event name, target, page callback id) under the
// registration id the page was given. Pure; owned by the view's window, main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::shell {

struct EventTarget {
  enum class Kind { Any, Window, WebviewWindow };
  Kind kind = Kind::Any;
  std::string label;  // Window and WebviewWindow only
};

class EventRegistry {
 public:
  struct Registration {
    std::uint64_t id;
    std::uint64_t handler;  // the page's callback id
    friend bool operator==(const Registration&, const Registration&) = default;
  };

  // The registration id (1, 2, …). An id unlistened before it was handed out is dropped at once.
  std::uint64_t listen(std::string event, EventTarget target, std::uint64_t handler);
  void unlisten(std::string_view event, std::uint64_t id);

  // What a view labelled `view_label` calls for `event`, in registration order. A target that
  // names a window receives only in that window.
  std::vector<Registration> matching(std::string_view event, std::string_view view_label) const;
  bool listens(std::string_view event) const;

 private:
  struct Entry {
    EventTarget target;
    std::uint64_t handler;
  };
  std::map<std::string, std::map<std::uint64_t, Entry>, std::less<>> events_;
  std::set<std::uint64_t> early_unlistens_;
  std::uint64_t next_ = 1;
};

}  // namespace morvane::shell
