#include "core/work_files.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(WorkFiles, NamesAndPids) {
    struct Case {
        std::string name;
        bool work;
        std::optional<pid_t> pid;
    };
    const Case cases[] = {
        {"zelvolive_chunk_123_4_part_0001.mp4", true, 123},
        {"zelvolive_chunk_joined_77_2.flv", true, 77},
        {"zelvolive_chunk_remapped_77_2.jsonl", true, 77},
        {"zelvolive_chunk_list_9_1.txt", true, 9},
        {".zelvolive_burn_4242_00ff.mp4", true, 4242},
        {".zelvolive_burn_00000000000000ff.mp4", true, std::nullopt},
        {"zelvolive_chunk_converted-Ab12Cd.jsonl", true, std::nullopt},
        {"zelvolive_chunk_0_1_x", true, std::nullopt},
        {"zelvolive_chunk_99999999999999999999_1", true, std::nullopt},
        {"主播_2027-01-02 10-00-00.flv", false, std::nullopt},
        {"zelvolive_chunk", false, std::nullopt},
        {"a.zelvolive_burn_1_x.mp4", false, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zl::isWorkFileName(c.name), c.work) << c.name;
        EXPECT_EQ(zl::workFilePid(c.name), c.pid) << c.name;
    }
}

}  // namespace
