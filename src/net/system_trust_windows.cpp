#include "net/system_trust.hpp"

#define SECURITY_WIN32
// clang-format off
#include <windows.h>
#include <wincrypt.h>
#include <security.h>
#include <schannel.h>
// clang-format on

#include <memory>
#include <system_error>

namespace veltra::net {

namespace {

struct CertificateFree {
  void operator()(const CERT_CONTEXT* certificate) const {
    CertFreeCertificateContext(certificate);
  }
};
struct ChainFree {
  void operator()(const CERT_CHAIN_CONTEXT* chain) const { CertFreeCertificateChain(chain); }
};

std::string problem(long code) {
  return "SSL certificate problem: " + std::system_category().message(static_cast<int>(code));
}

std::wstring wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring text(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), text.data(), size);
  return text;
}

}  // namespace

std::optional<std::string> check_against_system_store(CURL* easy, std::string_view host) {
  curl_tlssessioninfo* session = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &session) != CURLE_OK || !session ||
      session->backend != CURLSSLBACKEND_SCHANNEL || !session->internals) {
    return "SSL certificate problem: the TLS session cannot be inspected";
  }
  PCCERT_CONTEXT raw_certificate = nullptr;
  if (QueryContextAttributesW(static_cast<CtxtHandle*>(session->internals),
                              SECPKG_ATTR_REMOTE_CERT_CONTEXT, &raw_certificate) != SEC_E_OK ||
      !raw_certificate) {
    return "SSL certificate problem: the server sent no certificate";
  }
  const std::unique_ptr<const CERT_CONTEXT, CertificateFree> certificate(raw_certificate);

  // The chain as the system builds it: its own roots, the server's intermediates.
  char server_auth[] = szOID_PKIX_KP_SERVER_AUTH;
  LPSTR usages[] = {server_auth};
  CERT_CHAIN_PARA chain_para{};
  chain_para.cbSize = sizeof(chain_para);
  chain_para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  chain_para.RequestedUsage.Usage.cUsageIdentifier = 1;
  chain_para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  PCCERT_CHAIN_CONTEXT raw_chain = nullptr;
  if (!CertGetCertificateChain(nullptr, certificate.get(), nullptr, certificate->hCertStore,
                               &chain_para, 0, nullptr, &raw_chain)) {
    return problem(static_cast<long>(GetLastError()));
  }
  const std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFree> chain(raw_chain);

  std::wstring server_name = wide(host);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof(ssl);
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.pwszServerName = server_name.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof(policy);
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof(status);
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status)) {
    return problem(static_cast<long>(GetLastError()));
  }
  if (status.dwError != 0) return problem(static_cast<long>(status.dwError));
  // The policy alone is not enough everywhere: Wine's has passed chains whose root is unknown.
  const DWORD trust = chain->TrustStatus.dwErrorStatus;
  if (trust & CERT_TRUST_IS_UNTRUSTED_ROOT) return problem(CERT_E_UNTRUSTEDROOT);
  if (trust & CERT_TRUST_IS_NOT_TIME_VALID) return problem(CERT_E_EXPIRED);
  if (trust != CERT_TRUST_NO_ERROR) return problem(CERT_E_CHAINING);
  return std::nullopt;
}

}  // namespace veltra::net
