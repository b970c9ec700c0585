// The site requests against the simulated site (sim/), which this binary starts on
// loopback for itself: device id, visitor token, start-play, gift catalogue, and the
// exact error chain of each failure answer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "test_support.h"
#include "zelvodanmu/encoding.h"
#include "zelvodanmu/site_api.h"
#include "zelvodanmu/site_hosts.h"
#include "zelvodanmu/token.h"

// Starts a simulator process, points the library at it through environment variables, and then
// runs the real request code against it over HTTP. The Sim environment owns that process and
// offers a control API, through which tests create streamers, switch on failures and read back the
// log of requests received. A typical test notes the last log number, calls the library, then
// checks both the returned values and the requests logged since. Simulator state is shared by the
// whole run, so the fixture clears failure switches before each test, and the environment must be
// up before a fixture is built.
extern char** environ;

using namespace zelvodanmu;
using json = nlohmann::json;

namespace {

// One simulated site for the whole binary; tests use their own streamers.
class Sim : public ::testing::Environment {
  public:
    // Null until SetUp runs. The fixture reaches the environment through this pointer because
    // googletest does not hand environments to tests.
    static Sim* instance;
    json info;
    std::string stateDir;
    // Stays -1 until the spawn. TearDown tests for a positive value because kill with -1 would
    // signal every process this user may signal.
    pid_t pid = -1;
    httpc::Client http;  // plain HTTP to the control API

    void SetUp() override {
        instance = this;
        const char* data = std::getenv("ZELVO_TEST_DATA");
        ASSERT_NE(data, nullptr) << "ZELVO_TEST_DATA names the tests folder";
        // The simulator sits beside the tests folder: with ZELVO_TEST_DATA set to /x/tests the
        // script is /x/sim/zelvosim.py. A trailing slash would break this, since the parent path
        // of /x/tests/ is /x/tests.
        const std::string script =
            (std::filesystem::path(data).parent_path() / "sim" / "zelvosim.py").string();
        // mkdtemp overwrites the X characters in place, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/zelvodanmu-sim-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        stateDir = tmpl;

        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // In the child, stdout becomes the write end of the pipe, which carries the startup line.
        // Stderr goes to a file in the state directory so that Python tracebacks do not mix with
        // that line.
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        const std::string logFile = stateDir + "/sim.stderr";
        posix_spawn_file_actions_addopen(&fa, 2, logFile.c_str(), O_WRONLY | O_CREAT, 0644);
        std::vector<std::string> args = {"/usr/bin/python3", script, "--state-dir", stateDir};
        std::vector<char*> argv;
        // argv holds pointers into the strings of args, so args must stay alive and unchanged
        // until posix_spawn returns. The closing null marks the end of the list.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        // The parent must drop its copy of the write end. Otherwise read would never report end of
        // file if the simulator died, and the loop below would wait out the full deadline.
        close(fds[1]);
        ASSERT_EQ(rc, 0) << "cannot start the sim";

        std::string line;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // A pipe read may return part of a line, so data is collected until a newline arrives. A
        // poll timeout or interruption goes round again, and the check on the remaining time ends
        // the wait after 60 seconds.
        while (line.find('\n') == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fds[0], POLLIN, 0};
            ASSERT_GT(left.count(), 0) << "the sim did not start";
            if (poll(&p, 1, int(left.count())) <= 0) continue;
            char buf[4096];
            ssize_t n = read(fds[0], buf, sizeof buf);
            ASSERT_GT(n, 0) << "the sim exited; see " << logFile;
            line.append(buf, size_t(n));
        }
        // Nothing reads the pipe after the first line, so later output from the simulator to
        // stdout would hit a broken pipe. Startup details have to fit on that one line.
        close(fds[0]);
        info = json::parse(line.substr(0, line.find('\n')));
        // This must happen before the library is called, because the exported variables direct its
        // requests to the simulator. One of them, ZELVO_ID_HOST, is changed temporarily by the
        // transport failure test.
        for (auto& [k, v] : info["env"].items()) setenv(k.c_str(), v.get<std::string>().c_str(), 1);
    }

    void TearDown() override {
        if (pid > 0) {
            // Waiting after the signal reaps the child and ensures it has exited before its state
            // directory is removed.
            kill(pid, SIGTERM);
            int status;
            waitpid(pid, &status, 0);
        }
        std::error_code ec;
        // The error_code overload keeps a failed cleanup from throwing. The directory name is
        // empty if SetUp stopped before creating it.
        if (!stateDir.empty()) std::filesystem::remove_all(stateDir, ec);
    }

