/*
 * Checks LinkSigner: fileLink writes folder, name and expiry into a link's query with a signature,
 * and allows tells whether a request matches a link that has not expired. The signer gets token
 * and time through callbacks, so a test ends a link by changing the fixture's fields.
 */
#include "web/link_sign.h"

#include <gtest/gtest.h>

namespace zl::web {
namespace {

struct Links : ::testing::Test {
    int64_t now = 1700000000;
    std::string token = "token-one-2345";
    LinkSigner signer{[this] { return token; }, [this] { return now; }};

    static Request get(const std::string& link, std::string method = "GET") {
        Request r;
        r.method = std::move(method);
        auto q = link.find('?');
        r.path = link.substr(0, q);
        r.rawQuery = link.substr(q + 1);
        return r;
    }
    // The link with one parameter's value replaced.
    static std::string with(std::string link, const std::string& key, const std::string& value) {
        // Takes the first place where the key and = occur; sig comes last with no & after it, so
        // its value runs to the end.
        auto at = link.find(key + "=") + key.size() + 1;
        auto end = link.find('&', at);
        return link.replace(at, end == std::string::npos ? std::string::npos : end - at, value);
    }
};

TEST_F(Links, OpensOnlyItsOwnFileUntilItExpires) {
    // The expiry is 1700000000 + 14400 = 1700014400. The name's & and = must be escaped or they
    // would split the query.
    const std::string link = signer.fileLink("record", "主播 a&b=c.mp4");
    EXPECT_EQ(
        link.rfind("/api/file?dir=record&name=%E4%B8%BB%E6%92%AD%20a%26b%3Dc.mp4&exp=1700014400"
                   "&sig=",
                   0),
        0u)
        << link;
    EXPECT_TRUE(signer.allows(get(link)));
    EXPECT_TRUE(signer.allows(get(link, "HEAD")));
    EXPECT_TRUE(signer.allows(get(link + "&inline=1")));

    struct Case {
        const char* what;
        std::string request;
        std::string method = "GET";
    } refused[] = {
        {"another file", with(link, "name", "other.mp4")},
        {"the other folder", with(link, "dir", "merge")},
        {"a later expiry", with(link, "exp", "1700014401")},
        {"a changed signature", with(link, "sig", std::string(64, '0'))},
        {"no signature", link.substr(0, link.find("&sig="))},
        {"an expiry that is no number", with(link, "exp", "17e8")},
        {"another route", "/api/status" + link.substr(link.find('?'))},
        {"a removal", link, "POST"},
    };
    for (const auto& c : refused) EXPECT_FALSE(signer.allows(get(c.request, c.method))) << c.what;

    // One second before the expiry the link still opens; at the expiry itself it does not.
    now += LinkSigner::kLifetime.count() - 1;
    EXPECT_TRUE(signer.allows(get(link)));
    now += 1;
    EXPECT_FALSE(signer.allows(get(link))) << "expired";
}

TEST_F(Links, NewTokenOrProcessEndsTheOldLinks) {
    const std::string link = signer.fileLink("merge", "m.mp4");
    // Token and clock are the same as signer's, yet the link is refused, so a signature also
    // depends on the signer that made it.
    LinkSigner other{[this] { return token; }, [this] { return now; }};
    EXPECT_FALSE(other.allows(get(link)));
    token = "token-two-2345";
    EXPECT_FALSE(signer.allows(get(link)));
    EXPECT_TRUE(signer.allows(get(signer.fileLink("merge", "m.mp4"))));
}

}  // namespace
}  // namespace zl::web
