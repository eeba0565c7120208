// Mutation fuzz test of the decoder: bit flips, truncations, spliced huge lengths and byte
// insertions over valid documents must end in a tree or a WbxmlError, never a crash, a leak or
// an allocation that a forged length asks for (run under the asan preset to see the last two).
// Every tree that decodes also goes through the item readers, which take whatever the server
// sent.
#include <gtest/gtest.h>

#include <random>

#include "morvane/eas/calendar_item.hpp"
#include "morvane/eas/contact.hpp"
#include "morvane/eas/email.hpp"
#include "morvane/eas/folder.hpp"
#include "morvane/eas/sync.hpp"
#include "morvane/eas/wbxml.hpp"

namespace morvane::eas {
namespace {

std::vector<Bytes> seeds() {
  Bytes blob(300);
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<std::uint8_t>(i);
  const Element sync =
      Element(0, 0x05).with(Element(0, 0x1C).with(
          Element(0, 0x0F)
              .with_text(0, 0x0B, "42")
              .with(Element(0, 0x14))
              .with(Element(0, 0x16).with(
                  Element(0, 0x07)
                      .with_text(0, 0x0D, "1:1")
                      .with(Element(0, 0x1D)
                                .with_text(2, 0x14, "Subject é")
                                .with_text(2, 0x12, std::string(40, ' ') + "2")
                                .with(Element(17, 0x0A).with(Node::opaque(blob))))))));
  std::vector<Bytes> out = {sync.to_wbxml().value(),
                            Element(7, 0x16).with_text(7, 0x12, "0").to_wbxml().value()};
  // A document with a public id 0, a string table, entities and extension tokens.
  out.push_back({0x03, 0x00, 0x00, 0x6A, 0x05, 'a', 'b', 0x00, 'c', 'd', 0x45, 0x83, 0x00,
                 0x83, 0x03, 0x02, 0x81, 0x69, 0xC0, 0x80, 0x05, 0x41, 'x', 0x00, 0x46,
                 0xC3, 0x02, 0xFF, 0xFE, 0x01, 0x01});
  // A Sync item with Importance "2".
  out.push_back({0x03, 0x01, 0x6a, 0x00, 0x5d, 0x00, 0x02, 0x52, 0x03, 0x32, 0x00, 0x01, 0x01});
  return out;
}

// The readers of server items over a decoded tree, at its root and at each element below it.
void read_items(const Element& e) {
  (void)email_from_eas(e);
  (void)contact_from_eas(e);
  (void)calendar_item_from_eas(e);
  (void)FolderEntry::from_element(e);
  (void)SyncResponse::from_element(e);
  for (const Node& n : e.children) {
    if (const Element* child = n.element()) read_items(*child);
  }
}

TEST(WbxmlFuzz, MutatedDocumentsGiveATreeOrAWbxmlError) {
  std::mt19937 rng(20261215);
  const auto all = seeds();
  const Bytes huge[] = {{0xC3, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F},
                        {0xC3, 0x84, 0x80, 0x80, 0x01},
                        {0x83, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F},
                        {0x02, 0x8F, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},
                        {0x03}};
  const WbxmlLimits small{4, 64, 16, 64};
  std::size_t decoded = 0, failed = 0;
  for (int round = 0; round < 30000; ++round) {
    Bytes b = all[rng() % all.size()];
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && !b.empty(); ++e) {
      const std::size_t at = rng() % b.size();
      switch (rng() % 5) {
        case 0:
          b[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
          break;
        case 1:
          b.resize(at);
          break;
        case 2: {
          const Bytes& h = huge[rng() % std::size(huge)];
          b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), h.begin(), h.end());
          break;
        }
        case 3:
          b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng()));
          break;
        default:
          b[at] = static_cast<std::uint8_t>(rng());
          break;
      }
    }
    for (const WbxmlLimits& limits : {WbxmlLimits{}, small}) {
      auto r = wbxml::decode(b, limits);
      if (r) {
        ++decoded;
        read_items(*r);
        // Whatever decodes also encodes, and its encoding is stable from then on (a text
        // holding NUL comes back as opaque, so the trees themselves may differ once).
        auto encoded = r->to_wbxml();
        ASSERT_TRUE(encoded) << encoded.error().to_string();
        const Bytes once = std::move(*encoded);
        auto again = wbxml::decode(once);
        ASSERT_TRUE(again) << again.error().to_string();
        ASSERT_EQ(again->to_wbxml().value(), once);
      } else {
        ++failed;
        ASSERT_FALSE(r.error().to_string().empty());
        ASSERT_NE(r.error().kind(), WbxmlError::Kind::Io);
      }
    }
  }
  // Both outcomes must have been exercised for the run to mean anything.
  EXPECT_GT(decoded, 100u);
  EXPECT_GT(failed, 100u);
}

}  // namespace
}  // namespace morvane::eas
