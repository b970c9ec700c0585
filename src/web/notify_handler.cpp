/*
 * Picks the receiver of a test notification from the form or the saved settings, posts it and
 * reports the outcome: 400 without a usable address, 502 when the push fails, true when it went
 * through.
 */
#include "web/notify_handler.h"

#include "core/clock.h"
#include "core/gotext.h"
#include "core/log.h"
#include "web/body_decoder.h"

namespace zl::web {

Response notifyTest(const NotifyTestForm& form, const notify::notifySetting& saved,
                    notify::NotifyClient& client) {
    std::string addr = trimSpace(form.url), token = trimSpace(form.token),
                group = trimSpace(form.group);
    // A token typed without an address belongs to no receiver: the saved pair is used.
    if (addr.empty()) {
        addr = saved.url;
        token = saved.token;
    }
    // The group falls back on its own, even when the address was typed.
    if (group.empty()) group = saved.group;
    // Reached with an empty address when the saved one is empty too.
    if (addr.empty()) return replyError(400, "还没有填写通知推送地址");
    if (std::string msg = notify::checkNotifyURL(addr); !msg.empty()) return replyError(400, msg);

    notify::notifyPayload p;
    p.event = "test";
    p.uid = 0;
    p.name = "Zelvo 直播录制";
    p.group = group;
    p.text = "这是一条测试通知，收到就说明推送地址和口令都配置正确";
    p.time = getLogTime();
    if (Status err = notify::postNotify(client, addr, token, p)) {
        lPrintWarnf("推送测试通知失败：%v", err->message());
        return replyError(502, "推送失败：" + err->message());
    }
    lPrintln("测试通知推送成功：" + addr);
    return replyTrue();
}

Response notifyTestHandler(const Request& req, const notify::notifySetting& saved,
                           notify::NotifyClient& client) {
    NotifyTestForm form;
    // A failed decode clears fields already read, so the test goes to the saved receiver and not
    // to half a form.
    if (BodyFields()
            .text("url", form.url)
            .text("token", form.token)
            .text("group", form.group)
            .decode(req))
        form = {};
    return notifyTest(form, saved, client);
}

}  // namespace zl::web
