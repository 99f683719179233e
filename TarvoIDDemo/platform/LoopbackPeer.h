// SPDX-License-Identifier: MIT
#pragma once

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
/// is as quick as a getsockopt (some 8 µs) and runs on the caller's thread. There is no fallback
/// to /proc/net/tcp: the kernel walks its whole socket table to write that file, some 7 ms a
/// read, too long for the main thread and for every connection anyone opens. A port to another
/// system replaces this file.
std::optional<uid_t> loopbackPeerUid(const QHostAddress &peerAddress, quint16 peerPort,
                                     const QHostAddress &localAddress, quint16 localPort);
