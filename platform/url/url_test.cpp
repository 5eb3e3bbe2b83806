#include "platform/url/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/url/testing/node_oracle.hpp"

namespace platform::url {
namespace {

using namespace std::literals;

constexpr std::optional<std::string_view> kFails = std::nullopt;

struct Case {
  std::string_view input;
  std::optional<std::string_view> href;  // kFails: no URL
};

// Every state of the parser, each row checked against node's `URL` as well (below).
constexpr Case kCases[] = {
    // Scheme start and scheme states; the blanks stripped or removed first.
    {"http://example.com/", "http://example.com/"},
    {"HTTP://EXAMPLE.COM/", "http://example.com/"},
    {"HtTpS://Example.Com:443/", "https://example.com/"},
    {"a+b-c.d://h/", "a+b-c.d://h/"},
    {"1http://x", kFails},
    {"", kFails},
    {" ", kFails},
    {"http", kFails},
    {"http//x", kFails},
    {":x", kFails},
    {"+a:x", kFails},
    {"a1:x", "a1:x"},
    {"h@t:x", kFails},
    {"sc heme:x", kFails},
    {"é:x", kFails},
    {"\011 http://h/ \012", "http://h/"},
    {"ht\011tp://h/", "http://h/"},
    {"http://h\012/a\015b", "http://h/ab"},
    {"\000\037http://h/\037"sv, "http://h/"},
    {"http://h/a\000b\177"sv, "http://h/a%00b%7F"},
    {"http://h/a b", "http://h/a%20b"},
    // No scheme: a relative reference, and no base to resolve it against.
    {"/srv/index.json", kFails},
    {"//h/p", kFails},
    {"?q", kFails},
    {"#f", kFails},
    {"relative/path", kFails},
    // Opaque paths: the C0 control set only.
    {"mailto:a@b", "mailto:a@b"},
    {"urn:isbn:1", "urn:isbn:1"},
    {"data:text/plain,hi there", "data:text/plain,hi there"},
    {"sc:a b", "sc:a b"},
    {"sc:a ?x", "sc:a ?x"},
    {"sc:a?b#c", "sc:a?b#c"},
    {"sc:é", "sc:%C3%A9"},
    {"sc:a\001b", "sc:a%01b"},
    {"sc:#", "sc:#"},
    {"sc:?", "sc:?"},
    {"sc:", "sc:"},
    {"javascript:alert(1)", "javascript:alert(1)"},
    {"sc:a%zz", "sc:a%zz"},
    {"sc:a\\b", "sc:a\\b"},
    {"sc:a{b}", "sc:a{b}"},
    {"sc:a#b c`", "sc:a#b%20c%60"},
    {"sc:a?b c'd", "sc:a?b%20c'd"},
    // Path or authority: non-special schemes, with and without a host; "/." keeps a path
    // that starts with "//" from reading back as a host.
    {"sc://h/p", "sc://h/p"},
    {"sc://h", "sc://h"},
    {"sc:/p", "sc:/p"},
    {"sc:/", "sc:/"},
    {"sc://", "sc://"},
    {"sc:///p", "sc:///p"},
    {"sc://h:1", "sc://h:1"},
    {"sc://h:1/p?q#f", "sc://h:1/p?q#f"},
    {"stratum+tcp://pool:3333", "stratum+tcp://pool:3333"},
    {"stratum+tcp:///path", "stratum+tcp:///path"},
    {"sc:/.//p", "sc:/.//p"},
    {"sc:/..//p", "sc:/.//p"},
    {"sc://h/.//p", "sc://h//p"},
    {"sc:/a/../..//p", "sc:/.//p"},
    // Special authority slashes, and ignoring the slashes that follow.
    {"http:h/p", "http://h/p"},
    {"http:/h/p", "http://h/p"},
    {"http:\\\\h\\p", "http://h/p"},
    {"http:///h/p", "http://h/p"},
    {"http:////h/p", "http://h/p"},
    {"http:\\/h/", "http://h/"},
    {"https:/\\h/", "https://h/"},
    {"ws:h", "ws://h/"},
    {"wss://h", "wss://h/"},
    {"ftp:h", "ftp://h/"},
    {"http:/host/x", "http://host/x"},
    // Authority: credentials with the userinfo set, the last '@' ending them.
    {"http://u@h/", "http://u@h/"},
    {"http://u:p@h/", "http://u:p@h/"},
    {"http://u:p:q@h/", "http://u:p%3Aq@h/"},
    {"http://u@v@h/", "http://u%40v@h/"},
    {"http://a@b:c@h/", "http://a%40b:c@h/"},
    {"stratum+tcp://a@b:c@d@h:1/x/../y?q#f", "stratum+tcp://a%40b:c%40d@h:1/y?q#f"},
    {"http://:p@h/", "http://:p@h/"},
    {"http://u:@h/", "http://u@h/"},
    {"http://@h/", "http://h/"},
    {"http://@/", kFails},
    {"http://u@/", kFails},
    {"http://u:p@", kFails},
    {"http://a b:c d@h/", "http://a%20b:c%20d@h/"},
    {"http://u%40x@h/", "http://u%40x@h/"},
    {"http://ü:ß@h/", "http://%C3%BC:%C3%9F@h/"},
    {"http://u;=[]^|@h/", "http://u%3B%3D%5B%5D%5E%7C@h/"},
    {"sc://u:p@h/", "sc://u:p@h/"},
    {"sc://@h", "sc://h"},
    {"sc://u@", kFails},
    {"http://user:pa ss@h:1", "http://user:pa%20ss@h:1/"},
    {"http://a\\b@h/", "http://a/b@h/"},
    {"sc://a\\b@h/", "sc://a%5Cb@h/"},
    {"http://u@h@x/", "http://u%40h@x/"},
    // Host: special hosts are domains (forbidden code points, percent-decoding); non-special
    // hosts are opaque.
    {"http://h:1/", "http://h:1/"},
    {"http://H.Example.COM/", "http://h.example.com/"},
    {"http:///", kFails},
    {"http://", kFails},
    {"http://:80/", kFails},
    {"sc://:1/", kFails},
    {"http://a b/", kFails},
    {"http://a<b/", kFails},
    {"http://a>b/", kFails},
    {"http://a^b/", kFails},
    {"http://a|b/", kFails},
    {"http://a%b/", kFails},
    {"http://a%25b/", kFails},
    {"http://a%41b/", "http://aab/"},
    {"http://%zz/", kFails},
    {"http://h%zz:1", kFails},
    {"http://a\177b/", kFails},
    {"http://a%7fb/", kFails},
    {"http://a%00b/", kFails},
    {"http://a_b.com/", "http://a_b.com/"},
    {"http://a*b$c.com/", "http://a*b$c.com/"},
    {"http://a..b/", "http://a..b/"},
    {"http://./", "http://./"},
    {"http://../", "http://../"},
    {"http://h./", "http://h./"},
    {"sc://a b/", kFails},
    {"sc://a<b/", kFails},
    {"sc://a%b/", "sc://a%b/"},
    {"sc://a%20b/", "sc://a%20b/"},
    {"sc://ü/", "sc://%C3%BC/"},
    {"sc://H/", "sc://H/"},
    {"sc://a^b/", kFails},
    {"sc://a|b/", kFails},
    {"sc://a\177b/", "sc://a%7Fb/"},
    {"sc://[::1]/", "sc://[::1]/"},
    {"sc://[::1/", kFails},
    {"sc://[x]/", kFails},
    // Domain to ASCII.
    {"http://münchen.de/", "http://xn--mnchen-3ya.de/"},
    {"http://MÜNCHEN.de:1", "http://xn--mnchen-3ya.de:1/"},
    {"http://xn--mnchen-3ya.de/", "http://xn--mnchen-3ya.de/"},
    {"http://XN--MNCHEN-3YA.DE/", "http://xn--mnchen-3ya.de/"},
    {"http://xn--a/", kFails},
    {"http://xn--/", kFails},
    {"http://faß.de/", "http://xn--fa-hia.de/"},
    {"http://ü。b/", "http://xn--tda.b/"},
    {"http://ｆｕｌｌ.com/", "http://full.com/"},
    {"http://m%C3%BCnchen.de/", "http://xn--mnchen-3ya.de/"},
    {"http://%C3/", kFails},
    {"http://%FF/", kFails},
    {"http://ü%20.com/", kFails},
    {"http://ü..b/", "http://xn--tda..b/"},
    {"http://a.ü./", "http://a.xn--tda./"},
    // IPv4: the number forms and the "ends in a number" rule.
    {"http://127.0.0.1/", "http://127.0.0.1/"},
    {"http://127.1/", "http://127.0.0.1/"},
    {"http://127.0.1/", "http://127.0.0.1/"},
    {"http://2130706433/", "http://127.0.0.1/"},
    {"http://0x7f.1/", "http://127.0.0.1/"},
    {"http://0X7F.0.0.1/", "http://127.0.0.1/"},
    {"http://017.0.0.1/", "http://15.0.0.1/"},
    {"http://0x/", "http://0.0.0.0/"},
    {"http://0x.0x.0/", "http://0.0.0.0/"},
    {"http://08/", kFails},
    {"http://09.1/", kFails},
    {"http://256.1.1.1/", kFails},
    {"http://256.1.1.1:81/", kFails},
    {"http://1.256.1.1/", kFails},
    {"http://1.1.1.256/", kFails},
    {"http://1.1.65535/", "http://1.1.255.255/"},
    {"http://1.1.65536/", kFails},
    {"http://1.16777215/", "http://1.255.255.255/"},
    {"http://1.16777216/", kFails},
    {"http://4294967295/", "http://255.255.255.255/"},
    {"http://4294967296/", kFails},
    {"http://999.1.1.1/", kFails},
    {"http://1.2.3.4.5/", kFails},
    {"http://1.2.3.4./", "http://1.2.3.4/"},
    {"http://1.2.3.4../", "http://1.2.3.4../"},
    {"http://1..2/", kFails},
    {"http://.1/", kFails},
    {"http://foo.1/", kFails},
    {"http://foo.0x/", kFails},
    {"http://foo.09/", kFails},
    {"http://1.2.foo/", "http://1.2.foo/"},
    {"http://0x1g/", "http://0x1g/"},
    {"http://%31%32%37.1/", "http://127.0.0.1/"},
    {"http://%30x7f.1/", "http://127.0.0.1/"},
    {"sc://127.1/", "sc://127.1/"},
    {"http://00000000000000000000000000001/", "http://0.0.0.1/"},
    {"http://0xffffffffffffffffffff/", kFails},
    {"http://1.2.3.09/", kFails},
    // IPv6: compression, embedded IPv4, the serializer's first longest run of zeros.
    {"http://[::1]/", "http://[::1]/"},
    {"http://[::]/", "http://[::]/"},
    {"http://[1:2:3:4:5:6:7:8]/", "http://[1:2:3:4:5:6:7:8]/"},
    {"http://[1:2:3:4:5:6:7:8:9]/", kFails},
    {"http://[1:0:0:0:0:0:0:8]/", "http://[1::8]/"},
    {"http://[1:0:0:2:0:0:0:8]/", "http://[1:0:0:2::8]/"},
    {"http://[0:0:1:0:0:2:0:0]/", "http://[::1:0:0:2:0:0]/"},
    {"http://[1::2::3]/", kFails},
    {"http://[::FFFF:1.2.3.4]:81/", "http://[::ffff:102:304]:81/"},
    {"http://[::1.2.3.4]/", "http://[::102:304]/"},
    {"http://[::1.2.3]/", kFails},
    {"http://[::1.2.3.4.5]/", kFails},
    {"http://[::1.2.3.256]/", kFails},
    {"http://[::1.2.3.04]/", kFails},
    {"http://[1:2:3:4:5:6:1.2.3.4]/", "http://[1:2:3:4:5:6:102:304]/"},
    {"http://[1:2:3:4:5:6:7:1.2.3.4]/", kFails},
    {"http://[:1]/", kFails},
    {"http://[1:]/", kFails},
    {"http://[12345::]/", kFails},
    {"http://[0001::]/", "http://[1::]/"},
    {"http://[::g]/", kFails},
    {"http://[::1/", kFails},
    {"http://[]/", kFails},
    {"http://[::1]x/", kFails},
    {"http://[::1]:8080/", "http://[::1]:8080/"},
    {"http://[1::]/", "http://[1::]/"},
    {"http://[::1:0:0:0]/", "http://[::1:0:0:0]/"},
    {"http://[1:2::3]:80/", "http://[1:2::3]/"},
    {"http://[::.1]/", kFails},
    {"http://[a::b.1.2.3]/", kFails},
    // Port: leading zeros, range, default ports of the special schemes.
    {"http://h:80/", "http://h/"},
    {"http://h:0080/", "http://h/"},
    {"http://h:8080", "http://h:8080/"},
    {"https://h:443/", "https://h/"},
    {"https://h:80/", "https://h:80/"},
    {"ws://h:80/", "ws://h/"},
    {"wss://h:443/", "wss://h/"},
    {"ftp://h:21/", "ftp://h/"},
    {"ftp://h:22/", "ftp://h:22/"},
    {"sc://h:80/", "sc://h:80/"},
    {"http://h:65535/", "http://h:65535/"},
    {"http://h:65536/", kFails},
    {"http://h:99999999999999/", kFails},
    {"http://h:/", "http://h/"},
    {"http://h:1a/", kFails},
    {"http://h:-1/", kFails},
    {"http://h: 1/", kFails},
    {"http://h:1?q", "http://h:1/?q"},
    {"http://h:1#f", "http://h:1/#f"},
    {"http://h:1\\p", "http://h:1/p"},
    {"sc://h:1\\p", kFails},
    {"http://h:0/", "http://h:0/"},
    {"file://h:1/", kFails},
    // File: host, localhost, drive letters.
    {"file:///etc/x", "file:///etc/x"},
    {"file://localhost/etc/x", "file:///etc/x"},
    {"file://LOCALHOST/etc/x", "file:///etc/x"},
    {"file://host/etc/x", "file://host/etc/x"},
    {"file:/etc/x", "file:///etc/x"},
    {"file:etc/x", "file:///etc/x"},
    {"file:", "file:///"},
    {"file:///", "file:///"},
    {"file://", "file:///"},
    {"file:\\\\h\\x", "file://h/x"},
    {"file:///C:/x", "file:///C:/x"},
    {"file:///C|/x", "file:///C:/x"},
    {"file://C:/x", "file:///C:/x"},
    {"file:///C|/x/../..", "file:///C:/"},
    {"file:///c:/..", "file:///c:/"},
    {"file:///a/../../b", "file:///b"},
    {"file://localhost", "file:///"},
    {"file://h?q", "file://h/?q"},
    {"file://h#f", "file://h/#f"},
    {"file:///a%2e%2E/b", "file:///a%2e%2E/b"},
    {"file://[::1]/x", "file://[::1]/x"},
    {"file://1.2.3/x", "file://1.2.0.3/x"},
    {"file://a b/x", kFails},
    {"file:?q", "file:///?q"},
    {"file:#f", "file:///#f"},
    {"FILE:///x", "file:///x"},
    {"file:///srv/a b", "file:///srv/a%20b"},
    {"file:///%zz", "file:///%zz"},
    {"file://host/C:/x", "file://host/C:/x"},
    {"file:c:/x", "file:///c:/x"},
    // Path: "." and ".." in every spelling, backslashes of special schemes, the path set.
    {"http://h/a/./b", "http://h/a/b"},
    {"http://h/a/../b", "http://h/b"},
    {"http://h/a/%2e/b", "http://h/a/b"},
    {"http://h/a/%2E%2e/b", "http://h/b"},
    {"http://h/a/.%2e/b", "http://h/b"},
    {"http://h/a/%2e./b", "http://h/b"},
    {"http://h/a/..", "http://h/"},
    {"http://h/a/.", "http://h/a/"},
    {"http://h/..", "http://h/"},
    {"http://h/../../x", "http://h/x"},
    {"http://h/a/b/..?q", "http://h/a/?q"},
    {"http://h/a/.#f", "http://h/a/#f"},
    {"http://h/a\\b\\..\\c", "http://h/a/c"},
    {"sc://h/a\\b", "sc://h/a\\b"},
    {"sc://h/a/../b", "sc://h/b"},
    {"sc:/a/..", "sc:/"},
    {"http://h/a%2fb", "http://h/a%2fb"},
    {"http://h/%zz", "http://h/%zz"},
    {"http://h/a?b", "http://h/a?b"},
    {"http://h/é", "http://h/%C3%A9"},
    {"http://h/😀", "http://h/%F0%9F%98%80"},
    {"http://h/a\"b<c>d`e{f}g^h|i", "http://h/a%22b%3Cc%3Ed%60e%7Bf%7Dg^h|i"},
    {"http://h/a#b", "http://h/a#b"},
    {"http://h/;a=b", "http://h/;a=b"},
    {"http://h//a//b", "http://h//a//b"},
    {"http://h/.../x", "http://h/.../x"},
    {"http://h/..%2f/x", "http://h/..%2f/x"},
    // Query: the special-query set adds '.
    {"http://h/?a b", "http://h/?a%20b"},
    {"http://h/?a'b", "http://h/?a%27b"},
    {"sc://h/?a'b", "sc://h/?a'b"},
    {"http://h/?a\"#b", "http://h/?a%22#b"},
    {"http://h/?é", "http://h/?%C3%A9"},
    {"http://h/?a<>b", "http://h/?a%3C%3Eb"},
    {"http://h/??", "http://h/??"},
    {"http://h/?a`{}", "http://h/?a`{}"},
    {"http://h:1?q=a b", "http://h:1/?q=a%20b"},
    {"sc:x?a b'c", "sc:x?a%20b'c"},
    {"http://h?", "http://h/?"},
    // Fragment.
    {"http://h/#a b", "http://h/#a%20b"},
    {"http://h/#a`b", "http://h/#a%60b"},
    {"http://h/#a<>\"", "http://h/#a%3C%3E%22"},
    {"http://h/##", "http://h/##"},
    {"http://h/#é", "http://h/#%C3%A9"},
    {"http://h/#", "http://h/#"},
    {"http://h:1#", "http://h:1/#"},
    {"sc:x#a b", "sc:x#a%20b"},
    {"http://h/#a?b", "http://h/#a?b"},
    {"http://h/#a'b{}", "http://h/#a'b{}"},
    // Pool addresses as the stock configurations write them.
    {"h:1/p a", "h:1/p a"},
    {"stratum+tcp://h:1/p a", "stratum+tcp://h:1/p%20a"},
    {"stratum+tcp://h:1?q=a b", "stratum+tcp://h:1?q=a%20b"},
    {"stratum+tcp://user:pa ss@h:1", "stratum+tcp://user:pa%20ss@h:1"},
    {"http://host:1\\path", "http://host:1/path"},
    {"stratum+tcp://h%zz:1", "stratum+tcp://h%zz:1"},
    {"http://münchen.de:1", "http://xn--mnchen-3ya.de:1/"},
    {"stratum+tcp://h:1#", "stratum+tcp://h:1#"},
};

// Where node's parser departs from the Standard's text. Ours follows the text; node's answer
// is written out so that a change on either side shows.
struct Divergence {
  std::string_view input;
  std::optional<std::string_view> href;  // ours
  std::string_view node_href;            // node 20's
};
constexpr Divergence kNodeDivergences[] = {
    // A ".." that empties a path appends an empty segment: the path is "/", not empty.
    {"sc://h/..", "sc://h/", "sc://h"},
    {"sc://h/a/../..", "sc://h/", "sc://h"},
    {"sc://h/%2e%2E?q", "sc://h/?q", "sc://h?q"},
    // A final "." is kept after some segments that hold "://".
    {"https://h/x/.t://.#f", "https://h/x/.t://#f", "https://h/x/.t://.#f"},
    // Where libidn2's IDNA2008 rules refuse what UTS #46 alone accepts (see url.hpp).
    {"http://\u2603.com/", kFails, "http://xn--n3h.com/"},
    {"http://-\u00fc-.com/", kFails, "http://xn-----xka.com/"},
};

std::string describe(const std::expected<Url, std::string>& u) {
  return u ? "\"" + u->href() + "\"" : "failure (" + u.error() + ")";
}

TEST(UrlTable, ParsesAsTheStandardSays) {
  for (const Case& c : kCases) {
    auto u = parse_absolute(c.input);
    if (!c.href) {
      EXPECT_FALSE(u) << "\"" << c.input << "\" gave " << describe(u);
    } else {
      EXPECT_EQ(describe(u), "\"" + std::string(*c.href) + "\"") << "\"" << c.input << "\"";
    }
  }
  for (const Divergence& d : kNodeDivergences) {
    auto u = parse_absolute(d.input);
    if (!d.href)
      EXPECT_EQ(describe(u), "failure (invalid international domain name)") << d.input;
    else
      EXPECT_EQ(describe(u), "\"" + std::string(*d.href) + "\"") << d.input;
  }
}

TEST(UrlTable, NodeAgrees) {
  std::string why_not;
  auto node = testing::NodeUrlOracle::start(why_not);
  if (!node) GTEST_SKIP() << why_not;
  for (const Case& c : kCases) {
    auto answer = node->parse(c.input);
    ASSERT_TRUE(answer.answered) << "node stopped answering at \"" << c.input << "\"";
    EXPECT_EQ(answer.href, c.href) << "\"" << c.input << "\"";
  }
  for (const Divergence& d : kNodeDivergences) {
    auto answer = node->parse(d.input);
    ASSERT_TRUE(answer.answered);
    EXPECT_EQ(answer.href, d.node_href) << d.input;
  }
}

TEST(ParseAbsolute, Parts) {
  auto u = parse_absolute("HTTPS://us%65r:p%40ss@Example.COM:8443/a/./b/../c?x=1 2#fr ag");
  ASSERT_TRUE(u) << u.error();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->username, "us%65r");
  EXPECT_EQ(u->password, "p%40ss");
  EXPECT_EQ(u->host, "example.com");
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->path, "/a/c");
  EXPECT_FALSE(u->opaque_path);
  EXPECT_EQ(u->query, "x=1%202");
  EXPECT_EQ(u->fragment, "fr%20ag");

