#pragma once
// Helpers for CNG (BCrypt) calls: a status that is not success thrown as a fault, and algorithm
// providers opened explicitly and closed by their owner (mingw-w64's headers lack the
// algorithm pseudo-handles such as BCRYPT_SHA256_ALG_HANDLE).
#include <windows.h>
// bcrypt.h needs the types windows.h defines.
#include <bcrypt.h>

#include <memory>

namespace veltra::platform::windows {

// CNG fails where these helpers are used only when it cannot allocate or is misused; both are
// faults, not outcomes: throws std::runtime_error naming `what` and the status.
void require(NTSTATUS status, const char* what);

struct AlgorithmClose {
  void operator()(BCRYPT_ALG_HANDLE algorithm) const { BCryptCloseAlgorithmProvider(algorithm, 0); }
};
using Algorithm = std::unique_ptr<void, AlgorithmClose>;

// The provider of `algorithm_id` (BCRYPT_SHA256_ALGORITHM, BCRYPT_AES_ALGORITHM, …).
Algorithm open_algorithm(LPCWSTR algorithm_id, const char* what);

}  // namespace veltra::platform::windows
