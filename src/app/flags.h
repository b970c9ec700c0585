#pragma once
// Command-line flags with the conventions users of Go-style tools expect: -x v, -x=v, --x,
// parsing stops at the first non-flag argument, the flag list sorted by name.
#include <string>
#include <vector>

namespace zl {

struct Flags {
    bool help = false;
    bool version = false;
    std::string config, record, danmuburn, video, out, ffmpeg;
    double offset = 0;
    long long vbitrate = 0;
    std::vector<std::string> rest;  // arguments left after the flags
};

struct FlagParse {
    Flags flags;
    // exit status to end with at once (the texts below already say why); -1 = go on
    int exitCode = -1;
    std::string out;  // for standard output
    std::string err;  // for standard error
};

// Introduction lines and the flag list, as -h shows them.
std::string helpText();
// The flag list alone.
std::string flagList();

// prog is argv[0] (used in the usage header of errors and -help).
FlagParse parseFlags(const std::string& prog, const std::vector<std::string>& args);

}  // namespace zl
