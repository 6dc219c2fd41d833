// The HTTP client against real HTTP(S) servers on loopback: what each policy parameter changes,
// what a sink receives, and what a failure names.
#include "net/http_client.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "firmware/byte_buffer.hpp"
#include "support/http/http_test_server.hpp"
#include "support/http/refusing_port.hpp"
#include "support/temp_path.hpp"

namespace veltra::net {
namespace {

using namespace std::chrono_literals;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::HttpTestServer;
using testing::RefusingPort;
using testing::TlsIdentity;

HttpResponse ok(std::string body) {
  return HttpResponse::status(200, "OK", std::move(body));
}

// A body without a length: it ends when the server closes the connection.
HttpResponse unsized(std::string status_line, std::string body) {
  HttpResponse response;
  response.head = status_line + "\r\nConnection: close\r\n\r\n";
  response.body = std::make_shared<const std::string>(std::move(body));
  return response;
}

std::expected<std::string, Failure> get_text(const ClientPolicy& policy, std::string_view url,
                                             std::string_view token = "") {
  MemorySink<std::string> sink;
  auto response = HttpClient(policy).get({.url = url, .bearer_token = token}, sink);
  if (!response) return std::unexpected(response.error());
  return sink.take();
}

ClientPolicy trusting(const TlsIdentity& identity) {
  ClientPolicy policy;
  policy.trusted_certificates = PemText{identity.certificate_pem};
  return policy;
}

// The URL of a TLS test server: by address, but by name on Windows, where Schannel (under Wine)
// and libcurl's Schannel back end match the host against the certificate's DNS names only.
std::string tls_url(const HttpTestServer& server, std::string_view path) {
#ifdef _WIN32
  return server.url_by_name(path);
#else
  return server.url(path);
#endif
}

// A file in the system's temporary folder, removed at the end of the test.
class TempFile {
 public:
  explicit TempFile(const std::string& content = {})
      : path_(testing::unique_temp_path("veltra-net-test")) {
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~TempFile() { std::filesystem::remove(path_); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string read() const {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
  std::filesystem::path path_;
};

// ---- schemes

TEST(HttpClientSchemes, HttpsOnlyRefusesOtherSchemesFirstAndAfterRedirects) {
  const TlsIdentity identity = TlsIdentity::self_signed();
  std::unique_ptr<HttpTestServer> server;
  server = std::make_unique<HttpTestServer>(
      [&](const HttpRequest& request) {
        if (request.target == "/to-http") {
          return HttpResponse::redirect(302, "http://127.0.0.1:" + std::to_string(server->port()));
        }
        if (request.target == "/to-ftp") return HttpResponse::redirect(301, "FTP://127.0.0.1/fw");
        if (request.target == "/to-nowhere") return HttpResponse::redirect(307, "http://[::1/");
        return ok("secure");
      },
      identity);
  ClientPolicy policy = trusting(identity);
  policy.schemes = Schemes::HttpsOnly;

  const std::string port = std::to_string(server->port());
  const struct {
    std::string url;
    FailureKind kind;
    std::string scheme;                      // refused, or empty for a target that is no URL
    std::optional<std::string> failure_url;  // the request named by the failure
  } cases[] = {
      {"http://127.0.0.1:" + port + "/", FailureKind::SchemeRefused, "http", std::nullopt},
      {"ftp://127.0.0.1/fw", FailureKind::SchemeRefused, "ftp", std::nullopt},
      {tls_url(*server, "/to-http"), FailureKind::RedirectRefused, "http",
       tls_url(*server, "/to-http")},
      {tls_url(*server, "/to-ftp"), FailureKind::RedirectRefused, "ftp",
       tls_url(*server, "/to-ftp")},
      {tls_url(*server, "/to-nowhere"), FailureKind::RedirectRefused, "",
       tls_url(*server, "/to-nowhere")},
  };
  for (const auto& c : cases) {
    auto got = get_text(policy, c.url);
    ASSERT_FALSE(got) << c.url << " gave " << *got;
    EXPECT_EQ(got.error().kind, c.kind) << c.url;
    EXPECT_EQ(got.error().scheme, c.scheme) << c.url;
    EXPECT_EQ(got.error().url ? std::optional(got.error().url->href()) : std::nullopt,
              c.failure_url)
        << c.url;
  }
  // Only the three redirecting requests reached the server; no plain-http request was made.
  EXPECT_EQ(server->requests().size(), 3u);

  auto allowed = get_text(policy, tls_url(*server, "/fw"));
  ASSERT_TRUE(allowed) << allowed.error().detail;
  EXPECT_EQ(*allowed, "secure");
}

// ---- redirects and authorization

TEST(HttpClientRedirects, TheLimitIsThePolicysAndNamesTheLastRedirect) {
  std::unique_ptr<HttpTestServer> server;
  server = std::make_unique<HttpTestServer>([&](const HttpRequest& request) {
    const int n = std::stoi(request.target.substr(1));
    return n == 0 ? ok("arrived") : HttpResponse::redirect(302, "/" + std::to_string(n - 1));
  });
  for (int limit : {0, 2}) {
    ClientPolicy policy;
    policy.max_redirects = limit;
    const std::string within = "/" + std::to_string(limit);
    auto followed = get_text(policy, server->url(within));
    ASSERT_TRUE(followed) << limit << ": " << followed.error().detail;
    EXPECT_EQ(*followed, "arrived");

    auto refused = get_text(policy, server->url("/" + std::to_string(limit + 1)));
    ASSERT_FALSE(refused) << limit;
    EXPECT_EQ(refused.error().kind, FailureKind::TooManyRedirects);
    EXPECT_EQ(refused.error().url->href(), server->url("/1")) << limit;
  }
}

TEST(HttpClientRedirects, AuthorizationCrossesOriginsOnlyWhereThePolicySaysSo) {
  std::unique_ptr<HttpTestServer> server;
  server = std::make_unique<HttpTestServer>([&](const HttpRequest& request) {
    if (request.target == "/cross") {
      return HttpResponse::redirect(302, server->url("/there", "localhost"));
    }
    return ok("image");
  });
  const std::string url = "http://u:pw@127.0.0.1:" + std::to_string(server->port()) + "/cross";
  for (bool drop : {true, false}) {
    ClientPolicy policy;
    policy.drop_authorization_on_origin_change = drop;
    ASSERT_TRUE(get_text(policy, url, "tok")) << drop;
  }
  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 4u);
  const std::vector<std::string> both{"Basic dTpwdw==", "Bearer tok"};
  EXPECT_EQ(requests[0].values("Authorization"), both);
  EXPECT_TRUE(requests[1].values("Authorization").empty());
  EXPECT_EQ(requests[2].values("Authorization"), both);
  EXPECT_EQ(requests[3].values("Authorization"), both);
}

TEST(HttpClientCredentials, NeverGoOverPlainHttpToAnotherComputer) {
  // The refusals come before any name lookup or connection: no traffic leaves this computer.
  std::unique_ptr<HttpTestServer> server;
  server = std::make_unique<HttpTestServer>([&](const HttpRequest& request) {
    if (request.target == "/away") return HttpResponse::redirect(302, "http://firmware.invalid/b");
    return ok("image");
  });
  const struct {
    std::string url;
    std::string token;
    bool drop_on_origin_change;
    std::optional<std::string> refused;  // the URL named by the failure; nullopt: fetched
  } cases[] = {
      {"http://firmware.invalid/fw.bin", "tok", true, "http://firmware.invalid/fw.bin"},
      {"http://u:pw@firmware.invalid/fw.bin", "", true, "http://u:pw@firmware.invalid/fw.bin"},
      {"http://u@10.0.0.7:8080/fw.bin", "", true, "http://u@10.0.0.7:8080/fw.bin"},
      // Credentials that would be carried along to another computer: refused at the redirect.
      {server->url("/away"), "tok", false, "http://firmware.invalid/b"},
      // Loopback over http, and no credentials at all.
      {server->url("/fw"), "tok", true, std::nullopt},
      {"http://u:pw@localhost:" + std::to_string(server->port()) + "/fw", "", true, std::nullopt},
  };
  for (const auto& c : cases) {
    ClientPolicy policy;
    policy.drop_authorization_on_origin_change = c.drop_on_origin_change;
    auto got = get_text(policy, c.url, c.token);
    if (c.refused) {
      ASSERT_FALSE(got) << c.url;
      EXPECT_EQ(got.error().kind, FailureKind::CredentialsInClear) << c.url;
      EXPECT_EQ(got.error().url->href(), *c.refused) << c.url;
    } else {
      EXPECT_TRUE(got) << c.url << ": " << got.error().detail;
    }
  }
  // The redirect that would have carried them was the only request made besides the loopback
  // ones, which arrived with their credentials.
  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/away");
  EXPECT_EQ(requests[1].values("Authorization"), std::vector<std::string>{"Bearer tok"});
  EXPECT_EQ(requests[2].values("Authorization"), std::vector<std::string>{"Basic dTpwdw=="});
}

// ---- the request and the response

TEST(HttpClientRequest, AUserAgentAndHttp2OfferKeepAPlainHttp11Get) {
  const TlsIdentity identity = TlsIdentity::self_signed();
  HttpTestServer server([](const HttpRequest&) { return ok("x"); }, identity);
  ClientPolicy policy = trusting(identity);
  policy.user_agent = "veltra-test-agent";
  policy.allow_http2 = true;  // the server speaks HTTP/1.1 only
  auto got = get_text(policy, tls_url(server, "/fw"));
  ASSERT_TRUE(got) << got.error().detail;

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].version, "HTTP/1.1");
  std::vector<std::string> names;
  for (const auto& header : requests[0].headers)
    names.push_back(header.first);
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "User-Agent", "Accept"}));
  EXPECT_EQ(requests[0].header("User-Agent"), "veltra-test-agent");
}

