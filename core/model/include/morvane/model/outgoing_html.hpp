// Preparing a draft's HTML for sending: cutting the quoted block of the message being answered,
// turning the blob addresses of the draft's inline images into "cid:" references, and telling
// which inline attachments the HTML uses. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/model/compose.hpp"

namespace morvane::model {

// The start of the element the composer wraps the quoted message in.
inline constexpr std::string_view kQuoteMarker = "<div data-morvane-quote";

// "cid:" and the content id without its leading and trailing angle brackets.
std::string content_reference(std::string_view content_id);

// Whether the HTML refers to the content id by "cid:" (its letters in any case, brackets
// around the id ignored), as a whole token.
bool refers_to_content_id(std::string_view html, std::string_view content_id);

// The HTML to send. With cut_quote, every marked quote block is removed up to and including
// its matching closing tag (an unterminated block takes the rest of the text). Quoted blob
// addresses of this draft's inline attachments with a content id become "cid:" references.
std::string outgoing_html(std::string_view html, std::int64_t account_id, std::int64_t draft_id,
                          std::span<const DraftAttachment> attachments, bool cut_quote);

// The ids of the inline attachments the HTML refers to, by a quoted blob address of this draft
// or by its content reference (as a whole token: "cid:img1" is not a reference to "img10"),
// in the order of the attachments.
std::vector<std::int64_t> referenced_inline_attachments(std::string_view html,
                                                        std::int64_t account_id,
                                                        std::int64_t draft_id,
                                                        std::span<const DraftAttachment> attachments);

}  // namespace morvane::model
