/*
 * Runs an HTTP/1.1 server on one Asio loop and hands each parsed request to an asynchronous
 * handler. A Conn goes through next, beginRequest, onHeader, readBody, dispatch, send and written,
 * then back to next or to its end. Impl holds the listener, the connection table and the queues
 * that decide who is closed when the caps are reached. Replies may come from other threads and
 * reach the loop through postToLoop. frameRequests applies the same parsing rules to a string of
 * bytes, without a socket.
 */
#include "web/server.h"

#include <sys/sendfile.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

namespace zl::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kSendPiece = 256 << 10;
// After a refused oversized body the rest is read and dropped, so the reply is not lost to
// a reset; bounded in bytes and time.
constexpr size_t kDrainLimit = 8 << 20;
constexpr std::chrono::seconds kDrainTime{5};

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decodes a path; false for a malformed escape.
bool decodePath(std::string_view in, std::string& out) {
    out.clear();
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        // A '+' stays a plus here; it stands for a blank in queries alone.
        if (in[i] != '%') {
            out += in[i];
            continue;
        }
        // Two digits must follow: for "a%4", i is 1 and i + 2 equals the size 3, so the path is
        // refused.
        if (i + 2 >= in.size()) return false;
        int h = hexValue(in[i + 1]), l = hexValue(in[i + 2]);
        if (h < 0 || l < 0) return false;
        out += static_cast<char>(h * 16 + l);
        i += 2;
    }
    return true;
}

// On the dual-stack socket an IPv4 client appears as ::ffff:1.2.3.4. Unwrapped, it has the same
// text and the same per-address count as on a plain IPv4 socket.
asio::ip::address plainAddress(const tcp::endpoint& ep) {
    auto a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a;
}

std::string endpointText(const tcp::endpoint& ep) {
    auto a = plainAddress(ep);
    if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
    return a.to_string() + ":" + std::to_string(ep.port());
}

std::string_view trimOWS(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// A request's transfer codings must end in chunked, applied once; otherwise its length is
// unknown and what follows could be read as a second request.
template <class Fields>
bool transferCodingsOk(const Fields& fields) {
    // Both flags run on across repeated Transfer-Encoding lines, which count as one list. "gzip,
    // chunked" passes, "chunked, gzip" and "chunked, chunked" fail, and a message without the
    // header passes.
    bool any = false, chunkedLast = false;
    for (const auto& f : fields) {
        if (f.name() != http::field::transfer_encoding) continue;
        std::string_view v(f.value().data(), f.value().size());
        for (;;) {
            size_t comma = v.find(',');
            std::string_view coding = trimOWS(v.substr(0, comma));
            if (!coding.empty()) {
                if (chunkedLast) return false;  // something after chunked
                any = true;
                chunkedLast =
                    beast::iequals(beast::string_view(coding.data(), coding.size()), "chunked");
            }
            if (comma == std::string_view::npos) break;
            v.remove_prefix(comma + 1);
        }
        // A header that is present but names no coding, such as a lone comma, is refused.
        if (!any) return false;
    }
    return !any || chunkedLast;
}

using RequestParser = http::request_parser<http::string_body>;

void setUpParser(RequestParser& p, const ServerLimits& limits) {
    p.header_limit(static_cast<uint32_t>(limits.headerLimit));
    p.body_limit(limits.bodyLimit);
}

// The handlers' view of a parsed message; false when its path has a malformed escape.
bool toRequest(http::request<http::string_body>& m, Request& req) {
    req.method = std::string(m.method_string());
    std::string_view target(m.target().data(), m.target().size());
    // Split before decoding, so a %3F in the path does not start a query. The query stays encoded
    // because a decoded %26 would look like a separator between parameters.
    size_t q = target.find('?');
    std::string_view rawPath = target.substr(0, q);
    if (q != std::string_view::npos) req.rawQuery = std::string(target.substr(q + 1));
    if (!decodePath(rawPath, req.path)) return false;
    for (const auto& f : m)
        req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    // The body is moved out of the parser's message; its method and headers can still be read
    // afterwards.
    req.body = std::move(m.body());
    return true;
}

// The status of the reply to a framing failure; 0 when the connection just ends.
int framingFailure(beast::error_code ec) {
    // Errors from outside Beast's HTTP category come from the socket, and the two named ones mean
    // that the peer stopped sending: neither has anyone to answer.
    if (ec.category() != http::make_error_code(http::error::bad_target).category() ||
        ec == http::error::end_of_stream || ec == http::error::partial_message)
        return 0;
    return ec == http::error::header_limit ? 431 : 400;
}

}  // namespace

