#pragma once
// Links that open one recorded file without the management token: signed for that file and
// that expiry with a key that exists only in this process, so a link copied from the page or
// kept in a browser's history reaches nothing else and stops working. Changing the token
// ends every link given out before. Thread-safe (the key never changes after construction).
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "web/http_types.h"

namespace zl::web {

class LinkSigner {
  public:
    // Long enough to watch a long recording, whose player asks for ranges with the same link.
    static constexpr std::chrono::seconds kLifetime{4 * 3600};
    using Clock = std::function<int64_t()>;  // Unix seconds

    explicit LinkSigner(std::function<std::string()> currentToken, Clock now = {});

    // "/api/file?dir=…&name=…&exp=…&sig=…" for the file `name` of the folder kind `dir`.
    std::string fileLink(std::string_view dir, std::string_view name) const;
    // A GET or HEAD of /api/file whose signature matches its dir and name and has not expired.
    bool allows(const Request& req) const;

  private:
    std::string signature(std::string_view dir, std::string_view name, int64_t exp) const;
    std::function<std::string()> currentToken_;
    Clock now_;
    std::array<unsigned char, 32> secret_{};
};

}  // namespace zl::web
