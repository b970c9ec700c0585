/*
 * Builds the version strings from the build's constants; an empty commit leaves out the git
 * suffix.
 */
#include "app/version.h"

#include "app/version_info.h"

namespace zl {

std::string versionNumber() {
    return ZELVO_VERSION;
}

std::string versionText() {
    std::string commit = ZELVO_GIT_COMMIT;
    return std::string("zelvolive ") + ZELVO_VERSION +
           (commit.empty() ? "" : " (git " + commit + ")");
}

}  // namespace zl