TEST(HttpClientResponse, NamesTheUrlThatAnsweredAndTheAnnouncedLength) {
  HttpTestServer server([](const HttpRequest& request) {
    if (request.target == "/moved") return HttpResponse::redirect(308, "/sized?v=1#top");
    if (request.target == "/unsized") return unsized("HTTP/1.1 203 Fine", "streamed");
    return ok("sized");
  });
  const struct {
    const char* path;
    long status;
    std::string final_url;
    std::optional<std::uint64_t> announced;
  } cases[] = {
      {"/moved", 200, server.url("/sized?v=1#top"), 5},
      {"/unsized", 203, server.url("/unsized"), std::nullopt},
  };
  for (const auto& c : cases) {
    MemorySink<std::string> sink;
    auto response = HttpClient(ClientPolicy{}).get({.url = server.url(c.path)}, sink);
    ASSERT_TRUE(response) << c.path << ": " << response.error().detail;
    EXPECT_EQ(response->status, c.status) << c.path;
    EXPECT_EQ(response->url.href(), c.final_url) << c.path;
    EXPECT_EQ(response->announced_length, c.announced) << c.path;
  }
}

// ---- trust and time limits

TEST(HttpClientTls, TrustsTheSystemStoreAPemTextOrAPemFile) {
  const TlsIdentity identity = TlsIdentity::self_signed();
  HttpTestServer server([](const HttpRequest&) { return ok("secure"); }, identity);
  const TempFile ca_file(identity.certificate_pem);
  const struct {
    const char* name;
    TrustedCertificates trusted;
    bool accepted;
  } cases[] = {
      {"system store", std::monostate{}, false},
      {"another authority's PEM text", PemText{TlsIdentity::self_signed().certificate_pem}, false},
      {"PEM text", PemText{identity.certificate_pem}, true},
      {"PEM file", ca_file.path(), true},
  };
  for (const auto& c : cases) {
    ClientPolicy policy;
    policy.trusted_certificates = c.trusted;
    policy.min_tls = TlsVersion::Tls1_2;
    auto got = get_text(policy, tls_url(server, "/fw"));
    EXPECT_EQ(got.has_value(), c.accepted) << c.name;
    if (!got) {
      EXPECT_EQ(got.error().kind, FailureKind::SendFailed) << c.name;
      const std::string& detail = got.error().detail;
#ifdef _WIN32
      // libcurl's Schannel back end words a refused explicit CA its own way; the client's check
      // against the system's store uses the words libcurl uses with OpenSSL.
      EXPECT_TRUE(detail.starts_with("SSL certificate problem") ||
                  detail.starts_with("schannel: CertGetCertificateChain trust error"))
          << detail;
#else
      EXPECT_TRUE(detail.starts_with("SSL certificate problem")) << detail;
#endif
    }
  }
}

