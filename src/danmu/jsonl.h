#pragma once
// The JSONL danmu format: UTF-8, one JSON object per line, each ended by "\n". Line 1 is the
// header (danmuMeta); every further line is one comment (danmuRecord). Keys are written in the
// order of the records below, with <, > and & as \u003c, \u003e and \u0026. Readers skip empty
// lines; key names are matched ignoring case and unknown keys are ignored.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace zl {

struct danmuMeta {
    int64_t playResX = 0;
    int64_t playResY = 0;
    int64_t fontSize = 0;
    int64_t startTime = 0;  // Unix nanoseconds that record times count from; 0 = unknown
    bool operator==(const danmuMeta&) const = default;
};

struct danmuRecord {
    double t = 0;  // seconds after startTime
    int64_t uid = 0;
    std::string name;
    std::string avatar;
    std::string content;
    int64_t lane = 0;   // lane in the .nick.ass layout, 0..99
    int64_t width = 0;  // textWidth of speakerText(name, uid, content)
    bool operator==(const danmuRecord&) const = default;
};

struct jsonlSummary {
    danmuMeta meta;
    int64_t count = 0;
    double first = 0;  // t of the first and the last counted line (file order)
    double last = 0;
    bool hasAvatar = false;
};

// "jsonl 里没有弹幕": a danmu file without comments. Callers compare against it.
extern const Error errNoDanmu;

// One line without its line end. A record with a time that JSON cannot hold (NaN, infinite)
// gives false and appends nothing.
std::string encodeDanmuMeta(const danmuMeta& m);
bool appendDanmuRecord(std::string& out, const danmuRecord& r);
// The same from the fields, for writers that hold them elsewhere.
bool appendDanmuRecord(std::string& out, double t, int64_t uid, std::string_view name,
                       std::string_view avatar, std::string_view content, int64_t lane,
                       int64_t width);

// Decodes one line. A line that is not a JSON object, or has a value of the wrong type under a
// known key, is an error; null values leave the field at zero.
Result<danmuMeta> decodeDanmuMeta(std::string_view line);
Result<danmuRecord> decodeDanmuRecord(std::string_view line);

// Writes (truncating) the header and the records in the order given; records that cannot be
// encoded are skipped. The error is that of writing or closing the file.
Status writeJsonlFile(const std::string& path, const danmuMeta& meta,
                      const std::vector<danmuRecord>& records);

// Count, first and last time and whether any avatar is present; checks the header.
Result<jsonlSummary> scanJsonlSummary(const std::string& path);

// Streams a JSONL file: the header first (checked as scanJsonlSummary does), then every usable
// record (decodable, content not empty) in file order.
class JsonlReader {
  public:
    JsonlReader();
    ~JsonlReader();
    JsonlReader(const JsonlReader&) = delete;
    JsonlReader& operator=(const JsonlReader&) = delete;

    // Opens the file and reads its header line.
    Status open(const std::string& path);
    const danmuMeta& meta() const { return meta_; }
    // False at the end of the file or on a read error (then error() is set).
    bool next(danmuRecord& r);
    const Status& error() const;

  private:
    struct Impl;
    Impl* impl_;
    danmuMeta meta_;
};

// The whole file at once: its header and its usable records in file order.
struct jsonlData {
    danmuMeta meta;
    std::vector<danmuRecord> records;
};
Result<jsonlData> readJsonlFile(const std::string& path);

}  // namespace zl
