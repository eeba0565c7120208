/*
 * Checks the error value that the model code returns: its plain text and JSON forms, the numbers
 * behind its kinds, and its construction from an errno code.
 */
#include "morvane/model/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace morvane::model {
namespace {

TEST(AppError, TextAndJsonForms) {
  struct Case {
    AppError error;
    const char* text;
    const char* json;
  };
  // The text form capitalises only the first letter of the kind and leaves the message raw, while
  // the JSON form escapes quotes, backslashes and line breaks. An empty message keeps its
  // separator or key.
  const Case cases[] = {
      {AppError::cancelled(), "Cancelled: cancelled", R"({"kind":"cancelled","message":"cancelled"})"},
      {AppError::not_found("photo"), "Notfound: photo", R"({"kind":"notfound","message":"photo"})"},
      {AppError::make(ErrorKind::Io, ""), "Io: ", R"({"kind":"io","message":""})"},
      {AppError::invalid("a \"q\" \\ \n"), "Invalid: a \"q\" \\ \n",
       R"({"kind":"invalid","message":"a \"q\" \\ \n"})"},
      {AppError::make(ErrorKind::Auth, "x"), "Auth: x", R"({"kind":"auth","message":"x"})"},
      {AppError::make(ErrorKind::Policy, "x"), "Policy: x", R"({"kind":"policy","message":"x"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(c.error.to_json(), c.json);
  }
}

TEST(AppError, KindsKeepTheirCodesAndText) {
  auto conflict = AppError::make(ErrorKind::Conflict, "changed");
  // The numbers are fixed here, so reordering the enumerators fails the test.
  EXPECT_EQ(static_cast<int>(conflict.kind), 8);
  EXPECT_EQ(conflict.message, "changed");
  auto invalid = AppError::invalid("");
  EXPECT_EQ(static_cast<int>(invalid.kind), 5);
  EXPECT_EQ(invalid.message, "");
}

TEST(AppError, FromIoCarriesTheOsCode) {
  auto e = AppError::from_errno(ENOENT);
  EXPECT_EQ(e.kind, ErrorKind::Io);
  // Only the ending is compared, because the description before it comes from the system and can
  // differ between platforms.
  const std::string suffix = " (os error 2)";
  // A message shorter than the suffix would wrap the unsigned subtraction below and make substr
  // throw.
  ASSERT_GT(e.message.size(), suffix.size());
  EXPECT_EQ(e.message.substr(e.message.size() - suffix.size()), suffix);
  EXPECT_NE(e.message.substr(0, 2), ": ");
}

}  // namespace
}  // namespace morvane::model