  auto d = parse_absolute("http://h:80");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->port, std::nullopt) << "default port dropped";
  EXPECT_EQ(d->path, "/");
  EXPECT_EQ(d->query, std::nullopt);

  auto o = parse_absolute("mailto:a@b?#");
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->opaque_path);
  EXPECT_EQ(o->host, std::nullopt);
  EXPECT_EQ(o->path, "a@b");
  EXPECT_EQ(o->query, "") << "an empty query is kept";
  EXPECT_EQ(o->fragment, "");

  auto f = parse_absolute("file://localhost/etc/x");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->host, "") << "localhost is the empty host";
  EXPECT_EQ(f->path, "/etc/x");

  auto s = parse_absolute("stratum+tcp://Pool.Example:3333");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->host, "Pool.Example") << "an opaque host keeps its case";
  EXPECT_EQ(s->port, 3333);
  EXPECT_EQ(s->path, "");
}

TEST(ParseAbsolute, Reasons) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/srv/index.json", "relative URL without a base"},
      {"1http://x", "relative URL without a base"},
      {"http://", "missing host"},
      {"http://u@/", "credentials without a host"},
      {"http://h:99999/", "port out of range"},
      {"http://h:8o/", "invalid port"},
      {"http://a b/", "forbidden code point in host"},
      {"sc://a<b/", "forbidden code point in host"},
      {"http://999.1.1.1/", "invalid IPv4 address"},
      {"http://[::1/", "unclosed IPv6 address"},
      {"http://[1::2::3]/", "invalid IPv6 address"},
      {"http://xn--a/", "invalid international domain name"},
      {"http://h\xff/", "not valid UTF-8"},
      {"http://h/\xc0\xaf", "not valid UTF-8"},
      {"http://h/\xed\xa0\x80", "not valid UTF-8"},
  };
  for (auto [text, reason] : cases) {
    auto u = parse_absolute(text);
    ASSERT_FALSE(u) << text << " gave " << u->href();
    EXPECT_EQ(u.error(), reason) << text;
  }
}

