#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morvane/eas/wbxml.hpp"
#include "wbxml_print.hpp"

namespace morvane::eas {
namespace {

Bytes doc(std::initializer_list<int> body) {
  Bytes out = {0x03, 0x01, 0x6A, 0x00};
  for (int b : body) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

std::string error_text(const Bytes& input, const WbxmlLimits& limits = {}) {
  auto r = wbxml::decode(input, limits);
  return r ? std::string("ok") : r.error().to_string();
}

TEST(WbxmlMbUInt32, EncodesMostSignificantGroupFirst) {
  const struct {
    std::uint32_t value;
    Bytes bytes;
  } cases[] = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x81, 0x00}},
      {16383, {0xFF, 0x7F}},
      {16384, {0x81, 0x80, 0x00}},
      {0xFFFF, {0x83, 0xFF, 0x7F}},
      {0xFFFFFFFF, {0x8F, 0xFF, 0xFF, 0xFF, 0x7F}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_mb_u_int32(c.value), c.bytes) << c.value;
  }
}

TEST(WbxmlEncode, WritesHeaderTagsTextsAndPageSwitches) {
  // FolderSync (page 7, 0x16) holding SyncKey "0".
  EXPECT_EQ(Element(7, 0x16).with_text(7, 0x12, "0").to_wbxml().value(),
            doc({0x00, 0x07, 0x56, 0x52, 0x03, '0', 0x00, 0x01, 0x01}));
  // A leaf with an empty text has content; a childless element is the bare tag.
  EXPECT_EQ(Element::leaf(0, 0x13, "").to_wbxml().value(), doc({0x53, 0x03, 0x00, 0x01}));
  EXPECT_EQ(Element(0, 0x13).to_wbxml().value(), doc({0x13}));

  // Siblings on pages 0, 7, 7, 0: a switch before the first page-7 one and before the last.
  Element root = Element(0, 0x05)
                     .with(Element(0, 0x13))
                     .with(Element(7, 0x08))
                     .with(Element(7, 0x09))
                     .with(Element(0, 0x14));
  EXPECT_EQ(root.to_wbxml().value(), doc({0x45, 0x13, 0x00, 0x07, 0x08, 0x09, 0x00, 0x00, 0x14, 0x01}));
}

TEST(WbxmlEncode, TextWithNulIsWrittenAsOpaqueAndReadsBackTheSame) {
  const std::string with_nul("a\0b", 3);
  Element e = Element(0, 0x1D).with(Node(with_nul));
  const Bytes bytes = e.to_wbxml().value();
  EXPECT_EQ(bytes, doc({0x5D, 0xC3, 0x03, 'a', 0x00, 'b', 0x01}));
  auto back = wbxml::decode(bytes);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->children.size(), 1u);
  EXPECT_NE(back->children[0].opaque_bytes(), nullptr);
  EXPECT_EQ(back->text(), with_nul);
}

TEST(WbxmlEncode, BuiltTreesSurviveARoundTrip) {
  Bytes blob(70000);
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<std::uint8_t>(i * 7);
  Element root = Element(0, 0x05).with(
      Element(0, 0x1C).with(Element(0, 0x0F)
                                .with_text(0, 0x0B, "1234")
                                .with_string(0, 0x12, std::string("folder é"))
                                .with(Element(17, 0x0A).with(Node::opaque(blob)))
                                .with(Element(0, 0x13))
                                .with(Element::leaf(2, 0x0F, ""))));
  auto back = wbxml::decode(root.to_wbxml().value());
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, root);
}

