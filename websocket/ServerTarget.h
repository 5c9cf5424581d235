#pragma once

#include <QHostAddress>
#include <QString>
#include <optional>

namespace QtWebsocket {

// Where a client connects: the host of a ws:// or wss:// URL and the address it resolves to.
struct ServerTarget {
    bool secure = false;
    QString host;
    QHostAddress address;

    // None when the URL is not ws:// or wss:// (any letter case) followed by a host that resolves:
    // localhost, an IPv4 address, or a host name, looked up (blocking). A host text that is no
    // host name, such as one that carries a port or a path, is not looked up.
    static std::optional<ServerTarget> fromUrl(const QString& url);
};

} // namespace QtWebsocket
