// decode() on arbitrary received bytes: no crash, no allocation sized by a declared length.
#include <google/protobuf/stubs/logging.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zelvodanmu/log.h"
#include "zelvodanmu/token.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        zelvodanmu::setLogSink([](std::string_view) {});
        // Proto3 strings must be UTF-8; the runtime reports each bad one on stderr.
        google::protobuf::SetLogHandler(nullptr);
        return true;
    }();
    (void)quiet;
    // A fresh token each time: decode stores header fields in it.
    zelvodanmu::token t;
    t.SecurityKey = "MDEyMzQ1Njc4OWFiY2RlZg==";
    t.setSessionKey("0123456789abcdef");
    auto r = t.decode(std::string_view(reinterpret_cast<const char*>(data), size));
    if (r.ok()) (void)r->command().size();
    return 0;
}