TEST(WbxmlDecode, ReportsEachMalformedInput) {
  const struct {
    const char* what;
    Bytes input;
    std::string expected;
  } cases[] = {
      {"empty input", {}, "unexpected end of WBXML"},
      {"header only", doc({}), "malformed WBXML: document has no root element"},
      {"header cut short", {0x03, 0x01}, "unexpected end of WBXML"},
      {"childless root with trailing bytes", doc({0x05, 0xFF, 0x04}), "ok"},
      {"public id 0 with index, other version and charset",
       {0x02, 0x00, 0x05, 0x04, 0x00, 0x45, 0x01}, "ok"},
      {"END outside", doc({0x01}), "malformed WBXML: END without element"},
      {"text outside", doc({0x03, 'a', 0x00}), "malformed WBXML: content outside an element"},
      {"opaque outside", doc({0xC3, 0x00}), "malformed WBXML: content outside an element"},
      {"entity outside", doc({0x02, 0x41}), "malformed WBXML: content outside an element"},
      {"EXT_T outside", doc({0x80, 0x01}), "malformed WBXML: content outside an element"},
      {"literal", doc({0x45, 0x04, 0x00, 0x01}), "malformed WBXML: literal tags are not supported"},
      {"literal with content", doc({0x45, 0x44, 0x00, 0x01, 0x01}),
       "malformed WBXML: literal tags are not supported"},
      {"literal with attributes", doc({0x45, 0x84, 0x00, 0x01, 0x01}),
       "malformed WBXML: literal tags are not supported"},
      {"literal with attributes and content", doc({0x45, 0xC4, 0x00, 0x01, 0x01, 0x01}),
       "malformed WBXML: literal tags are not supported"},
      {"literal root", doc({0x44, 0x00, 0x01}), "malformed WBXML: literal tags are not supported"},
      {"processing instruction", doc({0x45, 0x43}),
       "malformed WBXML: processing instructions are not supported"},
      {"attribute bit", doc({0xC5}), "malformed WBXML: attributes are not used by EAS"},
      {"attribute bit with content", doc({0x45, 0x86}),
       "malformed WBXML: attributes are not used by EAS"},
      {"five-byte mb_u_int32", doc({0x45, 0xC3, 0x80, 0x80, 0x80, 0x80, 0x00, 0x01}), "ok"},
      {"six-byte mb_u_int32", doc({0x45, 0xC3, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}),
       "malformed WBXML: mb_u_int32 too long"},
      {"string table offset past the end", {0x03, 0x01, 0x6A, 0x02, 'a', 0x00, 0x45, 0x83, 0x03},
       "malformed WBXML: string table offset"},
      {"string table offset at the end", {0x03, 0x01, 0x6A, 0x02, 'a', 0x00, 0x45, 0x83, 0x02, 0x01},
       "ok"},
      {"unclosed element", doc({0x45, 0x46, 0x03, 'x', 0x00, 0x01}), "unexpected end of WBXML"},
      {"unterminated string", doc({0x45, 0x03, 'x'}), "unexpected end of WBXML"},
      {"opaque shorter than announced", doc({0x45, 0xC3, 0x05, 'a', 'b'}),
       "unexpected end of WBXML"},
      {"switch page at the end", doc({0x45, 0x00}), "unexpected end of WBXML"},
      {"string table cut short", {0x03, 0x01, 0x6A, 0x05, 'a'}, "unexpected end of WBXML"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(c.input), c.expected) << c.what;
  }
}

TEST(WbxmlDecode, ReadsStringTableEntitiesAndExtensions) {
  // String table "ab\0cd"; STR_T 0 and STR_T 3, an entity, EXT tokens that carry nothing.
  const Bytes input = {0x03, 0x00, 0x00, 0x6A, 0x05, 'a',  'b',  0x00, 'c',  'd',  0x45,
                       0x83, 0x00, 0x83, 0x03, 0x02, 0x81, 0x53, 0x02, 0x81, 0x69, 0x02, 0x83,
                       0xB0, 0x00, 0x02, 0xC4, 0x80, 0x80, 0x00, 0xC0, 0x80, 0x05, 0x41,
                       'x',  0x00, 0x01};
  auto root = wbxml::decode(input);
  ASSERT_TRUE(root) << root.error().to_string();
  // U+00D3 from 0x81 0x53, U+00E9, the surrogate U+D800 and U+110000 give empty texts.
  EXPECT_EQ(root->text(), "abcd\xC3\x93\xC3\xA9x");
  EXPECT_EQ(root->children.size(), 7u);
}

