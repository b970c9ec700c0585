// Hostile query values through the file routes' parsing: names, ranges, dates.
#include <cstddef>
#include <cstdint>
#include <string>

#include "files/files.h"
#include "web/file_serve.h"

namespace {

void require(bool ok) {
    if (!ok) __builtin_trap();
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string in(reinterpret_cast<const char*>(data), size);

    // A name either fails or stays one element of the folder.
    static const zl::files::FileFolders folders{[] { return std::string("/srv/rec"); },
                                                [] { return std::string("/srv/merged"); },
                                                [] { return std::string("/srv"); }};
    auto full = zl::files::resolveFile(folders, "record", in);
    if (full) {
        require(*full == "/srv/rec/" + in);
        require(in.find('/') == std::string::npos && in != "." && in != "..");
    }
    zl::files::playableFile(in);

    // The header decodes back to the name and holds only safe bytes.
    std::string h = zl::web::attachmentDisposition(in);
    const std::string prefix = "attachment; filename*=UTF-8''";
    require(h.compare(0, prefix.size(), prefix) == 0);
    std::string back;
    for (size_t i = prefix.size(); i < h.size(); ++i) {
        unsigned char c = h[i];
        require(c > ' ' && c < 0x7f && c != '"' && c != ';' && c != ',');
        if (c == '%') {
            require(i + 2 < h.size() && hexValue(h[i + 1]) >= 0 && hexValue(h[i + 2]) >= 0);
            back += char(hexValue(h[i + 1]) * 16 + hexValue(h[i + 2]));
            i += 2;
        } else {
            back += char(c);
        }
    }
    require(back == in);

    // A range lies inside the file, whatever the header says.
    for (uint64_t fileSize : {uint64_t(0), uint64_t(1), uint64_t(1000), UINT64_MAX / 2}) {
        auto r = zl::web::parseRange(in, fileSize);
        if (r.kind == zl::web::ByteRange::part)
            require(r.length > 0 && r.offset < fileSize && r.length <= fileSize - r.offset);
    }
    zl::web::parseHTTPDate(in);
    return 0;
}
