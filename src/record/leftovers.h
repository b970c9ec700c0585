#pragma once
// What a dead run (a crash, SIGKILL, power loss) left behind, found at the next start: finished
// recordings and danmu files in the recording folder go to the save folder like any finished
// file, empty ones are removed, and copy files that no running copy holds are removed from the
// save folder (their source is still in the recording folder). Each with a log line.
#include <string>

#include "merge/file_move.h"

namespace zl {

// Files still open in another process (an ffmpeg of the dead run finishing its file) are left
// where they are for the next start.
void recoverLeftovers(const std::string& recordingDir, const std::string& saveDir,
                      FileMover& mover);

}  // namespace zl
