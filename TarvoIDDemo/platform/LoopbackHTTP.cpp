// SPDX-License-Identifier: MIT
#include "LoopbackHTTP.h"

namespace {

const QByteArrayView lineEnd("\r\n");
const QByteArrayView headEnd("\r\n\r\n");

// RFC 9110 section 5.6.2: tchar.
bool isTokenChar(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
}

bool isToken(QByteArrayView bytes)
{
    if (bytes.isEmpty())
        return false;
    for (const char c : bytes) {
        if (!isTokenChar(c))
            return false;
    }
    return true;
}

// Visible ASCII, no space: what a request target may hold.
bool isVisible(QByteArrayView bytes)
{
    if (bytes.isEmpty())
        return false;
    for (const char c : bytes) {
        if (c < 0x21 || c > 0x7e)
            return false;
    }
    return true;
}

// RFC 9110 section 5.5: field-value characters (HTAB, SP, VCHAR, obs-text).
bool isFieldValue(QByteArrayView bytes)
{
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        if (u != '\t' && (u < 0x20 || u == 0x7f))
            return false;
    }
    return true;
}

// `METHOD SP target SP HTTP/1.x`, the line without its CR LF.
bool readRequestLine(QByteArrayView line, LoopbackHTTP::RequestHead &head)
{
    const qsizetype first = line.indexOf(' ');
    if (first < 0)
        return false;
    const qsizetype second = line.indexOf(' ', first + 1);
    if (second < 0)
        return false;
    const QByteArrayView method = line.first(first);
    const QByteArrayView target = line.sliced(first + 1, second - first - 1);
    const QByteArrayView version = line.sliced(second + 1);
    if (!isToken(method) || !isVisible(target))
        return false;
    if (version != QByteArrayView("HTTP/1.1") && version != QByteArrayView("HTTP/1.0"))
        return false;
    head.method = method.toByteArray();
    head.target = target.toByteArray();
    return true;
}

// `name: value`, the line without its CR LF. A line that starts with white space would
// continue the one before it (obs-fold), which is refused.
bool isHeaderLine(QByteArrayView line)
{
    const qsizetype colon = line.indexOf(':');
    return colon > 0 && isToken(line.first(colon)) && isFieldValue(line.sliced(colon + 1));
}

// No CR without its LF, and no LF without its CR.
bool hasOnlyCRLF(QByteArrayView bytes)
{
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\r' && (i + 1 >= bytes.size() || bytes[i + 1] != '\n'))
            return i + 1 >= bytes.size(); // a CR at the very end may still get its LF
        if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r'))
            return false;
    }
    return true;
}

QString escapedHTML(const QString &text)
{
    return text.toHtmlEscaped();
}

} // namespace

namespace LoopbackHTTP {

RequestHead readHead(QByteArrayView bytes)
{
    RequestHead invalid;
    invalid.status = RequestHead::invalid;
    // A head that fits ends within the first maxHeadLength bytes.
    QByteArrayView window = bytes.first(qMin(bytes.size(), maxHeadLength));
    const RequestHead::Status unfinished = bytes.size() >= maxHeadLength ? RequestHead::tooLarge : RequestHead::incomplete;
    // What follows the head (a body, the next request) is not looked at.
    const qsizetype end = window.indexOf(headEnd);
    if (end >= 0)
        window = window.first(end + headEnd.size());
    if (!hasOnlyCRLF(window))
        return invalid;

    // The request line is judged as soon as it is whole, and each header line too, so that a
    // peer that sends no HTTP is turned away without waiting for more.
    const qsizetype requestLineEnd = window.indexOf(lineEnd);
    if (requestLineEnd < 0)
        return RequestHead{unfinished, {}, {}};
    RequestHead head;
    if (!readRequestLine(window.first(requestLineEnd), head))
        return invalid;

    const qsizetype linesEnd = end < 0 ? window.size() : end + lineEnd.size();
    QByteArrayView lines = window.sliced(requestLineEnd + lineEnd.size(), linesEnd - requestLineEnd - lineEnd.size());
    for (qsizetype next; (next = lines.indexOf(lineEnd)) >= 0; lines = lines.sliced(next + lineEnd.size())) {
        if (!isHeaderLine(lines.first(next)))
            return invalid;
    }
    if (end < 0)
        return RequestHead{unfinished, {}, {}};
    head.status = RequestHead::complete;
    return head;
}

Verdict judge(const RequestHead &head, QByteArrayView expectedPath)
{
    if (head.status != RequestHead::complete || !head.target.startsWith('/'))
        return Verdict::badRequest;
    const qsizetype query = head.target.indexOf('?');
    const QByteArrayView path = query < 0 ? QByteArrayView(head.target) : QByteArrayView(head.target).first(query);
    if (path != expectedPath)
        return Verdict::notFound;
    if (head.method != QByteArrayView("GET"))
        return Verdict::methodNotAllowed;
    return Verdict::callback;
}

std::optional<QUrl> requestedURL(quint16 port, QByteArrayView target)
{
    if (!target.startsWith('/'))
        return std::nullopt;
    const QString text = QStringLiteral("http://127.0.0.1:%1").arg(port) + QString::fromLatin1(target);
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host() != QLatin1String("127.0.0.1") || url.port() != port)
        return std::nullopt;
    return url;
}

QByteArray response(int status, QByteArrayView reason, const QString &title, const QString &text,
                    QByteArrayView extraHeaders)
{
    const QByteArray body = (QStringLiteral("<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
                                            "<title>%1</title></head>\n<body><h1>%1</h1><p>%2</p></body></html>\n")
                                 .arg(escapedHTML(title), escapedHTML(text)))
                                .toUtf8();
    QByteArray answer = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason.toByteArray() + "\r\n";
    answer += "Content-Type: text/html; charset=utf-8\r\n"
              "Cache-Control: no-store\r\n"
              "Connection: close\r\n"
              "Content-Length: "
        + QByteArray::number(body.size()) + "\r\n";
    answer += extraHeaders.toByteArray();
    answer += "\r\n";
    answer += body;
    return answer;
}

} // namespace LoopbackHTTP