TEST(HttpClientLimits, AStalledBodyEndsAtTheLowSpeedLimit) {
  HttpTestServer server([](const HttpRequest&) {
    HttpResponse response = ok(std::string(1000, 'b'));
    response.chunk_size = 10;  // 50 bytes a second
    response.chunk_interval = 200ms;
    return response;
  });
  ClientPolicy policy;
  policy.low_speed = LowSpeedLimit{.bytes_per_second = 1000, .window = 1s};
  auto got = get_text(policy, server.url("/fw"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, FailureKind::BodyFailed);
  EXPECT_TRUE(got.error().detail.starts_with("Operation too slow")) << got.error().detail;
}

// ---- failures

// A connection nobody takes says why in the system's words, for the first URL and for a
// redirect target alike, and names the request that failed.
TEST(HttpClientFailures, ARefusedConnectionSaysWhy) {
#ifdef _WIN32
  const int refused = 10061;  // WSAECONNREFUSED: Winsock's code, the system's words for it
#else
  const int refused = ECONNREFUSED;
#endif
  const RefusingPort closed;
  HttpTestServer server(
      [&](const HttpRequest&) { return HttpResponse::redirect(302, closed.url("/moved.bin")); });
  for (const std::string& url : {closed.url("/fw.bin"), server.url("/fw.bin")}) {
    auto got = get_text({}, url);
    ASSERT_FALSE(got) << url;
    EXPECT_EQ(got.error().kind, FailureKind::SendFailed) << url;
    EXPECT_TRUE(got.error().url->href().starts_with(closed.url())) << got.error().url->href();
    const std::string& detail = got.error().detail;
    EXPECT_NE(detail.find("127.0.0.1 port " + std::to_string(closed.port())), std::string::npos)
        << detail;
    EXPECT_TRUE(detail.ends_with(": " + std::system_category().message(refused))) << detail;
  }
}

// ---- sinks

// Takes `room` bytes, then refuses; or refuses at once when the announced length exceeds it.
class SmallSink final : public BodySink {
 public:
  explicit SmallSink(std::size_t room) : room_(room) {}
  Status begin(std::optional<std::uint64_t> announced) override {
    ++begun;
    if (announced > room_) return fail("announced too much");
    return {};
  }
  Status write(std::span<const char> bytes) override {
    if (received.size() + bytes.size() > room_) return fail("no room");
    received.append(bytes.data(), bytes.size());
    return {};
  }
  int begun = 0;
  std::string received;

 private:
  std::size_t room_;
};

TEST(HttpClientSinks, SeeOnlyTheFinalBodyAndEndTheDownloadWhenTheyRefuse) {
  HttpTestServer server([](const HttpRequest& request) {
    if (request.target == "/moved") {
      return HttpResponse::status(302, "Found", "moved body", {{"Location", "/final"}});
    }
    if (request.target == "/missing") return HttpResponse::status(404, "Not Found", "error body");
    if (request.target == "/unsized") {
      HttpResponse response = unsized("HTTP/1.1 200 OK", std::string(100, 'u'));
      response.chunk_size = 10;
      return response;
    }
    return ok("final body");
  });
  const HttpClient client{ClientPolicy{}};
  {
    SmallSink sink(64);
    ASSERT_TRUE(client.get({.url = server.url("/moved")}, sink));
    EXPECT_EQ(sink.begun, 1);
    EXPECT_EQ(sink.received, "final body");
  }
  {
    SmallSink sink(64);
    auto got = client.get({.url = server.url("/missing")}, sink);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, FailureKind::Status);
    EXPECT_EQ(got.error().reason, "Not Found");
    EXPECT_EQ(sink.begun, 0);
    EXPECT_EQ(sink.received, "");
  }
  // Refused at the announced length, and part-way through a body of unknown length.
  const struct {
    const char* path;
    std::size_t room;
    std::string detail;
  } refusals[] = {{"/final", 5, "announced too much"}, {"/unsized", 64, "no room"}};
  for (const auto& c : refusals) {
    SmallSink sink(c.room);
    std::uint64_t reported = 0;
    auto got = client.get({.url = server.url(c.path),
                           .progress = [&](std::uint64_t received,
                                           std::optional<std::uint64_t>) { reported = received; }},
                          sink);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().kind, FailureKind::SinkFailed) << c.path;
    EXPECT_EQ(got.error().detail, c.detail) << c.path;
    EXPECT_EQ(got.error().url->href(), server.url(c.path));
    EXPECT_LE(sink.received.size(), c.room) << c.path;
    EXPECT_EQ(reported, sink.received.size()) << c.path << ": progress counts only what was taken";
  }
}

