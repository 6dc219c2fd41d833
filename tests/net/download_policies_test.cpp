// The rules the firmware download and the updater share through the one HTTP client, seen
// through both against one HTTPS server on loopback, each in its own words.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "firmware/fetch.hpp"
#include "support/http/http_test_server.hpp"
#include "support/temp_path.hpp"
#include "updater/https_client.hpp"

namespace veltra {
namespace {

using testing::HttpRequest;
using testing::HttpResponse;
using testing::HttpTestServer;
using testing::TlsIdentity;

// One HTTPS server, and both clients trusting it: the firmware download by PEM text, the
// updater by a CA file.
class DownloadPolicies : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(ca_file_) << identity_.certificate_pem;
    firmware_.trusted_certificates_pem = identity_.certificate_pem;
  }
  void TearDown() override { std::filesystem::remove(ca_file_); }

  void serve(HttpTestServer::Handler handler) {
    server_ = std::make_unique<HttpTestServer>(std::move(handler), identity_);
  }
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return server_->url(path, host);
  }
  updater::HttpsClient updater_client() const {
    return updater::HttpsClient(updater::HttpsOptions{.ca_file = ca_file_});
  }

#ifdef _WIN32
  // libcurl's Schannel back end matches the host against the certificate's DNS names only, an
  // address too, so the certificate also names 127.0.0.1 as a DNS name there.
  TlsIdentity identity_ = TlsIdentity::self_signed("IP:127.0.0.1,DNS:localhost,DNS:127.0.0.1");
#else
  TlsIdentity identity_ = TlsIdentity::self_signed();
#endif
  std::filesystem::path ca_file_ = testing::unique_temp_path("veltra-policies-ca", ".pem");
  FetchOptions firmware_;
  std::unique_ptr<HttpTestServer> server_;
};

// A length over the limit ends the download at the head: the body that does come is never read,
// so neither client reports it broke off.
TEST_F(DownloadPolicies, AnAnnouncedBodyOverTheLimitIsRefusedAtTheHead) {
  serve([](const HttpRequest&) {
    HttpResponse response;
    response.head = "HTTP/1.1 200 OK\r\nContent-Length: 1000000000000000000\r\n\r\n";
    response.body = std::make_shared<const std::string>(std::string(500, 'b'));
    return response;
  });
  firmware_.max_body_bytes = 999;
  auto image = fetch_firmware(url("/fw"), "", firmware_);
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error(),
            "fetch firmware: response body larger than 999 bytes for url (" + url("/fw") + ")");

  auto manifest = updater_client().fetch(url("/manifest.json"), 999);
  ASSERT_FALSE(manifest);
  EXPECT_EQ(manifest.error(), "the response is larger than 999 bytes");
}

TEST_F(DownloadPolicies, AuthorizationStaysWithItsOriginInBothClients) {
  serve([this](const HttpRequest& request) {
    if (request.target == "/cross") return HttpResponse::redirect(302, url("/there", "localhost"));
    return HttpResponse::status(200, "OK", "body");
  });
  const std::string with_credentials =
      "https://u:pw@127.0.0.1:" + std::to_string(server_->port()) + "/cross";
  ASSERT_TRUE(fetch_firmware(with_credentials, "tok", firmware_));
  auto fetched = updater_client().fetch(with_credentials, 100);
  ASSERT_TRUE(fetched) << fetched.error();

  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].values("Authorization"),
            (std::vector<std::string>{"Basic dTpwdw==", "Bearer tok"}));
  EXPECT_EQ(requests[2].values("Authorization"), std::vector<std::string>{"Basic dTpwdw=="});
  for (int i : {1, 3}) {
    EXPECT_EQ(requests[i].header("Host"), "localhost:" + std::to_string(server_->port()));
    EXPECT_TRUE(requests[i].values("Authorization").empty()) << "request " << i;
  }
}

TEST_F(DownloadPolicies, EachClientKeepsItsSchemesAndRedirectLimit) {
  serve([this](const HttpRequest& request) {
    if (request.target == "/plain") {
      return HttpResponse::redirect(302, "http://127.0.0.1:" + std::to_string(server_->port()));
    }
    // /chain/N redirects N times.
    const int n = std::stoi(request.target.substr(request.target.rfind('/') + 1));
    if (n == 0) return HttpResponse::status(200, "OK", "end");
    return HttpResponse::redirect(301, "/chain/" + std::to_string(n - 1));
  });
  // The firmware follows ten, the updater five.
  EXPECT_TRUE(fetch_firmware(url("/chain/10"), "", firmware_));
  EXPECT_EQ(fetch_firmware(url("/chain/11"), "", firmware_).error(),
            "fetch firmware: error following redirect for url (" + url("/chain/1") + ")");
  EXPECT_TRUE(updater_client().fetch(url("/chain/5"), 100));
  EXPECT_EQ(updater_client().fetch(url("/chain/6"), 100).error(), "Maximum (5) redirects followed");

  // A redirect to plain http is refused by the updater only (the firmware's plain-http hop
  // finds no server there: the test server speaks TLS).
  EXPECT_EQ(updater_client().fetch(url("/plain"), 100).error(),
            "Protocol \"http\" not supported or disabled in libcurl");
  EXPECT_EQ(fetch_firmware(url("/plain"), "", firmware_).error(),
            "fetch firmware: error sending request for url (http://127.0.0.1:" +
                std::to_string(server_->port()) + "/)");
}

}  // namespace
}  // namespace veltra
