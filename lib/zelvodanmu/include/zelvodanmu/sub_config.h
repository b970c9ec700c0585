#pragma once
// Subtitle settings of one danmu file. The program fills it; the library only declares it.
#include <cstdint>
#include <string>

namespace zelvodanmu {

struct SubConfig {
    std::string Title;
    int64_t PlayResX = 0;
    int64_t PlayResY = 0;
    int64_t FontSize = 0;
    int64_t StartTime = 0;  // Unix nanoseconds of the capture start; danmu times count from it
    bool operator==(const SubConfig&) const = default;
};

}  // namespace zelvodanmu
