/*
 * Checks how a live notification becomes a JSON POST: the exact bytes, the headers, the error text
 * of each failure, the address prefix rule, and the web route that sends a trial push. Sending
 * tests start a local server, post to its url() and read back what it recorded, so a request count
 * proves delivery or refusal. A Status that holds a value is an error, so EXPECT_FALSE means
 * success. Request bodies are compared with encodePayload(sample()), whose own output the first
 * test pins.
 */
#include "notify/post.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../httpc/tls_server.h"
#include "core/log.h"
#include "receiver.h"
#include "tmpdir.h"
#include "web/notify_handler.h"

using namespace zl;
using namespace zl::notify;

namespace {

// Filled by position, in the order in which the encoded JSON lists its keys. The values carry <,
// >, &, newlines and Chinese text to exercise escaping, and an empty file to show that the key is
// still written.
notifyPayload sample() {
    return {"liveOn",
            42,
            "主播<b>",
            "今晚 & 明晚",
            "https://live.zelvo.example/live/42",
            "",
            "g1",
            "主播<b> 开播了\n今晚 & 明晚\nhttps://live.zelvo.example/live/42",
            "2024/05/01 20:30:05"};
}

// The mark is a snapshot().total taken before the call under test, so lines logged by earlier
// cases cannot satisfy a search.
std::string logSince(int64_t mark) {
    return logBuffer().since(mark).str;
}

}  // namespace

TEST(NotifyPayload, KeysInOrderEscapedNoNewline) {
    EXPECT_EQ(
        encodePayload(sample()),
        R"({"event":"liveOn","uid":42,"name":"主播\u003cb\u003e","title":"今晚 \u0026 明晚",)"
        R"("url":"https://live.zelvo.example/live/42","file":"","group":"g1",)"
        R"("text":"主播\u003cb\u003e 开播了\n今晚 \u0026 明晚\nhttps://live.zelvo.example/live/42",)"
        R"("time":"2024/05/01 20:30:05"})");
}

TEST(PostNotify, RequestHeadersAndBody) {
    Receiver rx;
    NotifyClient client;
    ASSERT_FALSE(postNotify(client, rx.url(), "tok en", sample()));
    // An empty token must leave out both token headers rather than send them blank, and the query
    // string must survive in the request line.
    ASSERT_FALSE(postNotify(client, rx.url("/other?x=1"), "", sample()));
    auto got = rx.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].requestLine, "POST /hook HTTP/1.1");
    EXPECT_EQ(got[0].header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(got[0].header("Authorization"), "Bearer tok en");
    EXPECT_EQ(got[0].header("X-Auth-Token"), "tok en");
    // With an Expect header the sender could wait for an interim answer before sending the body.
    EXPECT_EQ(got[0].header("Expect"), "<absent>");
    EXPECT_EQ(got[0].body, encodePayload(sample()));
    EXPECT_EQ(got[1].requestLine, "POST /other?x=1 HTTP/1.1");
    EXPECT_EQ(got[1].header("Authorization"), "<absent>");
    EXPECT_EQ(got[1].header("X-Auth-Token"), "<absent>");
}

