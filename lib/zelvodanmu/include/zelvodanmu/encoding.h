#pragma once
// Byte-to-text encodings used on the wire and in signatures.
#include <string>
#include <string_view>

#include "zelvodanmu/error.h"

namespace zelvodanmu {

// Standard alphabet with padding.
std::string base64Std(std::string_view bytes);
// URL-safe alphabet without padding.
std::string base64RawURL(std::string_view bytes);
// Standard alphabet with padding; line ends are skipped, anything else that is not
// canonical base64 fails with "illegal base64 data at input byte N".
Result<std::string> decodeBase64Std(std::string_view text);

// 32 lowercase hex digits of the MD5 digest.
std::string md5Hex(std::string_view bytes);

}  // namespace zelvodanmu
