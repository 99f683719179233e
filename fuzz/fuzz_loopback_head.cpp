// SPDX-License-Identifier: MIT
// The loopback redirect listener's request-head reader, as it reads what a connection sent
// so far (at once, and in pieces as the bytes come), and the verdict and URL it makes of a whole
// head. Only a well-formed GET of the listener's exact path is ever a callback.
#include "FuzzInput.h"
#include "LoopbackHTTP.h"

namespace {

const QByteArrayView expectedPath("/callback");

bool isVisibleASCII(const QByteArray &bytes)
{
    for (const char c : bytes) {
        if (c < 0x21 || c > 0x7e)
            return false;
    }
    return !bytes.isEmpty();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes = fuzzBytes(data, size);
    const LoopbackHTTP::RequestHead head = LoopbackHTTP::readHead(bytes);

    // Read in pieces, it says the same as read at once.
    LoopbackHTTP::HeadReader pieces;
    const qsizetype step = 1 + (bytes.isEmpty() ? 0 : static_cast<unsigned char>(bytes.back()) % 16);
    for (qsizetype at = 0; at < bytes.size(); at += step)
        pieces.read(QByteArrayView(bytes).sliced(at, qMin(step, bytes.size() - at)));
    const LoopbackHTTP::RequestHead read = pieces.head();
    FUZZ_CHECK(read.status == head.status && read.method == head.method && read.target == head.target
               && read.hosts == head.hosts);
    if (head.status != LoopbackHTTP::RequestHead::complete) {
        FUZZ_CHECK(head.method.isEmpty() && head.target.isEmpty() && head.hosts.isEmpty());
        FUZZ_CHECK(LoopbackHTTP::judge(head, expectedPath) == LoopbackHTTP::Verdict::badRequest);
        if (head.status == LoopbackHTTP::RequestHead::tooLarge)
            FUZZ_CHECK(bytes.size() >= LoopbackHTTP::maxHeadLength);
        return 0;
    }

    // A whole head lies within the limit and ends in an empty line; more bytes after it
    // (a body, a second request) do not change what it says.
    const qsizetype end = bytes.indexOf("\r\n\r\n");
    FUZZ_CHECK(end >= 0 && end + 4 <= LoopbackHTTP::maxHeadLength);
    FUZZ_CHECK(isVisibleASCII(head.method) && isVisibleASCII(head.target));
    const LoopbackHTTP::RequestHead longer = LoopbackHTTP::readHead(bytes + "\r\nX");
    FUZZ_CHECK(longer.status == LoopbackHTTP::RequestHead::complete && longer.method == head.method
               && longer.target == head.target);

    const LoopbackHTTP::Verdict verdict = LoopbackHTTP::judge(head, expectedPath);
    if (verdict == LoopbackHTTP::Verdict::callback) {
        FUZZ_CHECK(head.method == "GET");
        FUZZ_CHECK(head.target == expectedPath || head.target.startsWith("/callback?"));
        if (const std::optional<QUrl> url = LoopbackHTTP::requestedURL(1234, head.target)) {
            FUZZ_CHECK(url->scheme() == QLatin1String("http") && url->host() == QLatin1String("127.0.0.1"));
            FUZZ_CHECK(url->port() == 1234);
            // Only characters that RFC 3986 allows are left in the URL.
            FUZZ_CHECK(url->isValid() && QUrl(url->toString(QUrl::FullyEncoded), QUrl::StrictMode).isValid());
        }
    }
    return 0;
}
