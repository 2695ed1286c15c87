/*
 * Checks how request methods are parsed, compared and kept. Parsing goes by exact, case-sensitive
 * text: a known spelling gives its own kind, other tokens become extensions that carry their text,
 * and input that is not a token is refused. The owning form must keep that text readable after the
 * parsed input changes.
 */
#include "engine/vocab/method.h"

#include <gtest/gtest.h>

#include <string>

namespace corvale::vocab {
namespace {

TEST(Method, KnownMethodsByExactText) {
  // Row order matters: the loop expects the first nine rows to have their position as
  // standard_index(), so GET is 0 and TRACE is 8.
  const std::pair<const char*, MethodKind> known[] = {
      {"GET", MethodKind::Get},         {"POST", MethodKind::Post},
      {"PUT", MethodKind::Put},         {"DELETE", MethodKind::Delete},
      {"HEAD", MethodKind::Head},       {"OPTIONS", MethodKind::Options},
      {"CONNECT", MethodKind::Connect}, {"PATCH", MethodKind::Patch},
      {"TRACE", MethodKind::Trace},     {"QUERY", MethodKind::Query},
  };
  int index = 0;
  for (auto [text, kind] : known) {
    auto m = Method::parse(text);
    ASSERT_TRUE(m) << text;
    EXPECT_EQ(m->kind(), kind) << text;
    EXPECT_EQ(m->text(), text);
    // The nine standard methods carry the shared index; QUERY does not.
    EXPECT_EQ(m->standard_index(), index < 9 ? index : -1) << text;
    EXPECT_EQ(Method(kind), *m);
    ++index;
  }
}

TEST(Method, ExtensionTokensKeepTheirText) {
  for (const char* text : {"get", "Get", "PROPFIND", "M-SEARCH", "!#$%&'*+-.^_`|~09azAZ", "GETX",
                           "GE", "X"}) {
    auto m = Method::parse(text);
    ASSERT_TRUE(m) << text;
    EXPECT_EQ(m->kind(), MethodKind::Extension) << text;
    EXPECT_EQ(m->text(), text);
    EXPECT_EQ(m->standard_index(), -1);
  }
}

TEST(Method, RefusesWhatIsNotAToken) {
  // The explicit length 4 keeps the NUL byte; without it the string would be plain "GET", which
  // parses.
  for (std::string bad : {std::string(""), std::string("GE T"), std::string("GET\r"),
                          std::string("G(T"), std::string("M\xc3\xa9"), std::string("A:B"),
                          std::string("GET\0", 4), std::string("\"GET\"")}) {
    EXPECT_FALSE(Method::parse(bad)) << bad;
  }
  EXPECT_EQ(kMethodErrorText, "invalid HTTP method");
}

TEST(OwnedMethod, KeepsExtensionTextAlive) {
  std::string text = "PURGE";
  OwnedMethod owned(*Method::parse(text));
  // Overwrites the source with the same number of bytes, so an owner that only pointed at them
  // would now read "xxxxx".
  text = "xxxxx";
  EXPECT_EQ(owned.kind(), MethodKind::Extension);
  EXPECT_EQ(owned.text(), "PURGE");
  OwnedMethod copy = owned;
  EXPECT_EQ(copy.text(), "PURGE");

  Bytes src = Bytes::copy_from("BREW /pot HTTP/1.1");
  // Given the Bytes that holds the text, the owner points into it, as the equal addresses below
  // show.
  OwnedMethod shared(*Method::parse(src.view().substr(0, 4)), src);
  EXPECT_EQ(shared.text(), "BREW");
  EXPECT_EQ(shared.text().data(), reinterpret_cast<const char*>(src.data()));

  OwnedMethod get(*Method::parse("GET"));
  EXPECT_EQ(get.kind(), MethodKind::Get);
  EXPECT_EQ(get.text(), "GET");
}

}  // namespace
}  // namespace corvale::vocab