// Cuts bytes into the requests a connection would serve. It stops at a refusal, at an unfinished
// request and after one that ends the connection; requests framed before that stay in the result.
Framed frameRequests(std::string_view bytes, const ServerLimits& limits) {
    Framed out;
    while (!bytes.empty()) {
        RequestParser p;
        setUpParser(p, limits);
        // Without eager the parser would stop after the header even when body bytes are at hand.
        p.eager(true);
        beast::error_code ec;
        bool headerChecked = false;
        while (!bytes.empty() && !p.is_done()) {
            size_t used = p.put(asio::buffer(bytes.data(), bytes.size()), ec);
            bytes.remove_prefix(used);
            if (ec == http::error::need_more) {
                if (used == 0) return out;  // a request cut short: the connection waits
                ec = {};
                continue;
            }
            if (ec == http::error::body_limit) {
                Request req;
                if (toRequest(p.get(), req)) {
                    // An oversized request is still handed on, flagged, as Conn::dispatch does, so
                    // that the handler chooses the reply.
                    req.bodyTooLarge = true;
                    out.requests.push_back(std::move(req));
                }
                return out;  // its reply closes the connection
            }
            if (ec) {
                out.refusal = framingFailure(ec);
                return out;
            }
            if (!headerChecked && p.is_header_done()) {
                headerChecked = true;
                if (!transferCodingsOk(p.get())) {
                    out.refusal = 400;
                    return out;
                }
            }
        }
        // The bytes ran out inside a request: it is neither reported nor refused.
        if (!p.is_done()) return out;
        if (!headerChecked && !transferCodingsOk(p.get())) {
            out.refusal = 400;
            return out;
        }
        Request req;
        if (!toRequest(p.get(), req)) {
            out.refusal = 400;
            return out;
        }
        bool keepAlive = p.get().keep_alive();
        out.requests.push_back(std::move(req));
        // Bytes after a request that ends the connection are not parsed.
        if (!keepAlive) return out;
    }
    return out;
}

ServerLimits withConnectionCaps(ServerLimits l, uint64_t openFileLimit) {
    // A quarter of the files for strangers and users together; the recorder keeps the rest.
    l.maxConnections = static_cast<size_t>(std::clamp<uint64_t>(openFileLimit / 4, 8, 4096));
    // 1024 open files give 256 connections and 128 per address; 16 files give 4, raised to 8, and
    // 4 per address.
    l.maxPerAddress = std::max<size_t>(4, l.maxConnections / 2);
    return l;
}

struct Conn;

