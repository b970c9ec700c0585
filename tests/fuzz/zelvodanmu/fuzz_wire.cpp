// The in-place envelope readers against the generated parser on arbitrary bytes: the same
// verdict and the same fields, or a crash that names what differs.
#include <google/protobuf/stubs/logging.h>

#include <cstdio>
#include <cstdlib>

#include "wire_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        google::protobuf::SetLogHandler(nullptr);
        return true;
    }();
    (void)quiet;
    const std::string diff =
        wire_ref::mismatch(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!diff.empty()) {
        std::fprintf(stderr, "%s\n", diff.c_str());
        std::abort();
    }
    return 0;
}
