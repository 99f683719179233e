// SPDX-License-Identifier: MIT
#include "LoopbackPeer.h"

#include <QFile>
#include <QList>
#include <QtEndian>

#include <cerrno>
#include <cstring>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

/// A file descriptor closed at the end of its scope.
struct Descriptor {
    int fd;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

struct Request {
    nlmsghdr header;
    inet_diag_req_v2 diag;
};

/// What the socket table said of one socket.
struct Lookup {
    /// Whether the table answered at all (a socket it does not know is an answer).
    bool answered = false;
    std::optional<uid_t> uid;
};

/// An address:port as /proc/net/tcp writes it: the address's four bytes in memory order, and the
/// port, each in upper-case hexadecimal.
QByteArray procAddress(quint32 address, quint16 port)
{
    const quint32 networkOrder = qToBigEndian(address);
    return QByteArray::number(networkOrder, 16).toUpper().rightJustified(8, '0') + ':'
        + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
}

Lookup askSockDiag(quint32 peer, quint16 peerPort, quint32 local, quint16 localPort)
{
    const Descriptor socket{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
    if (socket.fd < 0)
        return {};

    // One socket, named by its whole 4-tuple (no dump): the peer's end, whose source is the
    // peer's address and whose destination is the listener's end of the connection.
    Request request{};
    request.header.nlmsg_len = sizeof(request);
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = 1;
    request.diag.sdiag_family = AF_INET;
    request.diag.sdiag_protocol = IPPROTO_TCP;
    request.diag.idiag_states = ~0U;
    request.diag.id.idiag_sport = qToBigEndian(peerPort);
    request.diag.id.idiag_dport = qToBigEndian(localPort);
    request.diag.id.idiag_src[0] = qToBigEndian(peer);
    request.diag.id.idiag_dst[0] = qToBigEndian(local);
    request.diag.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.diag.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = ::sendto(socket.fd, &request, sizeof(request), 0, reinterpret_cast<const sockaddr *>(&kernel), sizeof(kernel));
    } while (sent < 0 && errno == EINTR);
    if (sent != ssize_t(sizeof(request)))
        return {};

    // The kernel has answered by the time the send returns; nothing is waited for.
    alignas(nlmsghdr) char answer[8192];
    ssize_t received;
    do {
        received = ::recv(socket.fd, answer, sizeof(answer), MSG_DONTWAIT);
    } while (received < 0 && errno == EINTR);
    if (received <= 0)
        return {};

    int remaining = int(received);
    for (auto *message = reinterpret_cast<nlmsghdr *>(answer); NLMSG_OK(message, remaining);
         message = NLMSG_NEXT(message, remaining)) {
        if (message->nlmsg_seq != request.header.nlmsg_seq)
            continue;
        if (message->nlmsg_type == NLMSG_ERROR) {
            // ENOENT: there is no such socket. Anything else: the interface cannot tell.
            const auto *error = static_cast<const nlmsgerr *>(NLMSG_DATA(message));
            const bool known = message->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && error->error == -ENOENT;
            return Lookup{known, std::nullopt};
        }
        if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY)
            continue;
        if (message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            return {};
        inet_diag_msg diag;
        std::memcpy(&diag, NLMSG_DATA(message), sizeof(diag));
        // The answer must be about the socket asked for.
        if (diag.idiag_family != AF_INET || diag.id.idiag_sport != request.diag.id.idiag_sport
            || diag.id.idiag_dport != request.diag.id.idiag_dport || diag.id.idiag_src[0] != request.diag.id.idiag_src[0]
            || diag.id.idiag_dst[0] != request.diag.id.idiag_dst[0])
            return {};
        return Lookup{true, uid_t(diag.idiag_uid)};
    }
    return {};
}

} // namespace

std::optional<uid_t> loopbackPeerUid(const QHostAddress &peerAddress, quint16 peerPort,
                                     const QHostAddress &localAddress, quint16 localPort)
{
    bool peerIsIPv4 = false;
    bool localIsIPv4 = false;
    const quint32 peer = peerAddress.toIPv4Address(&peerIsIPv4);
    const quint32 local = localAddress.toIPv4Address(&localIsIPv4);
    if (!peerIsIPv4 || !localIsIPv4)
        return std::nullopt;
    const Lookup diag = askSockDiag(peer, peerPort, local, localPort);
    if (diag.answered)
        return diag.uid;
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return std::nullopt;
    // The kernel writes the file as it is read; it has no size to read up to.
    return peerUidInProcTable(table.readAll(), peerAddress, peerPort, localAddress, localPort);
}

std::optional<uid_t> peerUidInProcTable(QByteArrayView table, const QHostAddress &peerAddress, quint16 peerPort,
                                        const QHostAddress &localAddress, quint16 localPort)
{
    bool peerIsIPv4 = false;
    bool localIsIPv4 = false;
    const QByteArray peer = procAddress(peerAddress.toIPv4Address(&peerIsIPv4), peerPort);
    const QByteArray local = procAddress(localAddress.toIPv4Address(&localIsIPv4), localPort);
    if (!peerIsIPv4 || !localIsIPv4)
        return std::nullopt;
    // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...", a header
    // line first.
    for (const QByteArray &line : table.toByteArray().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 8 || fields[1] != peer || fields[2] != local)
            continue;
        bool isNumber = false;
        const uint uid = fields[7].toUInt(&isNumber);
        return isNumber ? std::optional<uid_t>(uid_t(uid)) : std::nullopt;
    }
    return std::nullopt;
}
