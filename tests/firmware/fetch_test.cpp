// The firmware download against real HTTP(S) servers on loopback: what is sent, what is
// accepted, and the exact error texts.
#include "firmware/fetch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/http/http_test_server.hpp"
#include "support/http/refusing_port.hpp"

namespace veltra {
namespace {

using namespace std::chrono_literals;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::HttpTestServer;
using testing::TlsIdentity;

std::string text(const ByteBuffer& body) {
  return std::string(body.begin(), body.end());
}

std::string fetch_error(std::string_view url, std::string_view token = "",
                        const FetchOptions& options = {}) {
  auto body = fetch_firmware(url, token, options);
  return body ? "unexpected success: " + text(*body) : body.error();
}

HttpResponse ok(std::string body) {
  return HttpResponse::status(200, "OK", std::move(body));
}

std::vector<std::string> header_names(const HttpRequest& request) {
  std::vector<std::string> names;
  for (const auto& header : request.headers)
    names.push_back(header.first);
  return names;
}

// ---- what is sent

TEST(FetchFirmwareRequest, IsAPlainGetWithAcceptOnly) {
  HttpTestServer server([](const HttpRequest&) { return ok("image"); });
  auto body = fetch_firmware(server.url("/fw.bin?v=2#part"), "");
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(text(*body), "image");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const HttpRequest& request = requests[0];
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/fw.bin?v=2");
  EXPECT_EQ(request.version, "HTTP/1.1");
  EXPECT_EQ(header_names(request), (std::vector<std::string>{"Host", "Accept"}));
  EXPECT_EQ(request.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(request.header("Accept"), "*/*");
}

TEST(FetchFirmwareRequest, SendsTheTokenExactlyAsGiven) {
  HttpTestServer server([](const HttpRequest&) { return ok("image"); });
  for (std::string token : {"abc.def-ghi", "   ", " padded\ttoken ", "t\xc3\xa9st"}) {
    ASSERT_TRUE(fetch_firmware(server.url("/fw"), token)) << token;
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  // The server trims the optional white space after the colon only; the value is the rest.
  EXPECT_EQ(requests[0].values("Authorization"), std::vector<std::string>{"Bearer abc.def-ghi"});
  EXPECT_EQ(requests[1].values("Authorization"), std::vector<std::string>{"Bearer    "});
  EXPECT_EQ(requests[2].values("Authorization"),
            std::vector<std::string>{"Bearer  padded\ttoken "});
  EXPECT_EQ(requests[3].values("Authorization"), std::vector<std::string>{"Bearer t\xc3\xa9st"});
}

TEST(FetchFirmwareRequest, SendsUrlCredentialsAsBasicAndNotInTheUrl) {
  HttpTestServer server([](const HttpRequest&) { return ok("image"); });
  const std::string url =
      "http://maker:s%3Acret@127.0.0.1:" + std::to_string(server.port()) + "/fw";
  ASSERT_TRUE(fetch_firmware(url, ""));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/fw");
  // base64("maker:s:cret")
  EXPECT_EQ(requests[0].values("Authorization"),
            std::vector<std::string>{"Basic bWFrZXI6czpjcmV0"});
}

// ---- what is accepted

TEST(FetchFirmwareResponse, TakesTheBodyOfEveryNonErrorStatus) {
  const std::string large(3 * 1024 * 1024 + 7, 'x');
  HttpTestServer server([&](const HttpRequest& request) {
    if (request.target == "/empty") return ok("");
    if (request.target == "/no-content") return HttpResponse::status(204, "No Content");
    if (request.target == "/no-location") return HttpResponse::status(302, "Found", "moved?");
    if (request.target == "/large") return ok(large);
    if (request.target == "/until-close") {
      HttpResponse response;
      response.head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
      response.body = std::make_shared<const std::string>("read to the end");
      return response;
    }
    return ok("plain");
  });
  const struct {
    const char* path;
    std::string body;
  } cases[] = {
      {"/plain", "plain"},        {"/empty", ""},    {"/no-content", ""},
      {"/no-location", "moved?"}, {"/large", large}, {"/until-close", "read to the end"},
  };
  for (const auto& c : cases) {
    auto body = fetch_firmware(server.url(c.path), "");
    ASSERT_TRUE(body) << c.path << ": " << body.error();
    EXPECT_TRUE(text(*body) == c.body) << c.path;
  }
}

// ---- status failures

TEST(FetchFirmwareResponse, ErrorStatusesNameCodePhraseAndUrl) {
  HttpTestServer server([](const HttpRequest& request) {
    if (request.target == "/missing") return HttpResponse::status(404, "Not Found", "gone");
    if (request.target == "/busy") return HttpResponse::status(503, "Service Unavailable");
    if (request.target == "/kettle") return HttpResponse::status(418, "Kettle Boiling Over");
    if (request.target == "/bare") {
      HttpResponse response;
      response.head = "HTTP/1.1 500\r\nContent-Length: 0\r\n\r\n";
      return response;
    }
    return HttpResponse::status(599, "Odd");
  });
  const struct {
    const char* path;
    const char* status;
  } cases[] = {
      {"/missing", "HTTP status client error (404 Not Found)"},
      {"/busy", "HTTP status server error (503 Service Unavailable)"},
      {"/kettle", "HTTP status client error (418 Kettle Boiling Over)"},
      {"/bare", "HTTP status server error (500 Internal Server Error)"},
      {"/odd", "HTTP status server error (599 Odd)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fetch_error(server.url(c.path), "token-never-shown"),
              std::string("fetch firmware: ") + c.status + " for url (" + server.url(c.path) + ")");
  }
  // Credentials never appear in a text.
  const std::string port = std::to_string(server.port());
  EXPECT_EQ(fetch_error("http://me:secret@127.0.0.1:" + port + "/missing#x"),
            "fetch firmware: HTTP status client error (404 Not Found) for url (http://127.0.0.1:" +
                port + "/missing#x)");
}

// ---- redirects

// /chain/N redirects to /chain/N-1 (odd N with an absolute Location), /chain/0 answers.
HttpResponse chain(const HttpRequest& request, const HttpTestServer& server) {
  const std::string prefix = "/chain/";
  if (!request.target.starts_with(prefix)) return HttpResponse::status(404, "Not Found");
  const int n = std::stoi(request.target.substr(prefix.size()));
  if (n == 0) return ok("end of chain");
  const std::string next = prefix + std::to_string(n - 1);
  const int codes[] = {301, 302, 303, 307, 308};
  return HttpResponse::redirect(codes[n % 5],
                                n % 2 ? server.url(next) : "../chain/" + std::to_string(n - 1));
}

TEST(FetchFirmwareRedirects, FollowsTenAndRefusesTheEleventh) {
  std::unique_ptr<HttpTestServer> server;
  server = std::make_unique<HttpTestServer>(
      [&](const HttpRequest& request) { return chain(request, *server); });

  auto followed = fetch_firmware(server->url("/chain/10"), "");
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_EQ(text(*followed), "end of chain");
  EXPECT_EQ(server->requests().size(), 11u);

  EXPECT_EQ(fetch_error(server->url("/chain/11")),
            "fetch firmware: error following redirect for url (" + server->url("/chain/1") + ")");
}

TEST(FetchFirmwareRedirects, NeverLeavesHttpAndHttps) {
  std::unique_ptr<HttpTestServer> server;
  server = std::make_unique<HttpTestServer>([&](const HttpRequest& request) {
    if (request.target == "/to-file") return HttpResponse::redirect(302, "file:///etc/passwd");
    if (request.target == "/to-ftp") return HttpResponse::redirect(301, "ftp://127.0.0.1/fw");
    if (request.target == "/hop") return HttpResponse::redirect(307, "/to-file");
    // A Location that is no URL: the redirect fails; its body is not taken as the image.
    if (request.target == "/bad-location") {
      return HttpResponse::status(301, "Moved", "not an image", {{"Location", "http://[::1/"}});
    }
    return ok("should not be reached");
  });
  for (const char* path : {"/to-file", "/to-ftp", "/bad-location"}) {
    EXPECT_EQ(fetch_error(server->url(path)),
              "fetch firmware: error following redirect for url (" + server->url(path) + ")");
  }
  EXPECT_EQ(fetch_error(server->url("/hop")),
            "fetch firmware: error following redirect for url (" + server->url("/to-file") + ")");
}

TEST(FetchFirmwareRedirects, AuthorizationStaysWithItsOrigin) {
  std::unique_ptr<HttpTestServer> server;
  server = std::make_unique<HttpTestServer>([&](const HttpRequest& request) {
    if (request.target == "/same") return HttpResponse::redirect(302, "/other-path");
    if (request.target == "/cross")
      return HttpResponse::redirect(302, server->url("/there", "localhost"));
    return ok("image");
  });
  const std::string port = std::to_string(server->port());
  ASSERT_TRUE(fetch_firmware("http://u:pw@127.0.0.1:" + port + "/same", "tok"));
  ASSERT_TRUE(fetch_firmware("http://u:pw@127.0.0.1:" + port + "/cross", "tok"));

  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 4u);
  const std::vector<std::string> both{"Basic dTpwdw==", "Bearer tok"};
  EXPECT_EQ(requests[0].values("Authorization"), both);
  EXPECT_EQ(requests[1].target, "/other-path");
  EXPECT_EQ(requests[1].values("Authorization"), both);
  EXPECT_EQ(requests[2].values("Authorization"), both);
  EXPECT_EQ(requests[3].header("Host"), "localhost:" + port);
  EXPECT_TRUE(requests[3].values("Authorization").empty());
}

// ---- failures before a response

TEST(FetchFirmwareFailures, RequestsThatCannotBeBuilt) {
  const struct {
    std::string url;
    std::string token;
  } cases[] = {
      {"", ""},
      {"not a url", ""},
      {"ftp://127.0.0.1/fw.bin", ""},
      {"file:///etc/passwd", ""},
      {"http://[::1/", ""},
      {"http://127.0.0.1:1/fw", "line\nbreak"},
      {"http://127.0.0.1:1/fw", "carriage\rreturn"},
      {"http://127.0.0.1:1/fw", std::string("nul\0byte", 8)},
      {"http://127.0.0.1:1/fw", "del\x7f"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fetch_error(c.url, c.token), "fetch firmware: builder error") << c.url;
  }
}

TEST(FetchFirmwareFailures, CredentialsAreNeverSentInClearToAnotherComputer) {
  const std::string refused =
      "fetch firmware: a token or password is sent over http only to a loopback address (use "
      "https) for url (";
  EXPECT_EQ(fetch_error("http://firmware.invalid/fw.bin", "secret"),
            refused + "http://firmware.invalid/fw.bin)");
  EXPECT_EQ(fetch_error("http://user:pw@10.0.0.7:8080/fw.bin"),
            refused + "http://10.0.0.7:8080/fw.bin)");  // the password is not shown
}

TEST(FetchFirmwareFailures, RefusedConnectionNamesTheParsedUrl) {
  const testing::RefusingPort closed;
  const std::string port = std::to_string(closed.port());
  EXPECT_EQ(fetch_error("http://127.0.0.1:" + port),
            "fetch firmware: error sending request for url (http://127.0.0.1:" + port + "/)");
  EXPECT_EQ(fetch_error("HTTP://user:pw@127.0.0.1:" + port + "/a/../fw"),
            "fetch firmware: error sending request for url (http://127.0.0.1:" + port + "/fw)");
}

TEST(FetchFirmwareFailures, HeadThatComesTooLate) {
  HttpTestServer server([](const HttpRequest&) {
    HttpResponse response = ok("late");
    response.head_delay = 10s;
    return response;
  });
  FetchOptions options;
  options.head_timeout = 200ms;
  EXPECT_EQ(fetch_error(server.url("/fw"), "", options),
            "fetch firmware: error sending request for url (" + server.url("/fw") + ")");
}

// ---- failures while reading the body

TEST(FetchFirmwareFailures, BodyThatStopsOrTrickles) {
  HttpTestServer server([](const HttpRequest& request) {
    HttpResponse response = ok(std::string(1000, 'b'));
    if (request.target == "/dropped") response.cut_after = 100;
    if (request.target == "/slow") {
      response.chunk_size = 10;
      response.chunk_interval = 50ms;
    }
    return response;
  });
  FetchOptions options;
  options.body_timeout = 300ms;
  for (const char* path : {"/dropped", "/slow"}) {
    EXPECT_EQ(fetch_error(server.url(path), "tok", options), "error decoding response body")
        << path;
  }
}

TEST(FetchFirmwareFailures, BodiesOverTheSizeLimitAreRefusedAnnouncedOrNot) {
  HttpTestServer server([](const HttpRequest& request) {
    HttpResponse response = ok(std::string(1000, 'b'));
    if (request.target == "/announced") {  // a length no memory could hold, and a few bytes
      response.head = "HTTP/1.1 200 OK\r\nContent-Length: 1000000000000000000\r\n\r\n";
    }
    if (request.target == "/endless") {  // no length: the limit counts what arrives
      response.head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
      response.chunk_size = 100;
    }
    return response;
  });
  FetchOptions options;
  options.max_body_bytes = 999;
  for (const char* path : {"/announced", "/endless", "/plain"}) {
    EXPECT_EQ(
        fetch_error(server.url(path), "", options),
        "fetch firmware: response body larger than 999 bytes for url (" + server.url(path) + ")")
        << path;
  }
  options.max_body_bytes = 1000;
  auto body = fetch_firmware(server.url("/endless"), "", options);
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(body->size(), 1000u);
  // The default limit lets a whole flash through and stops far below memory.
  EXPECT_EQ(FetchOptions{}.max_body_bytes, 256u << 20);
}

TEST(FetchFirmwareFailures, BodyLimitCountsFromTheStartOfReading) {
  HttpTestServer server([](const HttpRequest&) {
    HttpResponse response = ok(std::string(100, 'b'));
    response.head_delay = 600ms;
    return response;
  });
  FetchOptions options;
  options.head_timeout = 10s;
  options.body_timeout = 500ms;
  auto body = fetch_firmware(server.url("/fw"), "", options);
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(body->size(), 100u);
}

// ---- TLS

TEST(FetchFirmwareTls, VerifiesTheServerCertificate) {
  const TlsIdentity identity = TlsIdentity::self_signed();
  HttpTestServer server([](const HttpRequest&) { return ok("secure image"); }, identity);

#ifdef _WIN32
  // libcurl's Schannel back end matches the host against the certificate's DNS names only: an
  // address is never matched there, so the server is reached by name, and the first refusal is
  // the authority's, not the name's.
  const std::string untrusted = server.url_by_name("/fw");
  const std::vector<std::string> hosts{"localhost"};
#else
  const std::string untrusted = server.url("/fw");
  const std::vector<std::string> hosts{"127.0.0.1", "localhost"};
#endif
  EXPECT_EQ(fetch_error(untrusted, "tok"),
            "fetch firmware: error sending request for url (" + untrusted + ")");
  EXPECT_TRUE(server.requests().empty());

  FetchOptions trusting;
  trusting.trusted_certificates_pem = identity.certificate_pem;
  for (const std::string& host : hosts) {
    auto body = fetch_firmware(server.url("/fw", host), "tok", trusting);
    ASSERT_TRUE(body) << host << ": " << body.error();
    EXPECT_EQ(text(*body), "secure image");
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), hosts.size());
  EXPECT_EQ(requests[0].version, "HTTP/1.1");
  EXPECT_EQ(requests[0].values("Authorization"), std::vector<std::string>{"Bearer tok"});
}

TEST(FetchFirmwareTls, RejectsATrustedCertificateForAnotherName) {
  const TlsIdentity identity = TlsIdentity::self_signed("DNS:firmware.example");
  HttpTestServer server([](const HttpRequest&) { return ok("image"); }, identity);
  FetchOptions trusting;
  trusting.trusted_certificates_pem = identity.certificate_pem;
  EXPECT_EQ(fetch_error(server.url("/fw"), "", trusting),
            "fetch firmware: error sending request for url (" + server.url("/fw") + ")");
}

}  // namespace
}  // namespace veltra
