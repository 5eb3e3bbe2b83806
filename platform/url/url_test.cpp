#include "platform/url/url.hpp"

#include <gtest/gtest.h>

namespace platform::url {
namespace {

TEST(ParseAbsolute, Parts) {
  auto u = parse_absolute("HTTPS://Example.com:8443/a/b?x=1#frag");
  ASSERT_TRUE(u) << u.error();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "Example.com");
  EXPECT_EQ(u->port, "8443");
  EXPECT_EQ(u->path, "/a/b");
  EXPECT_EQ(u->query, "x=1");
  EXPECT_EQ(u->fragment, "frag");

  auto d = parse_absolute("http://h:80");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->port, std::nullopt) << "default port dropped";
  EXPECT_EQ(d->path, "/");

  auto s = parse_absolute("stratum+tcp://pool.example:3333");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->scheme, "stratum+tcp");
  EXPECT_EQ(s->host, "pool.example");
  EXPECT_EQ(s->port, "3333");

  auto f = parse_absolute("file://localhost/etc/x");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->host, std::nullopt);
  EXPECT_EQ(f->path, "/etc/x");

  auto ftp = parse_absolute("ftp://mirror/pub");
  ASSERT_TRUE(ftp) << "unfetchable schemes still read";
  EXPECT_EQ(ftp->scheme, "ftp");
}

TEST(ParseAbsolute, Refused) {
  for (const char* text : {"/etc/x", "", "relative/path", "http://", "http://a b/"}) {
    auto u = parse_absolute(text);
    EXPECT_FALSE(u) << text;
    if (!u) {
      EXPECT_FALSE(u.error().empty());
    }
  }
  EXPECT_FALSE(parse_absolute(std::string_view("http://a\0b/", 11)));
  // A control character in the host, written as it is or percent-escaped, and an escape that
  // decodes to a byte that is no UTF-8.
  for (const char* text : {"stratum+tcp://\x7f" "eff", "stratum+tcp://%7feff", "http://a%7F/",
                           "stratum+tcp://%%44ff", "http://a%25b/", "http://ex%DDample/",
                           "stratum+tcp://a%C3/"}) {
    auto u = parse_absolute(text);
    ASSERT_FALSE(u) << text;
    EXPECT_EQ(u.error(), "Bad hostname") << text;
  }
  // A host in UTF-8, written as it is or escaped, stays a host.
  for (const char* text : {"http://b\xC3\xBC" "cher.example/", "http://b%C3%BCcher.example/"}) {
    auto u = parse_absolute(text);
    ASSERT_TRUE(u) << text << ": " << u.error();
    EXPECT_EQ(u->host, "b\xC3\xBC" "cher.example") << text;
  }
}

}  // namespace
}  // namespace platform::url
