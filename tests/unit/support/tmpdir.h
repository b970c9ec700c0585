/*
 * Gives a test its own uniquely named folder under /tmp, plus whole-file helpers: slurp returns an
 * empty string when the file can't be opened, and spit replaces previous content.
 */
#pragma once
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

// A scratch folder removed at the end of the test.
struct TmpDir {
    std::filesystem::path path;
    TmpDir() {
        // mkdtemp fills in the X's in place, so this must be a writable array.
        char tmpl[] = "/tmp/zltestXXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TmpDir() { std::filesystem::remove_all(path); }
    std::string str(const std::string& sub = "") const { return (path / sub).string(); }
};

inline std::string slurp(const std::string& p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline void spit(const std::string& p, const std::string& text) {
    std::ofstream f(p, std::ios::trunc);
    f << text;
}