TEST(HttpClientSinks, AFileSinkTakesTheBodyAndNamesAFileItCannotCreate) {
  const std::string image(200000, 'f');
  HttpTestServer server([&](const HttpRequest&) { return ok(image); });
  TempFile file;
  auto sink = FileSink::create(file.path());
  ASSERT_TRUE(sink) << sink.error();
  std::pair<std::uint64_t, std::optional<std::uint64_t>> last;
  auto got = HttpClient(ClientPolicy{})
                 .get({.url = server.url("/fw"),
                       .progress =
                           [&](std::uint64_t received, std::optional<std::uint64_t> total) {
                             last = {received, total};
                           }},
                      *sink);
  ASSERT_TRUE(got) << got.error().detail;
  ASSERT_TRUE(sink->close());
  EXPECT_EQ(file.read(), image);
  EXPECT_EQ(last, std::pair(std::uint64_t{200000}, std::optional<std::uint64_t>(200000)));

  const auto nowhere = file.path() / "no-such-folder" / "x.bin";
  auto refused = FileSink::create(nowhere);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "cannot create " + nowhere.string());
}

// A memory sink holds exactly the bytes written, in order, whether it was reserved to the
// announced length, to less than arrived, or not at all (grown while the body arrives), in a
// std::string and in the firmware image's buffer, which grows by its own path.
template <typename Buffer>
class MemorySinks : public ::testing::Test {};
using MemoryBuffers = ::testing::Types<std::string, ByteBuffer>;
TYPED_TEST_SUITE(MemorySinks, MemoryBuffers);

