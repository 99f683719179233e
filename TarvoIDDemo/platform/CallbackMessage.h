// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QUrl>

/// The callback route's message on the wire (CallbackRoute), one per connection, in one of two
/// versions. Version 1, which earlier starts of the app send:
///
///     "TVC1"  4 bytes, the magic and version
///     length  4 bytes, unsigned big-endian, at most maxPayloadLength
///     payload `length` bytes: an absolute URL in UTF-8, or nothing to ask the instance to
///             show its window
///
/// answered with `acknowledgement` once it is read. Version 2 also carries the activation
/// token the start was given by its launcher, and is answered once the instance knows
/// whether a sign-in took the URL:
///
///     "TVC2"  4 bytes
///     length  4 bytes, unsigned big-endian, at most maxHandOverLength
///     payload the URL as in version 1 (at most maxPayloadLength bytes, or nothing), one NUL
///             byte, then the activation token: at most maxTokenLength bytes of printable
///             ASCII without spaces, or nothing
///
/// answered with `acknowledgement` when a running sign-in took the URL (or the window was
/// shown), and with `notTaken` when no sign-in waits for it.
///
/// Qt Core only, so that its reader can be fuzzed on its own.
namespace CallbackMessage {

/// The longest callback URL the route carries, in bytes of its UTF-8 form.
inline constexpr qsizetype maxPayloadLength = 8192;
/// The longest activation token (an xdg-activation token or a startup notification id).
inline constexpr qsizetype maxTokenLength = 512;
/// The longest payload of version 2: the URL, its NUL and the token.
inline constexpr qsizetype maxHandOverLength = maxPayloadLength + 1 + maxTokenLength;
inline constexpr qsizetype headerLength = 8;
/// The longest whole message of either version.
inline constexpr qsizetype maxMessageLength = headerLength + maxHandOverLength;
/// The instance's answer to a well-formed message (version 2: the URL was taken).
inline constexpr char acknowledgement = '\x06';
/// Version 2's answer when no running sign-in took the URL.
inline constexpr char notTaken = '\x15';

/// One message of version 1. Empty `payload`: show the window.
QByteArray encode(QByteArrayView payload);
/// One message of version 2: `url` (empty: show the window) and the launcher's activation
/// token (may be empty). `activationToken` must pass isActivationToken().
QByteArray encodeHandOver(QByteArrayView url, QByteArrayView activationToken);
/// Whether `token` can be carried: empty, or at most maxTokenLength bytes of printable ASCII
/// without spaces.
bool isActivationToken(QByteArrayView token);

struct ReadResult {
    enum Status {
        /// The bytes are a correct beginning of a message; more are needed.
        incomplete,
        /// A whole message: `url` is empty for the window request.
        complete,
        /// Not a message of this route.
        invalid,
    };
    Status status = incomplete;
    /// 1 or 2 once the magic is read.
    int version = 0;
    QUrl url;
    /// Version 2's activation token; empty when none was given.
    QByteArray activationToken;
};
/// Reads one message from the start of `bytes` (bytes after it are not looked at).
/// Total on any input: this is where bytes from outside enter the app.
ReadResult read(QByteArrayView bytes);

} // namespace CallbackMessage
