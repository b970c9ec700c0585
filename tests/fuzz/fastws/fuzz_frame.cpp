// Feeds arbitrary bytes to the frame decoder and the message assembler, as a server
// could send them. The first byte picks the payload limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fastws/frame.h"

using namespace fastws;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

std::uint64_t limitFor(std::uint8_t b) {
    switch (b % 4) {
        case 0:
            return DefaultPayloadSize;
        case 1:
            return 0;  // only the 4 GiB ceiling
        default:
            return b;  // small limits reach the over-limit paths cheaply
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint64_t limit = limitFor(data[0]);
    MemorySource src({data + 1, size - 1});
    MessageAssembler assembler(limit);
    std::vector<std::uint8_t> msg;
    Frame fr;
    for (int i = 0; i < 4096; ++i) {
        fr.reset();
        fr.max = limit;
        const std::size_t before = src.remaining();
        if (readFrame(src, fr)) break;
        const std::uint64_t len = fr.declaredLength();
        check(fr.b.size() == len);
        check(limit == 0 || len <= limit);
        check(before - src.remaining() >= len + 2);

        // What we decoded encodes back to the same header and decodes to the same frame.
        std::uint8_t hdr[14];
        const std::size_t hlen =
            encodeHeader(hdr, fr.fin(), fr.code(), fr.masked() ? fr.mask.data() : nullptr, len);
        std::vector<std::uint8_t> wire(hdr, hdr + hlen);
        wire.insert(wire.end(), fr.b.begin(), fr.b.end());
        MemorySource again(wire);
        Frame copy;
        copy.max = 0;
        check(!readFrame(again, copy));
        check(copy.b == fr.b && copy.code() == fr.code() && copy.fin() == fr.fin() &&
              again.remaining() == 0);

        switch (assembler.feed(fr, msg)) {
            case MessageAssembler::Step::Fail: {
                const std::uint16_t s = closeStatusFor(assembler.error());
                check(s == 0 || s == StatusProtocolError || s == StatusNotConsistent ||
                      s == StatusTooBig);
                check(!assembler.error().message().empty());
                assembler.reset();
                msg.clear();
                break;
            }
            case MessageAssembler::Step::Complete:
            case MessageAssembler::Step::Close:
                assembler.reset();
                msg.clear();
                break;
            default:
                break;
        }
        check(limit == 0 || msg.size() <= limit);
    }
    return 0;
}
