// config.json is edited by hand: any bytes must decode, check and re-encode without harm.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/config_data.h"
#include "core/gotext.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    zl::configData c;
    auto r = zl::decodeConfig(text, c);
    if (r.failure == zl::DecodeFailure::none) {
        zl::configData back;
        if (zl::decodeConfig(zl::encodeConfig(c), back).failure != zl::DecodeFailure::none ||
            !(back == c))
            __builtin_trap();  // what we write must read back the same
    }
    // the formatter sees user text through %q and %s
    (void)zl::goSprintf("%q %s %5.2f %d", text, text, 1.5, int64_t(size));
    return 0;
}