// Connections are owned by the callbacks that wait for them; each keeps this state alive,
// so a reply from a worker never meets a freed loop.
struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
    ServerLimits limits;
    AsyncHandler handler;
    // The hint 1 says that one thread runs the loop; other threads may still post to it.
    asio::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    asio::steady_timer acceptRetry{ioc};
    asio::steady_timer graceTimer{ioc};
    std::set<Conn*> conns;  // loop thread only
    // Connections that never showed the right token, oldest first: those already answered
    // once go before those still waiting for their first answer (a user's fresh connection
    // outlives a flood of answered ones). In all and per address.
    struct Strangers {
        std::list<Conn*> answered, waiting;
        std::list<Conn*>& of(const Conn& c);
    };
    Strangers strangers;
    struct Address {
        // Counts trusted connections and strangers alike; the map entry is removed when it falls
        // back to 0.
        size_t open = 0;
        Strangers strangers;
    };
    std::unordered_map<std::string, Address> addresses;
    // A copy of conns.size() that connections() can read without being on the loop thread.
    std::atomic<size_t> connCount{0};
    bool stopping = false;
    // Called with true when the connections ended in time, with false when the grace period ran
    // out.
    std::function<void(bool)> onShutdown;
    // Work for the loop from other threads; refused once the loop has ended for good.
    std::mutex postMu;
    bool loopEnded = false;

    template <class Fn>
    void postToLoop(Fn&& fn) {
        // The test and the post are one step under the lock that endLoop and the destructor take
        // to set loopEnded, so nothing is posted after that.
        std::lock_guard lk(postMu);
        if (!loopEnded) asio::post(ioc, std::forward<Fn>(fn));
    }
    void accept();
    bool admit(Conn& c);
    void connClosed(Conn* c);
    void trust(Conn& c);
    void answered(Conn& c);
    void forget(Conn& c);
    void beginShutdown(std::function<void(bool)> done);
    void finishIfDrained();
    void endLoop();
};

// One client connection from accept to close. Its single timer serves the deadlines and the
// delayed reply in turn, so at most one of them is pending. Pending callbacks hold a shared
// pointer to it, while the tables in Impl hold plain ones that close() takes out.
struct Conn : std::enable_shared_from_this<Conn> {
    // beginShutdown closes connections in the waiting state at once and lets the others finish
    // their reply.
    enum class State { waiting, reading, busy, writing, closing };

    // Declared before srv and timer, which are initialised from it.
    std::shared_ptr<HttpServer::Impl> keep;
    HttpServer::Impl& srv;
    tcp::socket sock;
    asio::steady_timer timer;
    // May hold the start of the next request already, so it outlives each parser.
    beast::flat_buffer buf;
    std::optional<RequestParser> parser;
    State state = State::waiting;
    bool first = true;
    bool keepAlive = true;
    bool drainAfter = false;
    bool closed = false;
    std::string remote;
    std::string addr;  // the address without the port, for the per-address cap
    Clock::time_point accepted = Clock::now();
    Clock::time_point reqStart;
    bool head = false;
    bool trusted = false;   // some request showed the right token
    bool answered = false;  // a reply was sent to it
    size_t unauthorisedReplies = 0;
    // Places in the two stranger queues, valid until trust() or the close takes the connection out
    // of them.
    std::list<Conn*>::iterator strangerAt, addrStrangerAt;

    // The reply being written.
    std::optional<http::response<http::string_body>> strRes;
    // Headers alone, for a HEAD reply or ahead of a file. Like strRes it is a member because
    // async_write needs the message until its callback.
    std::optional<http::response<http::empty_body>> hdrRes;
    std::optional<FileBody> file;
    uint64_t fileLeft = 0;
    off_t fileOff = 0;
    std::array<char, 16 << 10> drainBuf{};
    size_t drained = 0;

    Conn(std::shared_ptr<HttpServer::Impl> s, tcp::socket so)
        : keep(std::move(s)), srv(*keep), sock(std::move(so)), timer(srv.ioc) {
        boost::system::error_code ec;
        // The peer may already be gone; both texts are then empty.
        auto ep = sock.remote_endpoint(ec);
        remote = ec ? std::string() : endpointText(ep);
        addr = ec ? std::string() : plainAddress(ep).to_string();
        sock.set_option(tcp::no_delay(true), ec);
    }

