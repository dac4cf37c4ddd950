// The fixed key every fuzz target and seed generator seals and opens with,
// so that checked-in seeds stay valid sealed datagrams.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string_view>

#include "keying/keying.h"

namespace quorvane::fuzzing {

inline const aead& fuzzCipher() {
    static const aead gcm = [] {
        constexpr std::string_view psk = "quorvane fuzzing key";
        result<aeadKey> key = deriveKey({reinterpret_cast<const uint8_t*>(psk.data()), psk.size()}, keyInfo);
        result<aead> made = key.ok() ? newGCM(key.value) : result<aead>(key.err);
        if (!made.ok()) {
            std::fprintf(stderr, "fuzzing cipher: %s\n", made.err.message().c_str());
            std::abort();
        }
        return made.value;
    }();
    return gcm;
}

// A broken property: print why and abort, which libFuzzer reports as a crash
// and keeps the input.
[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
}

inline void require(bool holds, const char* what) {
    if (!holds) fail(what);
}

}  // namespace quorvane::fuzzing
