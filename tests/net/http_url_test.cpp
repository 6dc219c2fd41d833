// URL parsing by the WHATWG rules for http and https: the serialisation error texts show, and
// the resolution of redirect targets.
#include "net/http_url.hpp"

#include <gtest/gtest.h>

namespace veltra {
namespace {

TEST(HttpUrl, SerialisesAsABrowserWould) {
  const struct {
    const char* input;
    const char* href;
  } cases[] = {
      {"http://127.0.0.1:9", "http://127.0.0.1:9/"},
      {"HTTP://Example.COM", "http://example.com/"},
      {"  https://example.com/a b\t\n ", "https://example.com/a%20b"},
      {"http://example.com:80/x", "http://example.com/x"},
      {"https://example.com:443", "https://example.com/"},
      {"https://example.com:80", "https://example.com:80/"},
      {"http://example.com:0080", "http://example.com/"},
      {"http://example.com:", "http://example.com/"},
      {"http:example.com/x", "http://example.com/x"},
      {"http:\\\\example.com\\a\\b", "http://example.com/a/b"},
      {"http:///example.com", "http://example.com/"},
      {"http://example.com/a/./b/../c", "http://example.com/a/c"},
      {"http://example.com/a/%2e%2E/b", "http://example.com/b"},
      {"http://example.com/a/..", "http://example.com/"},
      {"http://example.com/../../x", "http://example.com/x"},
      {"http://example.com/a/.", "http://example.com/a/"},
      {"http://example.com/{x}\"<>`", "http://example.com/%7Bx%7D%22%3C%3E%60"},
      {"http://example.com/?a b'\"<>", "http://example.com/?a%20b%27%22%3C%3E"},
      {"http://example.com/#a b`", "http://example.com/#a%20b%60"},
      {"http://example.com/\xc3\xa9", "http://example.com/%C3%A9"},
      {"http://example.com/p%41th", "http://example.com/p%41th"},
      {"http://u:p@example.com/", "http://u:p@example.com/"},
      {"http://a@b@example.com/", "http://a%40b@example.com/"},
      {"http://:pw@example.com/", "http://:pw@example.com/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://0177.0.0.1/", "http://127.0.0.1/"},
      {"http://127.1./", "http://127.0.0.1/"},
      {"http://[::1]:8080/", "http://[::1]:8080/"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"http://[1:0:0:0:2:0:0:3]/", "http://[1::2:0:0:3]/"},
      {"http://[1:2:3:4:5:6:7:0]/", "http://[1:2:3:4:5:6:7:0]/"},
      {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
      {"http://EX%41MPLE.com/", "http://example.com/"},
      {"http://b\xc3\xbc\x63her.example/", "http://xn--bcher-kva.example/"},
  };
  for (const auto& c : cases) {
    auto url = parse_http_url(c.input);
    ASSERT_TRUE(url) << c.input;
    EXPECT_EQ(url->href(), c.href) << c.input;
  }
}

TEST(HttpUrl, RejectsWhatIsNoHttpUrl) {
  const struct {
    const char* input;
    UrlError error;
  } cases[] = {
      {"", UrlError::Invalid},
      {"example.com/firmware.bin", UrlError::Invalid},
      {"http://", UrlError::Invalid},
      {"http://u@/", UrlError::Invalid},
      {"http://example.com:65536/", UrlError::Invalid},
      {"http://example.com:8a/", UrlError::Invalid},
      {"http://exa mple.com/", UrlError::Invalid},
      {"http://exa%20mple.com/", UrlError::Invalid},
      {"http://ex<ample.com/", UrlError::Invalid},
      {"http://1.2.3.256/", UrlError::Invalid},
      {"http://1.2.3.4.5/", UrlError::Invalid},
      {"http://0x100000000/", UrlError::Invalid},
      {"http://[::1/", UrlError::Invalid},
      {"http://[1:2:3:4:5:6:7:8:9]/", UrlError::Invalid},
      {"http://[1::2::3]/", UrlError::Invalid},
      {"http://[::1.2.3]/", UrlError::Invalid},
      {"ftp://example.com/", UrlError::UnsupportedScheme},
      {"file:///etc/passwd", UrlError::UnsupportedScheme},
      {"mailto:a@example.com", UrlError::UnsupportedScheme},
      {"javascript:alert(1)", UrlError::UnsupportedScheme},
  };
  for (const auto& c : cases) {
    auto url = parse_http_url(c.input);
    ASSERT_FALSE(url) << c.input << " parsed as " << url->href();
    EXPECT_EQ(url.error(), c.error) << c.input;
  }
}

TEST(HttpUrl, ResolvesReferencesAgainstABase) {
  const auto base = parse_http_url("http://u:p@example.com:8080/dir/file?q#f");
  ASSERT_TRUE(base);
  const struct {
    const char* reference;
    const char* href;
  } cases[] = {
      {"other", "http://u:p@example.com:8080/dir/other"},
      {"../up", "http://u:p@example.com:8080/up"},
      {"..", "http://u:p@example.com:8080/"},
      {"/root", "http://u:p@example.com:8080/root"},
      {"\\root", "http://u:p@example.com:8080/root"},
      {"?x=1", "http://u:p@example.com:8080/dir/file?x=1"},
      {"#frag", "http://u:p@example.com:8080/dir/file?q#frag"},
      {"", "http://u:p@example.com:8080/dir/file?q"},
      {"//elsewhere.test/x", "http://elsewhere.test/x"},
      {"https://secure.test", "https://secure.test/"},
      {"http:same-scheme", "http://u:p@example.com:8080/dir/same-scheme"},
      {"http://new.test/", "http://new.test/"},
  };
  for (const auto& c : cases) {
    auto url = parse_http_url(c.reference, &*base);
    ASSERT_TRUE(url) << c.reference;
    EXPECT_EQ(url->href(), c.href) << c.reference;
  }
  auto other_scheme = parse_http_url("ftp://example.com/", &*base);
  ASSERT_FALSE(other_scheme);
  EXPECT_EQ(other_scheme.error(), UrlError::UnsupportedScheme);
}

TEST(HttpUrl, FormsWithoutCredentials) {
  auto url = parse_http_url("https://user:pa%20ss@example.com:8443/a?b#c");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->without_credentials(), "https://example.com:8443/a?b#c");
  EXPECT_EQ(url->request_url(), "https://example.com:8443/a?b");
  EXPECT_EQ(percent_decode(url->password), "pa ss");
  EXPECT_EQ(url->port_or_default(), 8443);
}

TEST(HttpUrl, OriginsCompareSchemeHostAndPort) {
  const auto a = *parse_http_url("http://example.com/a");
  EXPECT_TRUE(a.same_origin(*parse_http_url("http://EXAMPLE.com:80/b")));
  EXPECT_FALSE(a.same_origin(*parse_http_url("https://example.com/a")));
  EXPECT_FALSE(a.same_origin(*parse_http_url("http://example.com:81/a")));
  EXPECT_FALSE(a.same_origin(*parse_http_url("http://other.example.com/a")));
}

TEST(HttpUrl, CredentialsMayGoOverHttpsOrToThisComputerOnly) {
  const struct {
    const char* url;
    bool loopback;
    bool may_carry;
  } cases[] = {
      {"https://firmware.example/fw.bin", false, true},
      {"http://firmware.example/fw.bin", false, false},
      {"http://10.0.0.7:8080/fw.bin", false, false},
      {"http://127.0.0.1:8080/fw.bin", true, true},
      {"http://127.1/fw.bin", true, true},  // 127.0.0.1 as serialised
      {"http://127.200.3.4/fw.bin", true, true},
      {"http://LOCALHOST:1420/", true, true},
      {"http://[::1]:8080/", true, true},
      {"http://[0:0:0:0:0:0:0:1]/", true, true},
      {"http://128.0.0.1/", false, false},
      {"http://localhost.firmware.example/", false, false},
      {"http://127.0.0.1.nip.example/", false, false},
      {"http://[::2]/", false, false},
  };
  for (const auto& c : cases) {
    const auto url = parse_http_url(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(url->is_loopback(), c.loopback) << c.url;
    EXPECT_EQ(url->may_carry_credentials(), c.may_carry) << c.url;
  }
}

}  // namespace
}  // namespace veltra
