/*
 * Guards the session key with keyMu_ and puts it and the session's counters back to their starting
 * values on reset.
 */
#include "zelvodanmu/token.h"

#include <openssl/crypto.h>

#include "zelvodanmu/site_hosts.h"

namespace zelvodanmu {

token::token() : livePage(liveRootURL()), entropy(systemEntropy()) {}

std::string token::sessionKey() const {
    std::lock_guard lock(keyMu_);
    return sessionKey_;
}

void token::copySessionKey(std::string& into) const {
    std::lock_guard lock(keyMu_);
    into.assign(sessionKey_);
}

void token::setSessionKey(std::string key) {
    std::lock_guard lock(keyMu_);
    // Wiped before the move, because assigning a new string may free the old buffer with the key
    // still in it.
    OPENSSL_cleanse(sessionKey_.data(), sessionKey_.size());
    sessionKey_ = std::move(key);
}

void token::resetSession() {
    appID.store(0);
    instanceID.store(0);
    setSessionKey({});
    seqID.store(1);
    headerSeqID.store(1);
    heartbeatSeqID.store(0);
    ticketIndex.store(0);
    err.reset();
}

}  // namespace zelvodanmu
