/*
 * Checks the element tree that meeting_response_request builds from a MeetingResponseItem, and for
 * one item the encoded bytes too. The first item has no instance time and the second has one, so
 * together they show which leaves are optional. No server or client is involved.
 */
#include <gtest/gtest.h>

#include "morvane/eas/meeting.hpp"
#include "wbxml_print.hpp"

namespace morvane::eas {
namespace {

TEST(MeetingResponseTest, TreesAndBytes) {
  // The nullopt leaves out the 0x0E leaf altogether.
  calendar::MeetingResponseItem series{"7", "7:12", std::nullopt, 1};
  const Element accept = meeting_response_request(series);
  EXPECT_EQ(accept, Element(8, 0x07).with(Element(8, 0x09)
                                              .with_text(8, 0x0C, "1")
                                              .with_text(8, 0x06, "7")
                                              .with_text(8, 0x08, "7:12")));
  // Header, SWITCH_PAGE 8, MeetingResponse, Request, three inline-string leaves, two ENDs.
  const Bytes expected = {0x03, 0x01, 0x6A, 0x00, 0x00, 0x08, 0x47, 0x49, 0x4C, 0x03, '1', 0x00,
                          0x01, 0x46, 0x03, '7', 0x00, 0x01, 0x48, 0x03, '7', ':', '1', '2',
                          0x00, 0x01, 0x01, 0x01};
  EXPECT_EQ(accept.to_wbxml().value(), expected);

  // Empty ids still produce their leaves, with empty text; the instance time adds a fourth leaf
  // after them.
  calendar::MeetingResponseItem one{"", "", "20260301T100000Z", 12};
  const Element decline = meeting_response_request(one);
  EXPECT_EQ(decline, Element(8, 0x07).with(Element(8, 0x09)
                                               .with_text(8, 0x0C, "12")
                                               .with_text(8, 0x06, "")
                                               .with_text(8, 0x08, "")
                                               .with_text(8, 0x0E, "20260301T100000Z")));
}

}  // namespace
}  // namespace morvane::eas
