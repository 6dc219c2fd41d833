/*
 * Both helpers report failure by throwing: open_algorithm passes its status through require, so an
 * Algorithm it returns holds an opened provider.
 */
#include "platform/windows/cng.hpp"

#include <cstdio>
#include <stdexcept>
#include <string>

namespace veltra::platform::windows {

void require(NTSTATUS status, const char* what) {
  if (BCRYPT_SUCCESS(status)) return;
  // A 32-bit status takes ten characters and the terminator: 0xC000A002 prints as "0xc000a002".
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(status));
  throw std::runtime_error(std::string("BCrypt: ") + what + " failed (status " + code + ")");
}

Algorithm open_algorithm(LPCWSTR algorithm_id, const char* what) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  require(BCryptOpenAlgorithmProvider(&algorithm, algorithm_id, nullptr, 0), what);
  return Algorithm(algorithm);
}

}  // namespace veltra::platform::windows
