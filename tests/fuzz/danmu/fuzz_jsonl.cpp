// JSONL files are read back from disk and from users: any bytes must summarise without harm,
// and the summary must agree with a full read.
#include <cstddef>
#include <cstdint>

#include "danmu/jsonl.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string path = fuzzFile(data, size);
    auto sum = zl::scanJsonlSummary(path);
    auto all = zl::readJsonlFile(path);
    if (bool(sum) != bool(all)) __builtin_trap();
    if (!sum) return 0;
    if (sum->meta != all->meta || size_t(sum->count) != all->records.size()) __builtin_trap();
    if (sum->count > 0 &&
        (sum->first != all->records.front().t || sum->last != all->records.back().t))
        __builtin_trap();
    return 0;
}
