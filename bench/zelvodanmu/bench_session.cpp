// Whole receive path of danmaku sessions against the simulated service over loopback TLS:
// comments per second and CPU per 1,000 comments on one connection (decrypt, decode,
// dispatch, queue, GetDanmu), and the memory of one idle session measured over 100 at once.
// Starts sim/zelvosim.py itself. Prints figures; it does not judge them.
//
// usage: bench_zelvodanmu_session [comments=200000] [sessions=100] [parts=all|memory|tls]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httpc/client.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "session.h"
#include "session_fake.h"
#include "zelvodanmu/log.h"
#include "zelvodanmu/zelvodanmu.h"

extern char** environ;

namespace {

using clock_type = std::chrono::steady_clock;
// main registers this streamer with the simulator and newLive opens sessions for it, so both must
// use the same number.
constexpr int64_t kUID = 777;

// The simulated service's process group and state folder; both gone on every way out.
pid_t simGroup = 0;
std::string simDir;

// May be called repeatedly: simGroup is zeroed after the first run. The guard also matters because
// kill with 0 would signal this process's own group. SIGTERM goes to the whole group, the leader
// is reaped, and only then is the folder removed, when the simulator no longer writes to it.
void stopSim() {
    if (simGroup <= 0) return;
    kill(-simGroup, SIGTERM);
    waitpid(simGroup, nullptr, 0);
    kill(-simGroup, SIGKILL);  // anything it started that did not go with it
    simGroup = 0;
    std::error_code ec;
    if (!simDir.empty()) std::filesystem::remove_all(simDir, ec);
    simDir.clear();
}

// _Exit runs no destructors, so ~Sim would not happen; the simulator is stopped here by hand.
[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "bench_zelvodanmu_session: %s\n", why.c_str());
    stopSim();
    std::_Exit(1);
}

// User plus system time of all threads in this process; the simulator is a separate process and is
// not included. 2 s and 500000 us give 2.5.
double cpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return s(ru.ru_utime) + s(ru.ru_stime);
}

// The number follows the six characters of "VmRSS:"; atol skips the blanks before it and stops at
// the unit. Gives 0 when the line is not found.
long rssKiB() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

class Sim {
  public:
    // Starts the simulator as a child and waits for one line of JSON on its standard output, which
    // names the environment variables to set and the base URL for call(). When the constructor
    // returns, the service is up.
    Sim() {
        const auto root = std::filesystem::path(ZELVO_SOURCE_DIR);
        // mkdtemp writes the final name over the X's, so this must be a writable array.
        char tmpl[] = "/tmp/zelvodanmu-bench-XXXXXX";
        if (!mkdtemp(tmpl)) die("mkdtemp");
        dir_ = tmpl;
        simDir = dir_;
        const std::string script = (root / "sim" / "zelvosim.py").string();
        std::vector<std::string> args{"/usr/bin/python3", script, "--state-dir", dir_};
        // The pointers refer to the strings in args, which must not change until execve. Argument
        // list and log path are prepared before fork, leaving the child little but system calls.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int fds[2];
        if (pipe(fds) != 0) die("pipe");
        const std::string log = dir_ + "/sim.stderr";
        const pid_t parent = getpid();
        const pid_t pid = fork();
        if (pid < 0) die("fork");
        if (pid == 0) {
            // Its own group, and gone with this process even if this one is killed.
            setpgid(0, 0);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            // If the parent died before prctl took effect, no death signal would come; a changed
            // parent pid reveals that case.
            if (getppid() != parent) _exit(127);
            dup2(fds[1], 1);
            close(fds[0]);
            const int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // Without a log file the child keeps the inherited stderr.
            if (err >= 0) dup2(err, 2);
            execve(argv[0], argv.data(), environ);
            // Reached only when execve fails. _exit skips the exit handlers and stdio buffers
            // copied from the parent.
            _exit(127);
        }
        // Parent and child both set the group, so it exists whichever runs first and stopSim can
        // signal it from here on.
        setpgid(pid, pid);
        simGroup = pid;
        // With the parent's write end closed, a simulator that exits early shows up as end of file
        // in the loop below rather than as a full timeout.
        close(fds[1]);
        std::string line;
        char c;
        pollfd p{fds[0], POLLIN, 0};
        while (line.find('\n') == std::string::npos) {
            // Reads one byte at a time up to the newline. The 60 seconds apply to each byte, not
            // to the whole line.
            if (poll(&p, 1, 60000) <= 0 || read(fds[0], &c, 1) != 1) die("sim did not start");
            line += c;
        }
        close(fds[0]);
        auto info = nlohmann::json::parse(line);
        // setenv must not race with other threads reading the environment; main creates Sim after
        // pipelineOnly has joined its threads and before the first real session.
        for (auto& [k, v] : info["env"].items()) setenv(k.c_str(), v.get<std::string>().c_str(), 1);
        control_ = info["control"].get<std::string>();
    }
    ~Sim() { stopSim(); }

