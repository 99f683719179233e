// SPDX-License-Identifier: MIT
#include "LoopbackPeer.h"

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

    const Descriptor socket{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
    if (socket.fd < 0)
        return std::nullopt;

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
        return std::nullopt;

    // The kernel has answered by the time the send returns; nothing is waited for.
    alignas(nlmsghdr) char answer[8192];
    ssize_t received;
    do {
        received = ::recv(socket.fd, answer, sizeof(answer), MSG_DONTWAIT);
    } while (received < 0 && errno == EINTR);
    if (received <= 0)
        return std::nullopt;

    int remaining = int(received);
    for (auto *message = reinterpret_cast<nlmsghdr *>(answer); NLMSG_OK(message, remaining);
         message = NLMSG_NEXT(message, remaining)) {
        if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY || message->nlmsg_seq != request.header.nlmsg_seq)
            continue; // NLMSG_ERROR (no such socket) and anything else
        if (message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            return std::nullopt;
        inet_diag_msg diag;
        std::memcpy(&diag, NLMSG_DATA(message), sizeof(diag));
        // The answer must be about the socket asked for.
        if (diag.idiag_family != AF_INET || diag.id.idiag_sport != request.diag.id.idiag_sport
            || diag.id.idiag_dport != request.diag.id.idiag_dport || diag.id.idiag_src[0] != request.diag.id.idiag_src[0]
            || diag.id.idiag_dst[0] != request.diag.id.idiag_dst[0])
            return std::nullopt;
        return uid_t(diag.idiag_uid);
    }
    return std::nullopt;
}
