/*
 * Turns the command line into a FlagParse: either flags to run with, or texts to print and an exit
 * status. defs() is the one table of names, value kinds and usage lines; parseFlags looks each
 * flag up there and converts its value by kind, and flagList prints the same table as help. The
 * first bad flag stops parsing with status 2, while -h, -version and leftover arguments are acted
 * on only after the loop.
 */
#include "app/flags.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>

#include "app/version.h"
#include "core/gotext.h"

namespace zl {
namespace {

enum class Kind { boolean, text, real, integer };

struct FlagDef {
    Kind kind;
    const char* usage;
};

const std::map<std::string, FlagDef>& defs() {
    static const std::map<std::string, FlagDef> d = {
        {"h", {Kind::boolean, "输出本帮助信息"}},
        {"config", {Kind::text, "设置文件所在文件夹，默认是本程序所在文件夹"}},
        {"record", {Kind::text, "弹幕文件保存的文件夹，默认是本程序所在文件夹"}},
        {"danmuburn",
         {Kind::text,
          "要合成的弹幕文件（.jsonl 或 .ass）路径，指定后进行弹幕合成然后退出，不启动录制"}},
        {"video",
         {Kind::text, "录播视频路径，配合 -danmuburn 把弹幕压进视频；不指定则输出透明头像层 mov"}},
        {"out", {Kind::text, "合成输出文件路径，默认与弹幕文件同目录"}},
        {"offset",
         {Kind::real, "录播视频相对弹幕录制开始的时间偏移，单位秒，配合 -danmuburn -video 使用"}},
        {"ffmpeg",
         {Kind::text,
          "ffmpeg 可执行文件路径；不指定时读设置文件里的 ffmpegPath，仍旧找不到再按常见位置查找"}},
        {"vbitrate",
         {Kind::integer, "合成视频的目标码率（Kbps），0 为默认质量，配合 -danmuburn 使用"}},
        {"version", {Kind::boolean, "输出版本号然后退出"}},
    };
    return d;
}

const char* typeName(Kind k) {
    switch (k) {
        case Kind::text:
            return "string";
        case Kind::real:
            return "float";
        case Kind::integer:
            return "int";
        default:
            return "";
    }
}

bool parseBool(const std::string& v, bool& out) {
    static const std::map<std::string, bool> words = {
        {"1", true},    {"t", true},      {"T", true},      {"TRUE", true},
        {"true", true}, {"True", true},   {"0", false},     {"f", false},
        {"F", false},   {"FALSE", false}, {"false", false}, {"False", false}};
    auto it = words.find(v);
    if (it == words.end()) return false;
    out = it->second;
    return true;
}

// "" on success, else Go's reason ("parse error" or "value out of range").
std::string parseReal(const std::string& v, double& out) {
    // strtod would skip leading white space, so it is refused here; the end check below refuses
    // trailing text such as "1.5s".
    if (v.empty() || std::isspace(static_cast<unsigned char>(v[0]))) return "parse error";
    errno = 0;
    char* end = nullptr;
    double d = std::strtod(v.c_str(), &end);
    if (end != v.c_str() + v.size()) return "parse error";
    // Only overflow is an error: 1e999 comes back infinite with ERANGE, while a value too small to
    // represent is accepted as strtod returns it.
    if (errno == ERANGE && std::isinf(d)) return "value out of range";
    out = d;
    return "";
}

std::string parseInt(const std::string& v, long long& out) {
    std::string s = v;
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s = s.substr(1);
    }
    // strtoull accepts white space and a sign of its own, so the first character after the sign
    // taken above must be a letter or digit; "--5" and "- 5" fail here.
    if (s.empty() || !std::isalnum(static_cast<unsigned char>(s[0]))) return "parse error";
    int base = 10;
    // The prefix picks the base: 0x1F is read in base 16 as 31, 010 in base 8 as 8, and a lone 0
    // stays decimal.
    if (s.size() > 1 && s[0] == '0') {
        char p = char(std::tolower(static_cast<unsigned char>(s[1])));
        if (p == 'x' || p == 'b' || p == 'o') {
            base = p == 'x' ? 16 : p == 'b' ? 2 : 8;
            s = s.substr(2);
        } else {
            base = 8;
            s = s.substr(1);
        }
        if (s.empty()) return "parse error";
    }
    errno = 0;
    char* end = nullptr;
    unsigned long long u = std::strtoull(s.c_str(), &end, base);
    if (end != s.c_str() + s.size() || s[0] == '-' || s[0] == '+') return "parse error";
    // The negative range reaches one further: -9223372036854775808 passes with u = 2^63, the same
    // digits without the sign do not. 0 - u then wraps in unsigned arithmetic, avoiding signed
    // overflow.
    if (errno == ERANGE || u > (neg ? 9223372036854775808ULL : 9223372036854775807ULL))
        return "value out of range";
    out = neg ? (long long)(0 - u) : (long long)u;
    return "";
}

}  // namespace