TEST(WbxmlDecode, ReplacesInvalidUtf8InsteadOfRefusing) {
  auto root = wbxml::decode(doc({0x45, 0x03, 'a', 0xFF, 0xE2, 0x82, 'b', 0x00, 0xC3, 0x01, 0xC0, 0x01}));
  ASSERT_TRUE(root);
  EXPECT_EQ(root->text(), "a\xEF\xBF\xBD\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  EXPECT_EQ(root->bytes(), (Bytes{'a', 0xEF, 0xBF, 0xBD, 0xEF, 0xBF, 0xBD, 'b', 0xC0}));
}

TEST(WbxmlLimitsTest, DepthCountsOnlyElementsWithContent) {
  const auto nested = [](int depth) {
    Bytes b = doc({});
    for (int i = 0; i < depth; ++i) b.push_back(0x45);
    b.push_back(0x06);  // a childless element at the bottom does not count
    for (int i = 0; i < depth; ++i) b.push_back(0x01);
    return b;
  };
  EXPECT_EQ(error_text(nested(64)), "ok");
  EXPECT_EQ(error_text(nested(65)), "WBXML limit exceeded: depth");
}

TEST(WbxmlLimitsTest, EncoderRefusesWhatTheDecoderWouldRefuseForDepth) {
  const auto nested = [](int depth) {
    Element e = Element::leaf(0, 0x06, "x");
    for (int i = 1; i < depth; ++i) e = Element(0, 0x05).with(std::move(e));
    return e;
  };
  auto deepest = nested(64).to_wbxml();
  ASSERT_TRUE(deepest) << deepest.error().to_string();
  EXPECT_TRUE(wbxml::decode(*deepest));
  // A childless element below the deepest text does not count, as in the decoder.
  Element with_empty = nested(63);
  Element* at = &with_empty;
  while (!at->children.empty() && at->children[0].element()) at = at->children[0].element();
  at->push(Element(0, 0x07));
  EXPECT_TRUE(with_empty.to_wbxml());
  auto too_deep = nested(65).to_wbxml();
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().to_string(), "WBXML limit exceeded: depth");
  Bytes out;
  std::uint8_t page = 0;
  auto written = nested(65).write_wbxml(out, page);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().to_string(), "WBXML limit exceeded: depth");
}

TEST(WbxmlLimitsTest, NodesAreBudgetedByAnAbsoluteCap) {
  const auto empty_tags = [](std::size_t n) {
    Bytes b = doc({0x45});
    b.resize(b.size() + n, 0x05);
    b.push_back(0x01);
    return b;
  };
  // A sound document of childless elements, one byte each, is read whole.
  EXPECT_EQ(error_text(empty_tags(1000)), "ok");
  // Padding in the string table makes the input longer than the tree's own encoding; the tree
  // read from it must read back once written again.
  {
    Bytes padded{0x03, 0x01, 0x6a, 0x20};
    padded.resize(padded.size() + 0x20, 0x00);
    padded.push_back(0x45);
    padded.resize(padded.size() + 40, 0x05);
    padded.push_back(0x01);
    auto tree = wbxml::decode(padded);
    ASSERT_TRUE(tree) << tree.error().to_string();
    auto again = tree->to_wbxml();
    ASSERT_TRUE(again);
    EXPECT_LT(again->size(), padded.size());
    EXPECT_EQ(error_text(*again), "ok");
  }
  // A body of 8 MiB of empty tags stops at the absolute cap instead of building 8 million nodes.
  EXPECT_EQ(error_text(empty_tags(8u << 20)), "WBXML limit exceeded: nodes");

  // The cap counts elements, texts and opaque values alike.
  WbxmlLimits three;
  three.max_nodes = 3;
  EXPECT_EQ(error_text(doc({0x45, 0x03, 'a', 'b', 0x00, 0x46, 0x01, 0x01}), three), "ok");
  EXPECT_EQ(error_text(doc({0x45, 0x03, 'a', 0x00, 0xC3, 0x00, 0x46, 0x01, 0x01}), three),
            "WBXML limit exceeded: nodes");

  // A large ordinary answer (200 000 leaves of one short text each) is well inside the budget.
  Element many(0, 0x05);
  for (int i = 0; i < 200000; ++i) many.push(Element::leaf(0, 0x06, "1"));
  auto big = wbxml::decode(many.to_wbxml().value());
  ASSERT_TRUE(big) << big.error().to_string();
  EXPECT_EQ(big->children.size(), 200000u);
}

TEST(WbxmlLimitsTest, InlineStringOfExactlyTheLimitPassesAndOneMoreFails) {
  const std::size_t limit = WbxmlLimits{}.max_string;
  for (std::size_t len : {limit, limit + 1}) {
    Bytes b = doc({0x45, 0x03});
    b.resize(b.size() + len, 'x');
    b.push_back(0x00);
    b.push_back(0x01);
    auto r = wbxml::decode(b);
    if (len == limit) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(std::get<std::string>(r->children[0].value).size(), limit);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), "WBXML limit exceeded: inline string");
    }
  }
}