    void deadline(Clock::time_point at) {
        // Setting a new time cancels the earlier wait, whose callback then gets an error and does
        // nothing.
        timer.expires_at(at);
        timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (!ec) self->close();
        });
    }
    void noDeadline() { timer.cancel(); }

    void close() {
        if (closed) return;
        // Set first, so a second call does nothing and late callbacks can tell. Closing the socket
        // ends its pending operations with an error, and their callbacks then let go of the
        // connection.
        closed = true;
        state = State::closing;
        boost::system::error_code ec;
        timer.cancel();
        sock.shutdown(tcp::socket::shutdown_both, ec);
        sock.close(ec);
        srv.connClosed(this);
    }

    // Waits for the next request: the first byte under the idle (or header) deadline.
    void next() {
        if (closed) return;
        state = State::waiting;
        // Tested before the buffer, so a shutdown also leaves pipelined requests unanswered.
        if (srv.stopping) return close();
        // Bytes read along with the last request may be the whole next one; waiting for the socket
        // could then last until the idle deadline.
        if (buf.size() > 0) return beginRequest();
        deadline(first ? accepted + srv.limits.readHeader : Clock::now() + srv.limits.idle);
        sock.async_wait(tcp::socket::wait_read,
                        [self = shared_from_this()](boost::system::error_code ec) {
                            if (ec || self->closed) return self->close();
                            self->beginRequest();
                        });
    }

    void beginRequest() {
        if (closed) return;
        state = State::reading;
        // The first request's time counts from the accept, so trickling bytes gain nothing.
        reqStart = first ? accepted : Clock::now();
        first = false;
        deadline(reqStart + srv.limits.readHeader);
        // A Beast parser reads one message, so each request gets a new one.
        parser.emplace();
        setUpParser(*parser, srv.limits);
        http::async_read_header(
            sock, buf, *parser,
            [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
    }

    static bool expectsContinue(const RequestParser& p) {
        auto it = p.get().find(http::field::expect);
        return it != p.get().end() && beast::iequals(it->value(), "100-continue");
    }

    void onHeader(beast::error_code ec) {
        if (closed) return;
        // An announced length over the limit already fails here. The request still goes to the
        // handler, flagged as too large.
        if (ec == http::error::body_limit) return dispatch(true);
        if (ec) return badRequest(ec);
        if (!transferCodingsOk(parser->get())) return refuse(400);
        // Counted from the start of the request too, so time spent on the header is part of it.
        deadline(reqStart + srv.limits.readRequest);
        if (parser->is_done()) return dispatch(false);
        if (expectsContinue(*parser)) {
            // The client may hold its body back until it sees this line, so it is sent before
            // reading on. The callback shares the text because async_write does not copy it.
            auto cont = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
            asio::async_write(sock, asio::buffer(*cont),
                              [self = shared_from_this(), cont](beast::error_code ec, size_t) {
                                  if (ec) return self->close();
                                  self->readBody();
                              });
            return;
        }
        readBody();
    }

    void readBody() {
        http::async_read(sock, buf, *parser,
                         [self = shared_from_this()](beast::error_code ec, size_t) {
                             if (self->closed) return;
                             if (ec == http::error::body_limit) return self->dispatch(true);
                             if (ec) return self->badRequest(ec);
                             self->dispatch(false);
                         });
    }

    // A request that cannot be parsed gets a plain 400 and the connection ends.
    void badRequest(beast::error_code ec) {
        // Only a parse failure gets a reply; a closed or reset socket just ends.
        int status = framingFailure(ec);
        if (status == 0) return close();
        refuse(status);
    }

    void refuse(int status) {
        Response r = replyError(status, "请求格式不正确");
        r.closeConnection = true;
        // head may still describe the previous request on this connection, which would leave this
        // reply without its text.
        head = false;
        // After bytes that do not parse, the start of a next request is unknown.
        keepAlive = false;
        send(std::move(r));
    }

    void dispatch(bool tooLarge) {
        // The handler's own time is not limited here; send sets a new deadline where one applies.
        noDeadline();
        state = State::busy;
        auto& m = parser->get();
        Request req;
        if (!toRequest(m, req)) {
            keepAlive = false;
            return refuse(400);
        }
        req.bodyTooLarge = tooLarge;
        req.remoteAddr = remote;
        head = m.method() == http::verb::head;
        keepAlive = !tooLarge && m.keep_alive();
        // The rest of an oversized body is still arriving, so written() drains it and the
        // connection is not used again.
        drainAfter = tooLarge;
        // m refers into the parser, so this comes after its last use.
        parser.reset();

        auto self = shared_from_this();
        // The first reply counts: a second call is dropped, and so is the 500 below when the
        // handler answered and then threw.
        auto once = std::make_shared<std::atomic<bool>>(false);
        // The reply may come after the server has stopped; then it is dropped.
        Reply reply = [self, once](Response r) {
            if (once->exchange(true)) return;
            self->srv.postToLoop([self, r = std::make_shared<Response>(std::move(r))]() mutable {
                self->send(std::move(*r));
            });
        };
        try {
            srv.handler(std::move(req), reply);
        } catch (...) {
            reply(replyError(500, "服务器内部错误"));
        }
    }

    template <class Msg>
    void fillHeaders(Msg& msg, Response& r, uint64_t length) {
        msg.result(static_cast<unsigned>(r.status));
        msg.version(11);
        // insert keeps several headers of one name, where set would replace the earlier ones.
        for (auto& [k, v] : r.headers) msg.insert(k, v);
        msg.content_length(length);
        if (!keepAlive) msg.set(http::field::connection, "close");
    }

    void send(Response r) {
        if (closed) return;
        auto self = shared_from_this();
        if (r.delay.count() > 0) {
            // The failed-token wait: only this connection's timer holds it.
            state = State::busy;
            timer.expires_after(r.delay);
            // Cleared before send is entered again, or the reply would be delayed without end. If
            // the connection closes meanwhile, the timer is cancelled and the reply dropped.
            r.delay = {};
            timer.async_wait([self, r = std::make_shared<Response>(std::move(r))](
                                 boost::system::error_code ec) mutable {
                if (!ec) self->send(std::move(*r));
            });
            return;
        }
        state = State::writing;
        if (r.authorised) {
            srv.trust(*this);
            noDeadline();
        } else {
            // Moves a stranger to the queue that is closed first. A connection trusted earlier
            // stays trusted, though this reply still gets a deadline.
            srv.answered(*this);
            deadline(Clock::now() + srv.limits.writeUnauthorised);
            // Pipelined requests of a stranger cost the loop their replies' bytes: only a few.
            if (++unauthorisedReplies >= srv.limits.unauthorisedPerConnection) keepAlive = false;
        }
        // keepAlive must be settled by this point, because fillHeaders below writes "Connection:
        // close" from it.
        if (r.closeConnection || srv.stopping) keepAlive = false;
        if (r.file) {
            fileLeft = r.file->length;
            fileOff = static_cast<off_t>(r.file->offset);
            file = std::move(r.file);
            hdrRes.emplace();
            fillHeaders(*hdrRes, r, fileLeft);
            http::async_write(sock, *hdrRes, [self](beast::error_code ec, size_t) {
                self->hdrRes.reset();
                if (ec) return self->close();
                // HEAD announces the file's length but sends none of it: with nothing left,
                // sendFile just drops the descriptor and goes on to written().
                if (self->head) self->fileLeft = 0;
                self->sendFile();
            });
            return;
        }
        if (head) {
            hdrRes.emplace();
            // Content-Length is that of the body a GET would get, though none is sent.
            fillHeaders(*hdrRes, r, r.body.size());
            http::async_write(sock, *hdrRes, [self](beast::error_code ec, size_t) {
                self->hdrRes.reset();
                self->written(ec);
            });
            return;
        }
        strRes.emplace();
        uint64_t n = r.body.size();
        fillHeaders(*strRes, r, n);
        strRes->body() = std::move(r.body);
        http::async_write(sock, *strRes, [self](beast::error_code ec, size_t) {
            self->strRes.reset();
            self->written(ec);
        });
    }

    // Streams the file as the socket drains; a slow reader waits alone.
    void sendFile() {
        if (closed) return;
        boost::system::error_code ec;
        // sendfile works on the raw descriptor, so a full socket must return EAGAIN; a blocking
        // call would hold up the other connections on the loop.
        sock.native_non_blocking(true, ec);
        while (fileLeft > 0) {
            size_t piece = static_cast<size_t>(std::min<uint64_t>(fileLeft, kSendPiece));
            // sendfile moves fileOff on by the bytes it sent, so a partial send resumes at the
            // right place. 600 KiB take at least three calls: 256, 256 and 88 KiB.
            ssize_t n = ::sendfile(sock.native_handle(), file->fd.get(), &fileOff, piece);
            if (n > 0) {
                fileLeft -= static_cast<uint64_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // The loop serves others until the socket can be written again, then carries on
                // from fileOff.
                sock.async_wait(tcp::socket::wait_write,
                                [self = shared_from_this()](boost::system::error_code ec) {
                                    if (ec) return self->close();
                                    self->sendFile();
                                });
                return;
            }
            // An error, or the file shrank: the promised length cannot be sent.
            file.reset();
            return close();
        }
        file.reset();
        written({});
    }

    void written(beast::error_code ec) {
        if (ec) return close();
        if (drainAfter) return drain();
        if (!keepAlive) {
            boost::system::error_code ig;
            sock.shutdown(tcp::socket::shutdown_send, ig);
            return close();
        }
        next();
    }

    void drain() {
        state = State::closing;
        boost::system::error_code ig;
        // Ends the sending side alone: the client sees that the reply is complete while its
        // remaining bytes are still read.
        sock.shutdown(tcp::socket::shutdown_send, ig);
        deadline(Clock::now() + kDrainTime);
        buf.clear();
        drainMore();
    }
    void drainMore() {
        sock.async_read_some(asio::buffer(drainBuf),
                             [self = shared_from_this()](beast::error_code ec, size_t n) {
                                 self->drained += n;
                                 // Ends when the client closes, after more than 8 MiB, or by the
                                 // five-second deadline set in drain().
                                 if (ec || self->drained > kDrainLimit) return self->close();
                                 self->drainMore();
                             });
    }
};

void HttpServer::Impl::accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket s) {
        // Closing the acceptor also ends the pending accept with an error; returning here keeps
        // that from starting a retry.
        if (stopping || !acceptor.is_open()) return;
        if (ec) {
            // Out of descriptors and the like: try again shortly instead of spinning.
            acceptRetry.expires_after(std::chrono::milliseconds(50));
            acceptRetry.async_wait([this](boost::system::error_code e) {
                if (!e) accept();
            });
            return;
        }
        auto c = std::make_shared<Conn>(shared_from_this(), std::move(s));
        // Until next() starts a wait that holds it, c is the sole owner; a refused connection is
        // freed when this callback returns.
        if (admit(*c)) c->next();
        accept();
    });
}

