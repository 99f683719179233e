// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArrayView>
#include <QHostAddress>

#include <optional>

#include <sys/types.h>

/// Who owns the other end of a TCP connection on the loopback interface, as the kernel's socket
/// table says: the owner of the socket whose own address is `peerAddress`:`peerPort` and whose
/// peer is `localAddress`:`localPort` (the listener's end). Absent when the table has no such
/// socket or cannot be read.
///
/// This is the one platform-specific piece of the loopback listener: Linux asks the kernel over
/// NETLINK_SOCK_DIAG (inet_diag, the interface `ss` uses) for that one socket. The request is
/// answered by the kernel within the send itself and the answer is read without waiting, so it
/// is as quick as a getsockopt and runs on the caller's thread. Where that interface gives no
/// answer at all (not built into the kernel), the same row is looked up in /proc/net/tcp, which
/// the kernel also writes on the spot. A port to another system replaces this file.
std::optional<uid_t> loopbackPeerUid(const QHostAddress &peerAddress, quint16 peerPort,
                                     const QHostAddress &localAddress, quint16 localPort);

/// The fallback's reading: the `uid` of the row of `table` (the text of /proc/net/tcp) whose
/// local address is `peerAddress`:`peerPort` and whose remote one is `localAddress`:`localPort`.
std::optional<uid_t> peerUidInProcTable(QByteArrayView table, const QHostAddress &peerAddress, quint16 peerPort,
                                        const QHostAddress &localAddress, quint16 localPort);