    // A null body sends neither a body nor a Content-Type. Checks here are EXPECT because the
    // fatal ASSERT forms need a function returning void, so after a failure the code still goes on
    // to parse whatever body it has. An empty answer becomes null JSON.
    json control(const std::string& method, const std::string& path, const json& body = nullptr) {
        httpc::Request req;
        req.method = method;
        req.url = info["control"].get<std::string>() + path;
        if (!body.is_null()) {
            req.body = body.dump();
            req.headers.emplace_back("Content-Type", "application/json");
        }
        httpc::Response resp;
        auto err = http.perform(req, resp);
        EXPECT_FALSE(err.has_value()) << *err;
        EXPECT_EQ(resp.status, 200) << method << " " << path << ": " << resp.body;
        return resp.body.empty() ? json() : json::parse(resp.body);
    }
    // Switches add up until /failures is deleted, which lets a test combine several on one route.
    // The value is true for plain on/off kinds and carries data for others, such as 7 for the
    // result kind.
    void fail(const std::string& route, const std::string& kind, json value = true) {
        control("POST", "/failures", {{"route", route}, {"kind", kind}, {"value", value}});
    }
    // Registers the streamer before starting the broadcast, since the second path contains the
    // uid: 2001 gives /streamers/2001/live. The returned live id is what the library should later
    // report.
    std::string goLive(int64_t uid, const std::string& title) {
        control("POST", "/streamers", {{"uid", uid}, {"name", "主播" + std::to_string(uid)}});
        return control("POST", "/streamers/" + std::to_string(uid) + "/live",
                       {{"title", title}})["liveId"];
    }
    // Requests logged after seq `since`.
    json requests(int64_t since) {
        return control("GET", "/requests?since=" + std::to_string(since));
    }
    // Used as a bookmark: take it before the call under test, then pass it to requests. It relies
    // on the log being in ascending order. An empty log gives 0, which selects everything logged
    // afterwards.
    int64_t lastSeq() {
        json all = requests(0);
        return all.empty() ? 0 : all.back()["seq"].get<int64_t>();
    }
};
// Constructing Sim starts nothing; googletest calls SetUp once before the first test and TearDown
// after the last. The registration below runs during static initialisation, ahead of
// RUN_ALL_TESTS, and googletest takes ownership of the object.
Sim* Sim::instance = nullptr;
::testing::Environment* const simEnv = ::testing::AddGlobalTestEnvironment(new Sim);

// Logged headers are name and value pairs, and names compare without regard to case. The first
// match wins. An absent header and one with an empty value both give an empty string, so absence
// has to be tested with hasHeader.
std::string header(const json& req, const std::string& name) {
    for (const auto& h : req["headers"])
        if (strcasecmp(h[0].get<std::string>().c_str(), name.c_str()) == 0) return h[1];
    return {};
}

bool hasHeader(const json& req, const std::string& name) {
    for (const auto& h : req["headers"])
        if (strcasecmp(h[0].get<std::string>().c_str(), name.c_str()) == 0) return true;
    return false;
}

// cur_req_id = decimal + 7 uppercase hex + "_self_" + md5(referer); group id adds "_0".
void expectRequestIDs(const json& req) {
    // The hash is recomputed from the Referer that was really sent, so the cookie and the header
    // are proved to agree with each other.
    const std::string referer = header(req, "Referer");
    ASSERT_TRUE(req["cookies"].contains("cur_req_id")) << req.dump();
    const std::string id = req["cookies"]["cur_req_id"];
    const std::string suffix = "_self_" + md5Hex(referer);
    // The suffix is 6 characters plus 32 hex digits, 38 in all, so the id needs at least 46: one
    // decimal digit, 7 hex digits and the suffix. Stopping here on a short id keeps the unsigned
    // subtractions below from wrapping round.
    ASSERT_GT(id.size(), suffix.size() + 7);
    EXPECT_EQ(id.substr(id.size() - suffix.size()), suffix);
    const std::string head = id.substr(0, id.size() - suffix.size());
    // The search starts 7 characters from the end of head, so it covers just the hex part.
    // Lowercase letters fail; the next check covers the decimal part in front.
    EXPECT_EQ(head.find_first_not_of("0123456789ABCDEF", head.size() - 7), std::string::npos);
    EXPECT_EQ(head.substr(0, head.size() - 7).find_first_not_of("0123456789"), std::string::npos);
    EXPECT_EQ(req["cookies"]["cur_group_id"], id + "_0");
}