// Makes room for c within the caps by closing the oldest stranger (of its address first);
// false, and c is closed, when every connection in the way has shown the right token.
bool HttpServer::Impl::admit(Conn& c) {
    auto shedOldest = [](Strangers& from) {
        auto& list = from.answered.empty() ? from.waiting : from.answered;
        if (list.empty()) return false;
        // The queues hold plain pointers, so this reference keeps the victim alive while close()
        // takes it out of them.
        auto victim = list.front()->shared_from_this();
        victim->close();
        return true;
    };
    bool room = true;
    // With caps of 8 in all and 4 per address, a fifth connection from one address closes that
    // address's own oldest stranger. A full table of 8 thereby falls to 7, and no other address
    // loses one.
    if (addresses[c.addr].open >= limits.maxPerAddress)
        room = shedOldest(addresses[c.addr].strangers);
    if (room && conns.size() >= limits.maxConnections) room = shedOldest(strangers);
    if (!room) {
        boost::system::error_code ec;
        // c is in no table or queue yet, so closing its socket is enough.
        c.closed = true;
        c.sock.close(ec);
        // The lookup above made an entry for a new address; it is removed again so that refused
        // clients leave none behind.
        if (addresses[c.addr].open == 0) addresses.erase(c.addr);
        return false;
    }
    conns.insert(&c);
    connCount = conns.size();
    // Taken after the closing above, which may have erased this address's entry.
    Address& a = addresses[c.addr];
    ++a.open;
    // Joins the end of both waiting queues, so their fronts stay the oldest.
    c.strangerAt = strangers.waiting.insert(strangers.waiting.end(), &c);
    c.addrStrangerAt = a.strangers.waiting.insert(a.strangers.waiting.end(), &c);
    return true;
}

