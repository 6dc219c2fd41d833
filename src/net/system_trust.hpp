#pragma once
// Windows: the server's certificate checked against the system's store by the program itself.
// libcurl's Schannel back end leaves that check to Schannel when no CA is given, and Wine's
// Schannel accepts any certificate; this check holds wherever the program runs.
#include <curl/curl.h>

#include <optional>
#include <string>
#include <string_view>

namespace veltra::net {

// Checks the certificate of the TLS connection `easy` is using: its chain must end in a root
// of the system's store and be valid for server authentication, and it must name `host`.
// nullopt when it holds; otherwise why not ("SSL certificate problem: …").
std::optional<std::string> check_against_system_store(CURL* easy, std::string_view host);

}  // namespace veltra::net