TEST(WbxmlLimitsTest, ForgedLengthsFailBeforeAnyByteIsRead) {
  // Opaque of 64 MiB + 1 with no data behind it: the limit, not the end of input, is reported.
  Bytes opaque = doc({0x45, 0xC3});
  for (std::uint8_t b : encode_mb_u_int32(0x4000001)) opaque.push_back(b);
  EXPECT_EQ(error_text(opaque), "WBXML limit exceeded: opaque value");
  // An opaque of exactly the limit is only short of data.
  Bytes at_limit = doc({0x45, 0xC3});
  for (std::uint8_t b : encode_mb_u_int32(0x4000000)) at_limit.push_back(b);
  EXPECT_EQ(error_text(at_limit), "unexpected end of WBXML");

  // String table of 1 MiB passes, 1 MiB + 1 fails on the declared length alone.
  const auto table = [](std::uint32_t len, bool with_bytes) {
    Bytes b = {0x03, 0x01, 0x6A};
    for (std::uint8_t x : encode_mb_u_int32(len)) b.push_back(x);
    if (with_bytes) b.resize(b.size() + len, 'x');
    b.push_back(0x05);
    return b;
  };
  EXPECT_EQ(error_text(table(0x100000, true)), "ok");
  EXPECT_EQ(error_text(table(0x100001, false)), "WBXML limit exceeded: string table");
  EXPECT_EQ(error_text(table(0xFFFFFFFF, false)), "WBXML limit exceeded: string table");
}

TEST(WbxmlRead, ChildNumbersAcceptOnlyPlainUnsignedDecimals) {
  const struct {
    std::string text;
    std::optional<std::uint32_t> value;
  } cases[] = {
      {" 7 ", 7},        {"+7", 7},      {"\xC2\xA0" "12\xE3\x80\x80", 12},
      {"4294967295", 4294967295u},       {"4294967296", std::nullopt},
      {"-0", std::nullopt}, {"7a", std::nullopt}, {"", std::nullopt},
      {"+", std::nullopt},  {"1 2", std::nullopt},
  };
  for (const auto& c : cases) {
    Element e = Element(0, 0x05).with_text(0, 0x0E, c.text);
    EXPECT_EQ(e.child_u32(0, 0x0E), c.value) << c.text;
  }
  Element e = Element(0, 0x05).with_text(0, 0x0E, "4294967296");
  EXPECT_EQ(e.child_u64(0, 0x0E), 4294967296ull);
  EXPECT_EQ(e.child_u32(0, 0x0F), std::nullopt);
  // Only the first child with the tag counts, even when a later one is readable.
  Element twice = Element(0, 0x05).with_text(0, 0x0E, "x").with_text(0, 0x0E, "3");
  EXPECT_EQ(twice.child_u32(0, 0x0E), std::nullopt);
}

TEST(WbxmlRead, TextAndPathsLookOnlyAtDirectChildren) {
  Element deep = Element(0, 0x0F).with_text(0, 0x0B, "inner");
  Element root = Element(0, 0x05)
                     .with(Node("a"))
                     .with(Element(0, 0x1C).with(std::move(deep)))
                     .with(Node::opaque({'b'}))
                     .with(Element(0, 0x13))
                     .with(Element(7, 0x0B));
  EXPECT_EQ(root.text(), "ab");
  EXPECT_EQ(root.find_path({}), &root);
  const Element* key = root.find_path({{0, 0x1C}, {0, 0x0F}, {0, 0x0B}});
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->text(), "inner");
  // A missing middle step gives none although the tag exists deeper elsewhere.
  EXPECT_EQ(root.find_path({{0, 0x0F}, {0, 0x0B}}), nullptr);
  // A present but empty element reads as an empty text; a missing one (other page) as none.
  EXPECT_EQ(root.child_text(0, 0x13), std::string());
  EXPECT_EQ(root.child_text(0, 0x0B), std::nullopt);
  EXPECT_EQ(root.children_with(0, 0x13).size(), 1u);
}

}  // namespace
}  // namespace morvane::eas