std::list<Conn*>& HttpServer::Impl::Strangers::of(const Conn& c) {
    return c.answered ? answered : waiting;
}

// Takes a stranger out of both queues.
void HttpServer::Impl::forget(Conn& c) {
    strangers.of(c).erase(c.strangerAt);
    addresses[c.addr].strangers.of(c).erase(c.addrStrangerAt);
}

void HttpServer::Impl::trust(Conn& c) {
    if (c.trusted) return;
    forget(c);
    // Stays set until the connection closes. It is then no longer picked to make room, and
    // connClosed knows it has no place in the queues.
    c.trusted = true;
}

void HttpServer::Impl::answered(Conn& c) {
    if (c.trusted || c.answered) return;
    // forget finds the queue by c.answered, so it must run before the flag changes.
    forget(c);
    c.answered = true;
    c.strangerAt = strangers.answered.insert(strangers.answered.end(), &c);
    auto& a = addresses[c.addr].strangers.answered;
    c.addrStrangerAt = a.insert(a.end(), &c);
}

void HttpServer::Impl::connClosed(Conn* c) {
    // Goes on once per admitted connection, so the counts below are not lowered twice.
    if (conns.erase(c) == 0) return;
    connCount = conns.size();
    // Must come before the address entry may be erased, since forget reads that entry's queues.
    if (!c->trusted) forget(*c);
    auto it = addresses.find(c->addr);
    if (it != addresses.end() && --it->second.open == 0) addresses.erase(it);
    finishIfDrained();
}