// Outside input may be long; the numbers in it must not wrap.
// The scheme and its "//" given apart read as they would in one text.
TEST(ParseWithAuthority, ReadsAsTheJoinedText) {
  for (std::string_view rest :
       {"", "h", "h:3333", " h", "h \t\n", "u:p@h:1/a/../b?q#f", "p:1/ab/..//c", "h:99999",
        "\u00e9@h/\u00e9", "[::1]:2", "h:x", "@"}) {
    EXPECT_EQ(describe(parse_with_authority("stratum+tcp", rest)),
              describe(parse_absolute("stratum+tcp://" + std::string(rest))))
        << rest;
  }
}

TEST(ParseAbsolute, LongNumbersDoNotWrap) {
  EXPECT_EQ(describe(parse_absolute("http://h:" + std::string(5000, '0') + "80/")),
            "\"http://h/\"");
  EXPECT_EQ(describe(parse_absolute("http://h:" + std::string(20, '9') + "/")),
            "failure (port out of range)");
  // 2^64 + 1 would wrap to 1.
  EXPECT_EQ(describe(parse_absolute("http://18446744073709551617/")),
            "failure (invalid IPv4 address)");
  EXPECT_EQ(describe(parse_absolute("http://1.0x10000000000000001/")),
            "failure (invalid IPv4 address)");
}

}  // namespace
}  // namespace platform::url