TEST(PostNotify, AnswersAndFailures) {
    Receiver rx;
    NotifyClient client;
    // A 302 counts as a failure and is not followed. The reply is trimmed, but an empty one leaves
    // the space after the status. The last row shows the limit: 2 spaces and 3000 x come back as
    // 1022 x, which is 1024 bytes of reply less the 2 trimmed spaces.
    struct Case {
        int status;
        std::string reply, wantError;  // empty: success
    } cases[] = {
        {204, "", ""},
        {299, "fine", ""},
        {500, "  boom \n", "HTTP 500 boom"},
        {404, "", "HTTP 404 "},
        {302, "moved", "HTTP 302 moved"},
        {500, "  " + std::string(3000, 'x'), "HTTP 500 " + std::string(1022, 'x')},
    };
    for (const auto& c : cases) {
        rx.answer(c.status, c.reply);
        Status err = postNotify(client, rx.url(), "", sample());
        EXPECT_EQ(err ? err->message() : "", c.wantError) << c.status;
    }

    // Nobody listening on the port any more.
    std::string gone;
    {
        Receiver closed;
        gone = closed.url();
    }
    Status refused = postNotify(client, gone, "", sample());
    ASSERT_TRUE(refused);
    // rfind(prefix, 0) == 0 means "starts with"; the system's wording after the prefix is left
    // open.
    EXPECT_EQ(refused->message().rfind("Post \"" + gone + "\": ", 0), 0u) << refused->message();

    EXPECT_TRUE(postNotify(client, "http://", "", sample()));
    EXPECT_TRUE(postNotify(client, "ftp://127.0.0.1/", "", sample()));
    // A token with any control character is refused before anything is sent.
    for (std::string bad : {std::string("a\r\nX-Evil: 1"), std::string("a\tb"),
                            std::string("a\x01"), std::string("a\x7f"), std::string("a\0b", 3)}) {
        // The NUL token is built with an explicit length of 3, since a plain C string would end at
        // "a" and test nothing.
        Status inject = postNotify(client, rx.url(), bad, sample());
        ASSERT_TRUE(inject);
        EXPECT_EQ(inject->message(), "推送口令里有不能放进请求头的字符");
    }
    // Still just the six table cases: none of the refused tokens reached the receiver.
    EXPECT_EQ(rx.received().size(), std::size(cases));
}

TEST(PostNotify, HttpsReceiverWithTheGivenCA) {
    testsrv::Pki pki = testsrv::makePki("notify test CA");
    testsrv::TlsServer srv(pki, [](const testsrv::RawRequest&) {
        return testsrv::Reply{testsrv::httpAnswer(204, {}, "")};
    });
    TmpDir tmp;
    spit(tmp.str("ca.pem"), pki.caPem);
    NotifyClient trusting(kNotifyTimeoutMs, tmp.str("ca.pem"));
    EXPECT_FALSE(postNotify(trusting, srv.url("/hook"), "t", sample()));
    ASSERT_EQ(srv.requests().size(), 1u);
    EXPECT_EQ(srv.requests()[0].header("X-Auth-Token"), "t");
    EXPECT_EQ(srv.requests()[0].body, encodePayload(sample()));

    TmpDir other;
    spit(other.str("ca.pem"), testsrv::makePki("someone else").caPem);
    // Same server, but a CA that did not sign its certificate: the post must fail before a request
    // gets through, so the count stays at 1.
    NotifyClient stranger(kNotifyTimeoutMs, other.str("ca.pem"));
    EXPECT_TRUE(postNotify(stranger, srv.url("/hook"), "t", sample()));
    EXPECT_EQ(srv.requests().size(), 1u);
}

TEST(PostNotify, ReceiverThatNeverAnswersTimesOut) {
    Receiver rx;
    rx.hangUp();
    NotifyClient client(300);
    Status err = postNotify(client, rx.url(), "", sample());
    // Released before the assertions, because a failing ASSERT_TRUE returns from the test at once.
    rx.release();
    ASSERT_TRUE(err);
    EXPECT_NE(err->message().find("timed out after"), std::string::npos) << err->message();
    EXPECT_EQ(err->message().rfind("Post \"" + rx.url() + "\": ", 0), 0u);
}

TEST(CheckNotifyURL, Prefixes) {
    const std::string msg = "推送地址必须以 http:// 或 https:// 开头：";
    struct Case {
        std::string addr, want;
    } cases[] = {
        {"", ""},
        {"   ", ""},
        {"http://x", ""},
        {" https://x/hook ", ""},
        {"HTTPS://x", msg + "HTTPS://x"},
        {"  ftp://x  ", msg + "ftp://x"},
        {"x.example/hook", msg + "x.example/hook"},
        {"http:/x", msg + "http:/x"},
    };
    for (const auto& c : cases) EXPECT_EQ(checkNotifyURL(c.addr), c.want) << c.addr;
}