void HttpServer::Impl::beginShutdown(std::function<void(bool)> done) {
    if (stopping) return;
    stopping = true;
    onShutdown = std::move(done);
    boost::system::error_code ec;
    acceptor.close(ec);
    acceptRetry.cancel();
    // Collected first because close() erases from conns, which would break a loop running over it.
    std::vector<std::shared_ptr<Conn>> idle;
    for (Conn* c : conns)
        if (c->state == Conn::State::waiting) idle.push_back(c->shared_from_this());
    for (auto& c : idle) c->close();
    // Connections still busy have this long to finish; send() gives their replies "Connection:
    // close" while stopping is set.
    graceTimer.expires_after(limits.shutdownGrace);
    graceTimer.async_wait([this](boost::system::error_code e) {
        if (e) return;
        std::vector<std::shared_ptr<Conn>> all;
        for (Conn* c : conns) all.push_back(c->shared_from_this());
        // Taken out before the closing, or the last close would reach finishIfDrained and report
        // true.
        auto cb = std::move(onShutdown);
        onShutdown = nullptr;
        for (auto& c : all) c->close();
        if (cb) cb(false);
        ioc.stop();
    });
    // Covers a server that had no connections; if closing the idle ones already ended it, the
    // callback is gone and does not run again.
    finishIfDrained();
}

void HttpServer::Impl::finishIfDrained() {
    if (!stopping || !conns.empty()) return;
    graceTimer.cancel();
    if (auto cb = std::move(onShutdown)) {
        // A moved-from std::function may still hold its target, so it is emptied before the call
        // and done runs once.
        onShutdown = nullptr;
        cb(true);
    }
    ioc.stop();
}