class SiteRequests : public ::testing::Test {
  protected:
    // Binding at construction works because googletest builds a new fixture for each test, after
    // the environment's SetUp has set the pointer.
    Sim& sim = *Sim::instance;
    void SetUp() override {
        ASSERT_NE(Sim::instance, nullptr);
        // The simulator outlives individual tests, and some end with a switch still on. The device
        // id test, for instance, leaves root/nodid active, which would make every later token
        // request fail.
        sim.control("DELETE", "/failures");
    }
    // A token as the library's session object makes it for streamer uid.
    void prepare(token& t, int64_t uid) {
        // These two fields are the whole input of getToken; the identity, live and gift fields are
        // filled in by the calls. The page address also has to appear as the Referer of the login
        // and start-play requests.
        t.liverUID = uid;
        t.livePage = "https://" + siteHost(SiteHost::live) + "/live/" + std::to_string(uid);
    }
};

}  // namespace

TEST_F(SiteRequests, DeviceIdComesFromTheDidCookie) {
    const int64_t since = sim.lastSeq();
    auto did = GetDeviceID();
    ASSERT_TRUE(did.ok()) << did.error().message();
    EXPECT_TRUE(did->starts_with("web_")) << *did;

    json reqs = sim.requests(since);
    ASSERT_EQ(reqs.size(), 1u);
    const json& r = reqs[0];
    EXPECT_EQ(r["host"], "live");
    EXPECT_EQ(r["method"], "GET");
    EXPECT_EQ(r["path"], "/");
    EXPECT_EQ(header(r, "Referer"), liveRootURL());
    EXPECT_EQ(header(r, "User-Agent"), kUserAgent);
    EXPECT_EQ(header(r, "Accept-Encoding"), "gzip");
    // The device id is what this request is meant to obtain, so there is none to send yet. The
    // visitor login, which follows it, does carry the cookie.
    EXPECT_FALSE(r["cookies"].contains("_did"));
    expectRequestIDs(r);

    sim.fail("root", "nodid");
    auto none = GetDeviceID();
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message(), "getDeviceID() error: 无法获取 didCookie");
}