TEST(NotifyTestRoute, SavedAndTypedValues) {
    Receiver saved, typed;
    NotifyClient client;
    notifySetting cfg;
    cfg.url = saved.url();
    cfg.token = "saved-token";
    cfg.group = "saved-group";

    // The form holds address, token and group. The token goes with the address: a blank address
    // uses the saved token even if one was typed, and a typed address with no token sends none, so
    // the saved token does not reach another receiver. The group falls back to the saved one on
    // its own.
    struct Case {
        web::NotifyTestForm form;
        Receiver* to;
        std::string token, group;
    } cases[] = {
        {{"", "", ""}, &saved, "saved-token", "saved-group"},
        {{"", "ignored", " typed-group "}, &saved, "saved-token", "typed-group"},
        {{" " + typed.url() + " ", " t2 ", ""}, &typed, "t2", "saved-group"},
        {{typed.url(), "", "g3"}, &typed, "<absent>", "g3"},
    };
    size_t sentSaved = 0, sentTyped = 0;
    for (const auto& c : cases) {
        int64_t mark = logBuffer().snapshot().total;
        web::Response r = web::notifyTest(c.form, cfg, client);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.body, "true");
        // Cases share two receivers, so each keeps a running count; the third case, for example,
        // is the first request to typed.
        size_t n = c.to == &saved ? ++sentSaved : ++sentTyped;
        auto got = c.to->received();
        ASSERT_EQ(got.size(), n);
        const Received& req = got.back();
        EXPECT_EQ(req.header("X-Auth-Token"), c.token);
        auto j = nlohmann::ordered_json::parse(req.body);
        EXPECT_EQ(j["event"], "test");
        EXPECT_EQ(j["uid"], 0);
        EXPECT_EQ(j["name"], "Zelvo 直播录制");
        EXPECT_EQ(j["title"], "");
        EXPECT_EQ(j["group"], c.group);
        EXPECT_EQ(j["text"], "这是一条测试通知，收到就说明推送地址和口令都配置正确");
        EXPECT_NE(logSince(mark).find("测试通知推送成功：" + trimSpace(c.to->url())),
                  std::string::npos);
    }
}

TEST(NotifyTestRoute, Refusals) {
    NotifyClient client;
    Receiver rx;
    rx.answer(500, " 坏了 ");
    // Bad input gives 400, while a receiver that answers with an error gives 502 with its trimmed
    // reply.
    struct Case {
        web::NotifyTestForm form;
        notifySetting saved;
        int status;
        std::string body;
    } cases[] = {
        {{"", "", ""}, {}, 400, "还没有填写通知推送地址\n"},
        {{"  ", "tok", "g"}, {}, 400, "还没有填写通知推送地址\n"},
        {{"HTTPS://x", "", ""}, {}, 400, "推送地址必须以 http:// 或 https:// 开头：HTTPS://x\n"},
        {{rx.url(), "", ""}, {}, 502, "推送失败：HTTP 500 坏了\n"},
    };
    for (const auto& c : cases) {
        int64_t mark = logBuffer().snapshot().total;
        web::Response r = web::notifyTest(c.form, c.saved, client);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        if (c.status == 502) {
            EXPECT_NE(logSince(mark).find("[WARN] 推送测试通知失败：HTTP 500 坏了\n"),
                      std::string::npos);
        }
    }

    // An undecodable body is an empty form: the saved receiver is used, no 400.
    Receiver ok;
    notifySetting cfg;
    cfg.url = ok.url();
    web::Request req;
    req.method = "POST";
    req.body = "{not json";
    EXPECT_EQ(web::notifyTestHandler(req, cfg, client).status, 200);
    // The wrong type of group discards the whole form, valid URL included. Had that URL been used,
    // rx would have answered 500 and the status would be 502.
    req.body = R"({"URL": ")" + rx.url() + R"(", "group": 5})";
    EXPECT_EQ(web::notifyTestHandler(req, cfg, client).status, 200);  // wrong type: empty form
    EXPECT_EQ(ok.received().size(), 2u);
    req.body = R"({"URL": ")" + rx.url() + R"("})";
    EXPECT_EQ(web::notifyTestHandler(req, cfg, client).status, 502);  // keys match any case
}
