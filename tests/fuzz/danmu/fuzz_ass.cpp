// ASS files come from anywhere: any bytes must read without harm, and what is read must hold
// its promises and survive the trip through JSONL.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "danmu/ass_reader.h"
#include "danmu/jsonl.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto got = zl::parseAssFile(fuzzFile(data, size));
    if (!got) return 0;
    if (got->records.empty() || got->meta.playResX < 1 || got->meta.playResY < 1 ||
        got->meta.fontSize < 1)
        __builtin_trap();
    for (size_t i = 0; i < got->records.size(); ++i) {
        const auto& r = got->records[i];
        if (r.content.empty() || r.lane < 0 || r.lane > 99 || !std::isfinite(r.t) ||
            (i > 0 && got->records[i - 1].t > r.t))
            __builtin_trap();
    }
    static const std::string out = [] {
        char tmpl[] = "/tmp/fuzz_danmu_ass_XXXXXX";
        int fd = ::mkstemp(tmpl);
        if (fd < 0) __builtin_trap();
        ::close(fd);
        return std::string(tmpl);
    }();
    if (zl::writeJsonlFile(out, got->meta, got->records)) return 0;
    auto back = zl::readJsonlFile(out);
    if (!back || back->meta != got->meta) __builtin_trap();
    // Names with bad UTF-8 come back with U+FFFD, so compare what JSON keeps exactly.
    if (back->records.size() != got->records.size()) __builtin_trap();
    for (size_t i = 0; i < back->records.size(); ++i)
        if (back->records[i].t != got->records[i].t ||
            back->records[i].uid != got->records[i].uid ||
            back->records[i].lane != got->records[i].lane)
            __builtin_trap();
    return 0;
}