std::string flagList() {
    std::string out;
    for (const auto& [name, def] : defs()) {
        std::string line = "  -" + name;
        std::string type = typeName(def.kind);
        if (!type.empty()) line += " " + type;
        // Only a one-letter flag without a type name fits in 4 characters, as -h does after its
        // two spaces, so its usage stays on the same line.
        line += line.size() <= 4 ? "\t" : "\n    \t";
        line += def.usage;
        out += line + "\n";
    }
    return out;
}

std::string helpText() {
    return "本程序用于录制 Zelvo 主播的直播弹幕，在 config.json 的 uids 里填入要录制弹幕的主播 uid "
           "列表\n"
           "指定 -danmuburn 时进入弹幕合成模式：读取录制弹幕时生成的 jsonl "
           "文件，合成带头像的弹幕层\n"
           "弹幕文件也可以直接给 .ass（原版录制的就是这种），会先还原成 jsonl 再合成\n" +
           flagList();
}

FlagParse parseFlags(const std::string& prog, const std::vector<std::string>& args) {
    FlagParse r;
    auto usage = [&] { return "Usage of " + prog + ":\n" + flagList(); };
    auto fail = [&](const std::string& msg) {
        r.err = msg + "\n" + usage();
        r.exitCode = 2;
        return r;
    };
    Flags& f = r.flags;
    size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.size() < 2 || a[0] != '-') break;
        size_t dashes = a[1] == '-' ? 2 : 1;
        if (dashes == 2 && a.size() == 2) {
            ++i;  // "--" ends the flags
            break;
        }
        std::string name = a.substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
        std::string value;
        bool hasValue = false;
        // Split at the first '=', so -out=a=b gives "a=b", and -out= gives an empty value without
        // taking the next argument.
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            hasValue = true;
        }
        auto it = defs().find(name);
        if (it == defs().end()) {
            // -help is not in the table: it prints the short usage to standard error with status
            // 0, whereas -h sets f.help and gets the full help text.
            if (name == "help" || name == "h") {
                r.err = usage();
                r.exitCode = 0;
                return r;
            }
            return fail("flag provided but not defined: -" + name);
        }
        const FlagDef& def = it->second;
        if (def.kind == Kind::boolean) {
            // A boolean never takes the next argument: in "-version false" the flag is true and
            // false ends the flags.
            bool b = true;
            if (hasValue && !parseBool(value, b))
                return fail("invalid boolean value " + goQuote(value) + " for -" + name +
                            ": parse error");
            (name == "version" ? f.version : f.help) = b;
            continue;
        }
        if (!hasValue) {
            if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
            // Taken whatever it looks like, so "-offset -3.5" works, and "-out -h" names a file
            // -h.
            value = args[++i];
        }
        std::string why;
        switch (def.kind) {
            case Kind::real:
                why = parseReal(value, f.offset);
                break;
            case Kind::integer:
                why = parseInt(value, f.vbitrate);
                break;
            default: {
                static const std::map<std::string, std::string Flags::*> texts = {
                    {"config", &Flags::config},
                    {"record", &Flags::record},
                    {"danmuburn", &Flags::danmuburn},
                    {"video", &Flags::video},
                    {"out", &Flags::out},
                    {"ffmpeg", &Flags::ffmpeg}};
                // at() throws for a name not in this map, so a new text flag must be added here as
                // well as in defs().
                f.*(texts.at(name)) = value;
            }
        }
        if (!why.empty())
            return fail("invalid value " + goQuote(value) + " for flag -" + name + ": " + why);
    }
    f.rest.assign(args.begin() + long(i), args.end());
    // -h wins over -version, and both over leftover arguments, which show the help with status 1.
    // With none of these exitCode stays -1 and the program goes on.
    if (f.help) {
        r.out = helpText();
        r.exitCode = 0;
    } else if (f.version) {
        r.out = versionText() + "\n";
        r.exitCode = 0;
    } else if (!f.rest.empty()) {
        r.out = helpText();
        r.exitCode = 1;
    }
    return r;
}

}  // namespace zl
