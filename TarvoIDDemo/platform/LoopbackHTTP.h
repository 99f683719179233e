// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QUrl>

#include <optional>

/// The little HTTP/1.1 that the loopback redirect listener speaks (LoopbackRedirectListener):
/// it reads one request head per connection, answers it and closes the connection. No body
/// is read, nothing is kept alive. Qt Core only, so that the head's reader can be fuzzed on
/// its own.
///
/// The reader is strict: a request line `METHOD SP origin-form SP HTTP/1.1` (or HTTP/1.0),
/// header lines `name: value`, each line ended by CR LF, the head ended by an empty line and
/// at most maxHeadLength bytes long. Folded header lines, bare CR or LF, control characters
/// and anything but visible ASCII in the request line make the head invalid.
namespace LoopbackHTTP {

/// The longest request head read, its final empty line included.
inline constexpr qsizetype maxHeadLength = 8192;

struct RequestHead {
    enum Status {
        /// A correct beginning of a head; more bytes are needed.
        incomplete,
        /// A whole head: method and target are set.
        complete,
        /// Not an HTTP/1.x request head.
        invalid,
        /// No end of the head within maxHeadLength bytes.
        tooLarge,
    };
    Status status = incomplete;
    QByteArray method;
    /// The request target as sent.
    QByteArray target;
    /// The value of each `Host` header line (the name in any case), without the white space
    /// around it, in order.
    QList<QByteArray> hosts;
};

/// Reads one request head as its bytes come, each byte looked at once: every call takes the
/// bytes that came since the last one, and goes on from where that one stopped. Total on any
/// input: this is where bytes from outside enter the app.
class HeadReader
{
public:
    /// Takes the next bytes of the connection and says what the head is after them. Bytes after
    /// a whole head, bytes past maxHeadLength and bytes after an invalid beginning are not
    /// looked at; once the status is no longer `incomplete` it stays.
    RequestHead::Status read(QByteArrayView bytes);
    /// The head so far: its status, and method, target and hosts once it is complete.
    RequestHead head() const;
    /// How many more bytes it would look at.
    qsizetype room() const { return m_status == RequestHead::incomplete ? maxHeadLength - m_bytes.size() : 0; }

private:
    /// Judges the line that ends at `end` (its CR LF not included).
    void readLine(qsizetype end);

    QByteArray m_bytes;
    qsizetype m_lineStart = 0;
    RequestHead::Status m_status = RequestHead::incomplete;
    bool m_requestLineRead = false;
    RequestHead m_head;
};

/// Reads the request head at the start of `bytes` (bytes after it are not looked at), as a
/// HeadReader given them at once does.
RequestHead readHead(QByteArrayView bytes);

/// Whether every `Host` line of `head` names exactly `expectedHost` ("127.0.0.1:<port>"). A
/// head without one names no other host (an HTTP/1.0 client may send none).
bool namesOnlyHost(const RequestHead &head, QByteArrayView expectedHost);

/// What the listener does with a complete head, for a route that waits at `expectedPath`.
enum class Verdict {
    /// A GET of exactly `expectedPath`, with or without a query: the callback.
    callback,
    /// Another path (404).
    notFound,
    /// The path, but not a GET (405).
    methodNotAllowed,
    /// A target that is no origin-form path, or no valid URL (400).
    badRequest,
};
Verdict judge(const RequestHead &head, QByteArrayView expectedPath);

/// The URL the browser asked for: http://127.0.0.1:<port> followed by `target`; absent when
/// that is no valid URL. Visible ASCII that RFC 3986 has no place for (`"`, `<`, `>`, `\`,
/// `^`, `` ` ``, `{`, `|`, `}`), which browsers leave as it is in a query, is percent-encoded
/// first; everything else is read strictly (a malformed percent-escape makes no URL).
std::optional<QUrl> requestedURL(quint16 port, QByteArrayView target);

/// A whole answer that closes the connection: the status line, `Content-Type: text/html;
/// charset=utf-8`, `Cache-Control: no-store`, the length, `extraHeaders` (each line ended by
/// CR LF), and a short page with `title` and `text`.
QByteArray response(int status, QByteArrayView reason, const QString &title, const QString &text,
                    QByteArrayView extraHeaders = {});

} // namespace LoopbackHTTP
