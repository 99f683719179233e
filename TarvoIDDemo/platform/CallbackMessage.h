// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QUrl>

/// The callback route's message on the wire (CallbackRoute), one per connection:
///
///     "TVC1"  4 bytes, the magic and version
///     length  4 bytes, unsigned big-endian, at most maxPayloadLength
///     payload `length` bytes: an absolute URL in UTF-8, or nothing to ask the instance to
///             show its window
///
/// Qt Core only, so that its reader can be fuzzed on its own.
namespace CallbackMessage {

/// The longest callback URL the route carries, in bytes of its UTF-8 form.
inline constexpr qsizetype maxPayloadLength = 8192;
inline constexpr qsizetype headerLength = 8;
/// The instance's answer to a well-formed message.
inline constexpr char acknowledgement = '\x06';

/// One message. Empty `payload`: show the window.
QByteArray encode(QByteArrayView payload);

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
    QUrl url;
};
/// Reads one message from the start of `bytes` (bytes after it are not looked at).
/// Total on any input: this is where bytes from outside enter the app.
ReadResult read(QByteArrayView bytes);

} // namespace CallbackMessage
