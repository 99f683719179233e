// SPDX-License-Identifier: MIT
#include "LoopbackHTTP.h"

namespace {

const QByteArrayView lineEnd("\r\n");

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
// continue the one before it (obs-fold), which is refused. A `Host` line's value is kept.
bool readHeaderLine(QByteArrayView line, LoopbackHTTP::RequestHead &head)
{
    const qsizetype colon = line.indexOf(':');
    if (colon <= 0 || !isToken(line.first(colon)) || !isFieldValue(line.sliced(colon + 1)))
        return false;
    if (line.first(colon).compare(QByteArrayView("host"), Qt::CaseInsensitive) == 0)
        head.hosts.append(line.sliced(colon + 1).trimmed().toByteArray());
    return true;
}

// RFC 3986 section 2: unreserved, reserved, and the "%" of a percent-escape.
bool isURIChar(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return QByteArrayView("-._~:/?#[]@!$&'()*+,;=%").contains(c);
}

QString escapedHTML(const QString &text)
{
    return text.toHtmlEscaped();
}

} // namespace

namespace LoopbackHTTP {

RequestHead::Status HeadReader::read(QByteArrayView bytes)
{
    if (m_status != RequestHead::incomplete)
        return m_status;
    qsizetype next = m_bytes.size();
    m_bytes.append(bytes.first(qMin(bytes.size(), room())));
    // Each byte once: a CR must be followed by LF, an LF must follow a CR, and each line is
    // judged as soon as its CR LF has come, so that a peer that sends no HTTP is turned away
    // without waiting for more.
    for (; next < m_bytes.size() && m_status == RequestHead::incomplete; ++next) {
        const char c = m_bytes.at(next);
        const bool afterCR = next > 0 && m_bytes.at(next - 1) == '\r';
        if ((c == '\n') != afterCR) {
            m_status = RequestHead::invalid;
            break;
        }
        if (c == '\n')
            readLine(next - 1);
    }
    // A head that fits ends within the first maxHeadLength bytes.
    if (m_status == RequestHead::incomplete && m_bytes.size() >= maxHeadLength)
        m_status = RequestHead::tooLarge;
    if (m_status != RequestHead::incomplete)
        m_bytes = QByteArray(); // nothing more is read
    return m_status;
}

void HeadReader::readLine(qsizetype end)
{
    const QByteArrayView line = QByteArrayView(m_bytes).sliced(m_lineStart, end - m_lineStart);
    m_lineStart = end + lineEnd.size();
    if (!m_requestLineRead) {
        m_requestLineRead = true;
        if (!readRequestLine(line, m_head))
            m_status = RequestHead::invalid;
    } else if (line.isEmpty()) {
        m_status = RequestHead::complete;
    } else if (!readHeaderLine(line, m_head)) {
        m_status = RequestHead::invalid;
    }
}

RequestHead HeadReader::head() const
{
    if (m_status != RequestHead::complete)
        return RequestHead{m_status, {}, {}, {}};
    RequestHead head = m_head;
    head.status = RequestHead::complete;
    return head;
}

RequestHead readHead(QByteArrayView bytes)
{
    HeadReader reader;
    reader.read(bytes);
    return reader.head();
}

bool namesOnlyHost(const RequestHead &head, QByteArrayView expectedHost)
{
    for (const QByteArray &host : head.hosts) {
        if (host != expectedHost)
            return false;
    }
    return true;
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
    QByteArray encoded;
    encoded.reserve(target.size());
    for (const char c : target) {
        if (c >= 0x21 && c <= 0x7e && !isURIChar(c))
            encoded.append('%').append(QByteArray::number(int(c), 16).toUpper());
        else
            encoded.append(c);
    }
    const QString text = QStringLiteral("http://127.0.0.1:%1").arg(port) + QString::fromLatin1(encoded);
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