TYPED_TEST(MemorySinks, HoldExactlyTheBytesWrittenHoweverTheyWereAnnounced) {
  const struct {
    const char* name;
    std::optional<std::uint64_t> announced;
    std::vector<std::size_t> pieces;
  } cases[] = {
      {"announced exactly", 16, {3, 5, 8}},
      {"unknown length, many doublings", std::nullopt, {1, 1, 7, 100, 4096, 70000, 3}},
      {"announced short of what came", 4, {3, 10, 1000}},
      {"announced zero", 0, {2, 9}},
      {"empty pieces between", 6, {0, 5, 0, 1, 0}},
  };
  for (const auto& c : cases) {
    std::string written;
    MemorySink<TypeParam> sink;
    ASSERT_TRUE(sink.begin(c.announced)) << c.name;
    for (const std::size_t piece : c.pieces) {
      std::string bytes(piece, '\0');
      for (std::size_t i = 0; i < piece; ++i)  // a pattern in which a byte out of place shows
        bytes[i] = static_cast<char>((written.size() + i) * 7 + 1);
      ASSERT_TRUE(sink.write(bytes)) << c.name;
      written += bytes;
    }
    const TypeParam taken = sink.take();
    EXPECT_EQ(std::string(taken.begin(), taken.end()), written) << c.name;
  }
}

}  // namespace
}  // namespace veltra::net