// After the loop: every connection is closed and the callbacks still queued run to their
// end, so none is left holding a connection (and through it this state) in a dead loop.
void HttpServer::Impl::endLoop() {
    {
        std::lock_guard lk(postMu);
        // Replies posted from now on are dropped; those already queued run below.
        loopEnded = true;
    }
    std::vector<std::shared_ptr<Conn>> all;
    for (Conn* c : conns) all.push_back(c->shared_from_this());
    for (auto& c : all) c->close();
    all.clear();
    boost::system::error_code ec;
    acceptor.close(ec);
    acceptRetry.cancel();
    graceTimer.cancel();
    // A stopped io_context must be restarted before it can run again. With sockets and timers
    // cancelled, run() returns once the queued callbacks are through.
    ioc.restart();
    ioc.run();
}

HttpServer::HttpServer(ServerLimits limits, AsyncHandler handler)
    : impl_(std::make_shared<Impl>()) {
    impl_->limits = limits;
    impl_->handler = std::move(handler);
}

// A worker may hold a Reply longer than the server lives. The flag turns its post into nothing,
// and the state itself stays until the last connection lets go of it.
HttpServer::~HttpServer() {
    std::lock_guard lk(impl_->postMu);
    impl_->loopEnded = true;
}

Status HttpServer::listen(const std::string& host, uint16_t port) {
    boost::system::error_code ec;
    tcp::endpoint ep;
    // An empty host means all addresses, with IPv4 and IPv6 on one socket where IPv6 can be
    // opened.
    bool dual = host.empty();
    if (dual) {
        ep = tcp::endpoint(tcp::v6(), port);
    } else {
        auto addr = asio::ip::make_address(host, ec);
        if (ec) return Error("listen tcp " + host + ": " + ec.message());
        ep = tcp::endpoint(addr, port);
    }
    auto& a = impl_->acceptor;
    a.open(ep.protocol(), ec);
    if (ec && dual) {  // no IPv6 on this machine
        ep = tcp::endpoint(tcp::v4(), port);
        dual = false;
        a.open(ep.protocol(), ec);
    }
    if (ec) return Error("listen tcp: " + ec.message());
    // Must be set before bind, or the socket may accept IPv6 clients alone.
    if (dual) a.set_option(asio::ip::v6_only(false), ec);
    // Lets a restarted program bind while connections of the last run are still in TIME_WAIT.
    a.set_option(tcp::acceptor::reuse_address(true), ec);
    a.bind(ep, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        boost::system::error_code ig;
        // Leaves the acceptor closed after a failure, which serve() tests before accepting.
        a.close(ig);
        std::string where = host.empty() ? "" : host;
        return Error("listen tcp " + where + ":" + std::to_string(port) + ": " + ec.message());
    }
    return std::nullopt;
}

// The port in use, which the system chose if listen was given 0; it is 0 when nothing is
// listening.
uint16_t HttpServer::port() const {
    boost::system::error_code ec;
    auto ep = impl_->acceptor.local_endpoint(ec);
    return ec ? 0 : ep.port();
}

// Blocks until the loop ends, so listen must succeed first; without a listener or posted work it
// returns at once.
void HttpServer::serve() {
    if (impl_->acceptor.is_open()) impl_->accept();
    impl_->ioc.run();
    impl_->endLoop();
}

// May be called from another thread; done then runs on the loop thread. Once the loop has ended,
// the request is dropped together with done.
void HttpServer::shutdown(std::function<void(bool)> done) {
    impl_->postToLoop([impl = impl_.get(), done = std::move(done)]() mutable {
        impl->beginShutdown(std::move(done));
    });
}

size_t HttpServer::connections() const {
    return impl_->connCount.load();
}

}  // namespace zl::web
