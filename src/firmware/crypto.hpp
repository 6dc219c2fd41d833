#pragma once
// The two primitives firmware images need, both the platform's: AES-256-GCM decryption
// (platform/aes_gcm.hpp: `aes256_gcm_open`) and SHA-256 (platform/sha256.hpp).
#include "core/hex.hpp"  // to_hex for digests
#include "platform/aes_gcm.hpp"
#include "platform/sha256.hpp"
