/*
 * Fills the handler table, indexed by RouteId, from the Api's methods and the handlers given in
 * peers.
 */
#include "web/routes_build.h"

#include "web/page_handler.h"

namespace zl::web {

RouteHandlers buildRouteHandlers(Api& api, const PeerHandlers& peers) {
    RouteHandlers h;
    auto set = [&h](RouteId id, Handler fn, bool quick = false) {
        // The id's number is the index, so the RouteId values must stay within the table's size.
        h[static_cast<size_t>(id)] = RouteHandler{std::move(fn), quick};
    };
    // The closures hold api by reference, so it must outlive the returned table. The peers'
    // handlers are copied, and an empty one is stored as it is.
    auto bind = [&api](auto method) {
        return [&api, method](const Request& r) { return (api.*method)(r); };
    };
    set(RouteId::page, webuiHandler, true);
    set(RouteId::authCheck, bind(&Api::authCheck), true);
    set(RouteId::authToken, bind(&Api::authToken));
    set(RouteId::authTokenSet, bind(&Api::authTokenSet));
    set(RouteId::status, bind(&Api::status));
    set(RouteId::config, bind(&Api::config));
    set(RouteId::streamer, bind(&Api::streamer));
    set(RouteId::streamerControl, bind(&Api::streamerControl));
    set(RouteId::streamerRemove, bind(&Api::streamerRemove));
    set(RouteId::log, bind(&Api::log));
    set(RouteId::notifyTest, peers.notifyTest);
    set(RouteId::files, peers.files);
    set(RouteId::file, peers.file);
    set(RouteId::fileRemove, peers.fileRemove);
    set(RouteId::mergeInfo, peers.mergeInfo);
    set(RouteId::merge, peers.merge);
    return h;
}

}  // namespace zl::web