    // A null body sends neither content nor Content-Type. A transport error or a status other than
    // 200 ends the program, so callers need no error check.
    nlohmann::json call(const std::string& method, const std::string& path,
                        const nlohmann::json& body = nullptr) {
        httpc::Request rq;
        rq.method = method;
        rq.url = control_ + path;
        if (!body.is_null()) {
            rq.body = body.dump();
            rq.headers = {{"Content-Type", "application/json"}};
        }
        httpc::Response rs;
        if (auto err = http_.perform(rq, rs)) die(method + " " + path + ": " + *err);
        if (rs.status != 200) die(method + " " + path + ": " + rs.body);
        return nlohmann::json::parse(rs.body);
    }

    // Asks every 50 ms until at least n connections are both entered and open. There is no time
    // limit of its own.
    void waitEntered(size_t n) {
        for (;;) {
            size_t entered = 0;
            for (auto& c : call("GET", "/danmaku/connections"))
                if (c["entered"].get<bool>() && c["open"].get<bool>()) ++entered;
            if (entered >= n) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

  private:
    static httpc::Options options() {
        httpc::Options o;
        o.stallTimeout = std::chrono::seconds(600);  // a push of many comments answers at its end
        o.totalTimeout = std::chrono::seconds(600);
        return o;
    }
    httpc::Client http_{options()};
    std::string dir_;
    std::string control_;
};

std::shared_ptr<zelvodanmu::ZelvoLive> newLive() {
    auto live = zelvodanmu::NewZelvoLive({zelvodanmu::SetLiverUID(kUID)});
    if (!live) die(live.error().message());
    return *live;
}

// Entry is awaited before the comments are requested, so the session is there to receive them. A
// consumer thread drains the queue while the POST, which answers at the end of the push, is still
// in progress.
void throughput(Sim& sim, long comments, int perSignal) {
    auto live = newLive();
    auto stop = std::make_unique<std::stop_source>();
    auto errq = live->StartDanmu(stop->get_token(), false);
    sim.waitEntered(1);

    long got = 0;
    clock_type::time_point t0, t1;
    double c0 = 0, c1 = 0;
    std::thread consumer([&] {
        while (got < comments) {
            auto batch = live->GetDanmu();
            // An empty batch means the session is over; the shortfall in got is reported after the
            // join.
            if (batch.empty()) break;
            // Timing starts with the first batch, which leaves out the wait for the simulator to
            // begin.
            if (got == 0) {
                t0 = clock_type::now();
                c0 = cpuSeconds();
            }
            got += long(batch.size());
        }
        t1 = clock_type::now();
        c1 = cpuSeconds();
    });
    sim.call("POST", "/danmaku/comments", {{"count", comments}, {"perSignal", perSignal}});
    // got, the times and the CPU figures are plain variables written by the consumer; the join
    // makes them readable here.
    consumer.join();
    stop->request_stop();
    errq->receive();
    if (got < comments) die("session ended after " + std::to_string(got) + " comments");
    const double secs = std::chrono::duration<double>(t1 - t0).count();
    // For 200000 comments in 2 s using 1 s of CPU this prints 100000 comments/s and 5.000 ms per
    // 1000.
    std::printf(
        "one connection, %d comments per packet: %ld comments in %.3f s = %.0f comments/s; "
        "CPU %.3f ms per 1000 comments (this process, all threads)\n",
        perSignal, comments, secs, double(comments) / secs,
        (c1 - c0) * 1000.0 / (double(comments) / 1000.0));
}

void idleMemory(Sim& sim, int sessions) {
    // One session first, so what every process pays once (TLS, allocator) is not counted.
    {
        auto warm = newLive();
        auto stop = std::make_unique<std::stop_source>();
        auto errq = warm->StartDanmu(stop->get_token(), false);
        sim.waitEntered(1);
        stop->request_stop();
        errq->receive();
    }
    // Gives the warm-up session time to wind down before the baseline is read.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long before = rssKiB();
    std::vector<std::shared_ptr<zelvodanmu::ZelvoLive>> lives;
    std::vector<std::shared_ptr<zelvodanmu::ErrorQueue>> queues;
    // One stop source serves all sessions, so a single request ends them together.
    auto stop = std::make_unique<std::stop_source>();
    for (int i = 0; i < sessions; ++i) {
        lives.push_back(newLive());
        queues.push_back(lives.back()->StartDanmu(stop->get_token(), false));
    }
    sim.waitEntered(size_t(sessions));
    std::this_thread::sleep_for(std::chrono::seconds(3));  // a few heartbeats each
    const long after = rssKiB();
    // 20000 KiB before and 25000 KiB after with 100 sessions gives 50.0 KiB each.
    std::printf("%d idle sessions at once: RSS %ld KiB -> %ld KiB, %.1f KiB per session\n",
                sessions, before, after, double(after - before) / sessions);
    stop->request_stop();
    for (auto& q : queues) q->receive();
}

// The library's own part alone: packets fed from memory, no socket, no TLS, no WebSocket.
void pipelineOnly(long packets, int perPacket) {
    auto tr = std::make_shared<fake::Transport>();
    auto s = fake::newState(tr);
    s->q = std::make_shared<zelvodanmu::DanmuQueue>();
    fake::Service svc;
    std::vector<std::string> pkts;
    // All packets are built before the clock starts. i * perPacket + k numbers the comments
    // without repeats: packet 2, k = 5, 100 per packet gives 205.
    for (long i = 0; i < packets; ++i) {
        std::vector<std::string> cs;
        for (int k = 0; k < perPacket; ++k)
            cs.push_back(fake::comment("弹幕 " + std::to_string(i), i * perPacket + k));
        pkts.push_back(
            svc.push("ZtLiveScActionSignal", fake::action({{"CommonActionSignalComment", cs}})));
    }
    // Only the register packet is opened: the fake service's own decryption of every ack
    // is not the library's cost.
    std::atomic<bool> registered{false};
    tr->onWrite = [&](fake::Transport& t, const std::string& p) {
        if (registered.load()) return;
        if (svc.open(p).command == "Basic.Register") {
            // Set before the answer is delivered, so writes that follow from it are already
            // skipped.
            registered = true;
            t.deliver(svc.registerAnswer());
        }
    };
    auto errq = std::make_shared<zelvodanmu::ErrorQueue>();
    auto stop = std::make_unique<std::stop_source>();
    std::thread session([&] { zelvodanmu::detail::clientStart(s, stop->get_token(), errq); });
    // The clock starts once three packets have been written, which keeps the opening exchange out
    // of the figures.
    tr->waitWritten([](const auto& w) { return w.size() >= 3; });
    const auto t0 = clock_type::now();
    const double c0 = cpuSeconds();
    // Feeding runs on its own thread so that this one can drain the queue at the same time.
    std::thread feeder([&] {
        for (auto& p : pkts) tr->deliver(std::move(p));
    });
    long got = 0;
    while (got < packets * perPacket) got += long(s->q->get().size());
    const double secs = std::chrono::duration<double>(clock_type::now() - t0).count();
    const double cpu = cpuSeconds() - c0;
    feeder.join();
    // The session thread uses locals of this function by reference, so it is stopped and joined
    // before they go out of scope.
    stop->request_stop();
    session.join();
    std::printf(
        "library part alone (in-memory transport), %d comments per packet: %.0f comments/s; "
        "CPU %.3f ms per 1000 comments\n",
        perPacket, double(got) / secs, cpu * 1000.0 / (double(got) / 1000.0));
}

}  // namespace

int main(int argc, char** argv) {
    const long comments = argc > 1 ? std::atol(argv[1]) : 200000;
    const int sessions = argc > 2 ? std::atoi(argv[2]) : 100;
    const std::string parts = argc > 3 ? argv[3] : "all";
    // Discards the library's log lines, keeping them out of the printed figures.
    zelvodanmu::setLogSink([](std::string_view) {});
    // "tls" skips the in-memory runs and "memory" does nothing else, so the latter needs no
    // simulator. The first run is 2000 x 100 = 200000 comments, the second 50000 packets of one.
    if (parts != "tls") {
        pipelineOnly(2000, 100);
        pipelineOnly(50000, 1);
    }
    if (parts == "memory") return 0;
    // An optional lets reset() run ~Sim before _Exit, which would skip it.
    std::optional<Sim> sim(std::in_place);
    // Streamer, live room and push settings are in place before the first session connects.
    sim->call("POST", "/streamers", {{"uid", kUID}, {"name", "压测"}});
    sim->call("POST", "/streamers/" + std::to_string(kUID) + "/live", {{"title", "压测"}});
    sim->call("POST", "/danmaku/config", {{"idlePushMs", 0}, {"heartbeatIntervalMs", 1000}});
    throughput(*sim, comments, 100);
    // A tenth of the comments, 20000 by default, since here each one takes a packet of its own.
    throughput(*sim, comments / 10, 1);
    if (sessions > 0) idleMemory(*sim, sessions);
    // _Exit need not flush stdio, so figures still buffered for a pipe or file could be lost
    // without this.
    std::fflush(stdout);
    sim.reset();
    // No static destructors: session threads may still be winding down.
    std::_Exit(0);
}