TEST_F(SiteRequests, VisitorTokenThenStartPlayAndGifts) {
    const std::string liveId = sim.goLive(2001, "晚间测试直播");
    const int64_t since = sim.lastSeq();
    token t;
    prepare(t, 2001);
    t.seqID = 9;  // the start-play answer starts a new session
    t.ticketIndex = 1;
    auto info = t.getToken();
    ASSERT_TRUE(info.ok()) << info.error().message();

    // Visitor identity.
    EXPECT_GT(t.UserID, 0);
    EXPECT_TRUE(t.DeviceID.starts_with("web_"));
    // The size is taken after decoding: 16 key bytes occupy 24 characters in padded base64.
    EXPECT_EQ(decodeBase64Std(t.SecurityKey).value().size(), 16u);
    EXPECT_FALSE(t.ServiceToken.empty());
    // Live, tickets, session state.
    EXPECT_EQ(t.liveID, liveId);
    ASSERT_EQ(t.tickets.size(), 2u);
    EXPECT_TRUE(t.tickets[0].starts_with("sim-ticket-"));
    EXPECT_FALSE(t.enterRoomAttach.empty());
    // The values 9 and 1 set before the call differ from those expected here, so this shows a real
    // reset and not just untouched defaults.
    EXPECT_EQ(t.seqID.load(), 1);
    EXPECT_EQ(t.ticketIndex.load(), 0u);
    EXPECT_EQ(info->LiveID, liveId);
    EXPECT_EQ(info->Title, "晚间测试直播");
    EXPECT_GT(info->LiveStartTime, 0);
    EXPECT_FALSE(info->Panoramic);
    EXPECT_EQ(info->StreamName, "sim_" + liveId);
    // The site's order is kept, whatever it is.
    std::vector<std::pair<std::string, int64_t>> streams;
    for (const auto& s : info->StreamList) streams.emplace_back(s.QualityType, s.Bitrate);
    EXPECT_EQ(streams,
              (std::vector<std::pair<std::string, int64_t>>{
                  {"STANDARD", 1000}, {"HIGH", 2000}, {"SUPER", 4000}, {"BLUE_RAY", 8000}}));
    EXPECT_EQ(info->StreamList[1].QualityName, "高清");
    EXPECT_TRUE(info->StreamList[0].URL.ends_with("/flv/" + liveId + "/standard.flv"));
    // Gift catalogue.
    ASSERT_EQ(t.gifts.size(), 2u);
    EXPECT_EQ(t.gifts.at(1).GiftName, "荧光棒");
    EXPECT_EQ(t.gifts.at(1).AllowBatchSendSizeList, (std::vector<int64_t>{1, 10, 66}));
    EXPECT_EQ(t.gifts.at(2).CornerMarkerText, "新");

    // Four requests in order, each as the site expects it.
    json reqs = sim.requests(since);
    // The order follows from the data: login needs the device id, start-play needs the user id and
    // service token, and the gift list needs the live id from start-play. A fatal check on the
    // count also protects the indexing below.
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[0]["path"], "/");
    const json& login = reqs[1];
    EXPECT_EQ(login["host"], "id");
    EXPECT_EQ(login["path"], "/rest/app/visitor/login");
    EXPECT_EQ(login["body"], "sid=zelvo.api.visitor");
    EXPECT_EQ(login["cookies"]["_did"], t.DeviceID);
    EXPECT_EQ(header(login, "Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(header(login, "Referer"), t.livePage);
    expectRequestIDs(login);
    // Built from the token after the call, so it proves that the stored credentials are the ones
    // sent. Start-play and the gift list share it, and since it is compared as plain text,
    // parameter order matters.
    const std::string query =
        "subBiz=mainApp&kpn=ZELVO_APP&kpf=PC_WEB&userId=" + std::to_string(t.UserID) +
        "&did=" + t.DeviceID + "&zelvo.api.visitor_st=" + t.ServiceToken;
    const json& play = reqs[2];
    EXPECT_EQ(play["host"], "api");
    EXPECT_EQ(play["path"], "/rest/zt/live/web/startPlay");
    EXPECT_EQ(play["query"], query);
    EXPECT_EQ(play["body"], "authorId=2001&pullStreamType=FLV");
    EXPECT_EQ(header(play, "Referer"), t.livePage);
    // The identity travels in the query on these calls, so no cookie may be sent.
    EXPECT_FALSE(hasHeader(play, "Cookie"));
    const json& gifts = reqs[3];
    EXPECT_EQ(gifts["path"], "/rest/zt/live/web/gift/list");
    EXPECT_EQ(gifts["query"], query);
    EXPECT_EQ(gifts["body"], "visitorId=" + std::to_string(t.UserID) + "&liveId=" + liveId);
    EXPECT_FALSE(hasHeader(gifts, "Cookie"));
}

TEST_F(SiteRequests, OddButValidAnswers) {
    sim.goLive(2002, "odd");
    // These answers differ from the usual form yet must not turn into errors. Each check looks at
    // the field the switch affects, or at ordinary results where the answer should still be
    // understood.
    const struct {
        const char* route;
        const char* kind;
        std::function<void(const token&, const StreamInfo&)> check;
    } cases[] = {
        {"startPlay", "noRepresentation",
         [](const token&, const StreamInfo& i) { EXPECT_TRUE(i.StreamList.empty()); }},
        {"startPlay", "ticketsNotArray",
         [](const token& t, const StreamInfo&) { EXPECT_TRUE(t.tickets.empty()); }},
        {"startPlay", "panoramicText",
         [](const token&, const StreamInfo& i) { EXPECT_FALSE(i.Panoramic); }},
        {"*", "gzip",
         [](const token& t, const StreamInfo& i) {
             EXPECT_EQ(i.StreamList.size(), 4u);
             EXPECT_EQ(t.gifts.size(), 2u);
         }},
        {"*", "fakegzip",
         [](const token& t, const StreamInfo& i) {
             EXPECT_EQ(i.StreamList.size(), 4u);
             EXPECT_GT(t.UserID, 0);
         }},
        {"giftList", "nonObjectGift",
         [](const token& t, const StreamInfo&) { EXPECT_EQ(t.gifts.count(0), 1u); }},
        {"giftList", "notArray",
         [](const token& t, const StreamInfo&) { EXPECT_TRUE(t.gifts.empty()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.route) + " " + c.kind);
        // Clearing the switches and using a new token keeps cases independent; leftover tickets or
        // gifts from an earlier case could otherwise hide or fake a result.
        sim.control("DELETE", "/failures");
        sim.fail(c.route, c.kind);
        token t;
        prepare(t, 2002);
        auto info = t.getToken();
        ASSERT_TRUE(info.ok()) << info.error().message();
        c.check(t, *info);
    }
}

TEST_F(SiteRequests, UnknownGiftKeyIsLogged) {
    sim.goLive(2003, "gifts");
    sim.fail("giftList", "unknownKey");
    // The capture has to exist before getToken runs. Comparing the full list of lines means that
    // any additional log message fails the test too.
    LogCapture log;
    token t;
    prepare(t, 2003);
    ASSERT_TRUE(t.getToken().ok());
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "礼物列表里出现未处理的key和value：promotion {\"tag\":\"hot\"}"});
    // The unknown key must not stop the known fields of the same catalogue from being read.
    EXPECT_EQ(t.gifts.at(1).GiftName, "荧光棒");
}

