/*
 * Turns the two manual-merge requests into calls on ManualMerge. Both decode the same body first
 * and answer a decoding error through badJSON; then preview's text or error becomes 200 or 400,
 * and the kind of start's reply picks 200, 409 or 400.
 */
#include "web/merge_handlers.h"

#include "web/body_decoder.h"

namespace zl::web {

namespace {

// Returns the decoding error, or nothing when out is filled; shared so that preview and start read
// a request alike.
std::optional<std::string> decodeMergeRequest(const Request& req, mergeRequest& out) {
    return BodyFields()
        .textList("videos", out.videos)
        .text("danmu", out.danmu)
        .optNumber("offset", out.offset)
        .text("outName", out.outName)
        .decode(req);
}

}  // namespace

Response mergeInfoHandler(const ManualMerge& merge, const Request& req) {
    mergeRequest mr;
    if (auto err = decodeMergeRequest(req, mr)) return badJSON(*err);
    auto body = merge.preview(mr);
    if (!body) return replyError(400, body.error().message());
    return replyJSON(std::move(*body));
}

Response mergeHandler(ManualMerge& merge, const Request& req) {
    mergeRequest mr;
    if (auto err = decodeMergeRequest(req, mr)) return badJSON(*err);
    auto reply = merge.start(mr);
    switch (reply.kind) {
        case ManualMerge::startReply::started:
            return replyJSON(std::move(reply.body));
        case ManualMerge::startReply::busy:
            return replyError(409, reply.body);
        case ManualMerge::startReply::badRequest:
            break;
    }
    return replyError(400, reply.body);
}

}  // namespace zl::web