TEST_F(SiteRequests, FailureAnswersGiveTheirErrorChain) {
    const std::string live = sim.goLive(2004, "fail");
    // Registered but never set live, so start-play is refused with result 671 while the visitor
    // login still succeeds.
    sim.control("POST", "/streamers", {{"uid", 2005}, {"name", "offline"}});
    // Answers whose text is fixed, so the whole message can be compared.
    const struct {
        const char* name;
        // Some messages quote the response body, so two switches are combined to cut it down to
        // fixed text: noFields with result 7 leaves {"result":7}, and noFields with missing leaves
        // {}.
        std::vector<std::pair<std::string, json>> switches;  // route/kind, value
        int64_t uid;
        std::string error;
        // Set where the message ends in text not worth fixing here: the JSON library's own
        // wording, or the remainder of a long gift list.
        bool prefixOnly = false;
    } cases[] = {
        {"no did cookie",
         {{"root/nodid", true}},
         2004,
         "getToken() error: getZelvoToken() error: getDeviceID() error: 无法获取 didCookie"},
        {"visitor refused",
         {{"visitorLogin/noFields", true}, {"visitorLogin/result", 7}},
         2004,
         "getToken() error: getZelvoToken() error: 获取Zelvo token失败，响应为 {\"result\":7}"},
        {"visitor without result",
         {{"visitorLogin/noFields", true}, {"visitorLogin/missing", true}},
         2004,
         "getToken() error: getZelvoToken() error: 获取Zelvo token失败，响应为 {}"},
        {"visitor not JSON",
         {{"visitorLogin/badjson", true}},
         2004,
         "getToken() error: getZelvoToken() error: [json.exception.parse_error.101]",
         true},
        {"live not started",
         {},
         2005,
         "getToken() error: getLiveToken() error: "
         "获取直播详细信息失败，响应为 {\"result\":671,\"error_msg\":\"live not started\"}"},
        {"empty videoPlayRes",
         {{"startPlay/emptyPlayRes", true}},
         2004,
         "getToken() error: getLiveToken() error: [json.exception.parse_error.101]",
         true},
        {"broken videoPlayRes",
         {{"startPlay/badPlayRes", true}},
         2004,
         "getToken() error: getLiveToken() error: [json.exception.parse_error.101]",
         true},
        {"gift list refused",
         {{"giftList/missing", true}},
         2004,
         "getToken() error: getLiveToken() error: getGiftList() error: "
         "获取直播间的礼物列表失败，响应为 {\"data\":{\"giftList\":[",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim.control("DELETE", "/failures");
        for (const auto& [rk, value] : c.switches) {
            // The name splits at the first slash: root/nodid has it at index 4, giving route root
            // and kind nodid.
            auto slash = rk.find('/');
            sim.fail(rk.substr(0, slash), rk.substr(slash + 1), value);
        }
        token t;
        prepare(t, c.uid);
        auto info = t.getToken();
        ASSERT_FALSE(info.ok());
        if (c.prefixOnly)
            EXPECT_TRUE(info.error().message().starts_with(c.error)) << info.error().message();
        else
            EXPECT_EQ(info.error().message(), c.error);
    }

    // A refusal before the session reset leaves the session state alone; one after it
    // (a broken videoPlayRes) leaves it reset.
    sim.control("DELETE", "/failures");
    token t;
    // The login works for 2005 and only start-play is refused, so seqID keeps its 9 and the live
    // id stays empty, while the visitor credentials are now stored in t.
    prepare(t, 2005);
    t.seqID = 9;
    ASSERT_FALSE(t.getToken().ok());
    EXPECT_EQ(t.seqID.load(), 9);
    EXPECT_EQ(t.liveID, "");
    sim.fail("startPlay", "badPlayRes");
    // The same token is pointed at the live streamer and getLiveToken is called directly, reusing
    // the visitor identity gained above. The reset comes before videoPlayRes is parsed, so seqID
    // becomes 1 and the new live id is kept although the call fails.
    prepare(t, 2004);
    ASSERT_FALSE(t.getLiveToken().ok());
    EXPECT_EQ(t.seqID.load(), 1);
    EXPECT_EQ(t.liveID, live);
}

TEST_F(SiteRequests, TransportFailureIsWrappedAtEveryStep) {
    const std::string saved = std::getenv("ZELVO_ID_HOST");
    // Only the id host changes, so the device id request still succeeds and the failure arises in
    // the login. That is why getDeviceID is absent from the expected chain.
    setenv("ZELVO_ID_HOST", "127.0.0.1:1", 1);  // nothing listens there
    token t;
    prepare(t, 2004);
    auto r = t.getToken();
    // The environment is shared by the whole process, so it is restored before the first fatal
    // check; otherwise a failure here would break the tests that follow.
    setenv("ZELVO_ID_HOST", saved.c_str(), 1);
    ASSERT_FALSE(r.ok());
    const std::string prefix =
        "getToken() error: getZelvoToken() error: request() error: doRequest() error: ";
    EXPECT_TRUE(r.error().message().starts_with(prefix)) << r.error().message();
    // Text must follow the prefix, so the underlying transport cause is not lost in the wrapping.
    EXPECT_GT(r.error().message().size(), prefix.size());
    // The chain is kept as values too.
    const Error* e = &r.error();
    std::vector<std::string> names;
    // Walks from the outermost error inwards, keeping the part before "()": "getToken() error:
    // ..." gives getToken. The loop stops at the error with no inner one, so the root cause itself
    // is not listed.
    for (; e->inner(); e = e->inner())
        names.push_back(e->message().substr(0, e->message().find("()")));
    EXPECT_EQ(names,
              (std::vector<std::string>{"getToken", "getZelvoToken", "request", "doRequest"}));
}

TEST_F(SiteRequests, SignedLiveAPICallCarriesTheSignature) {
    const std::string liveId = sim.goLive(2006, "sign");
    token t;
    prepare(t, 2006);
    ASSERT_TRUE(t.getToken().ok());
    // Taken after getToken so that its four requests are left out and the signed call is the only
    // one counted.
    const int64_t since = sim.lastSeq();
    // The placeholders are left for fetchMoravellAPI to fill, in the order user id, device id,
    // then the name and value of the service token.
    const std::string tmpl = "https://" + siteHost(SiteHost::api) +
                             "/rest/zt/live/web/gift/list?subBiz=mainApp&kpn=ZELVO_APP&kpf=PC_WEB"
                             "&userId=%d&did=%s&%s=%s";
    auto body = t.fetchMoravellAPI(tmpl, nullptr, true);
    ASSERT_TRUE(body.ok()) << body.error().message();
    // Parsing the body as a gift list shows that the signed request got a real answer, not merely
    // a successful transfer.
    EXPECT_TRUE(readGiftList(*body).ok());
    json reqs = sim.requests(since);
    ASSERT_EQ(reqs.size(), 1u);
    const std::string sent = reqs[0]["body"];
    // The signature must be the last form field, which lets everything after this text be taken as
    // its value.
    const std::string head =
        "visitorId=" + std::to_string(t.UserID) + "&liveId=" + liveId + "&__clientSign=";
    ASSERT_TRUE(sent.starts_with(head)) << sent;
    const std::string sig = sent.substr(head.size());
    // The allowed characters are the URL-safe base64 set with no padding sign. At that encoding 54
    // characters hold 40 bytes: 13 groups of three give 52 characters and the remaining byte gives
    // 2.
    EXPECT_EQ(sig.size(), 54u);
    EXPECT_EQ(
        sig.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
}
