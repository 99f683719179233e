// SPDX-License-Identifier: MIT
// The authorization callback URL, read and judged against the attempt's state as the sign-in
// completion does it. A callback is only ever accepted with the attempt's own state and no
// error, and its iss only when it is the issuer's.
#include "FuzzInput.h"
#include "OIDCAuthFlow.h"

#include <QUrl>

#include <algorithm>

namespace {

const QString expectedState = QStringLiteral("c3RhdGUtZm9yLWZ1enppbmctMjQ");
const QString stateName = QStringLiteral("state");
const QString codeName = QStringLiteral("code");
const QString errorName = QStringLiteral("error");
const QString issName = QStringLiteral("iss");
const QString expectedIssuer = QStringLiteral("https://localhost:8443");

void judge(const QUrl &url)
{
    const QList<OIDCAuthFlow::QueryItem> items = OIDCAuthFlow::queryItems(url);
    if (!url.isValid() || !url.hasQuery())
        FUZZ_CHECK(items.isEmpty());

    const OIDCAuthFlow::CallbackCheck check = OIDCAuthFlow::checkCallback(url, expectedState);
    if (check.code) {
        FUZZ_CHECK(check.rejection.isEmpty());
        FUZZ_CHECK(OIDCAuthFlow::firstValue(items, stateName) == expectedState);
        FUZZ_CHECK(OIDCAuthFlow::firstValue(items, codeName) == check.code);
        FUZZ_CHECK(!OIDCAuthFlow::firstValue(items, errorName));
        // Its iss passes only when it is exactly the issuer, or absent and not required.
        for (const bool required : {false, true}) {
            const auto iss = std::find_if(items.cbegin(), items.cend(),
                                          [](const OIDCAuthFlow::QueryItem &item) { return item.name == issName; });
            const bool expected = iss == items.cend() ? !required : iss->value == expectedIssuer;
            bool passed = true;
            try {
                OIDCAuthFlow::checkCallbackIssuer(url, expectedIssuer, required);
            } catch (const PKCEError &error) {
                FUZZ_CHECK(error.kind() == PKCEError::Case::invalidClaim);
                passed = false;
            }
            FUZZ_CHECK(passed == expected);
        }
    } else {
        FUZZ_CHECK(!check.rejection.isEmpty());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes = fuzzBytes(data, size);
    // As the callback route hands it over (UTF-8 text, strict), and as raw encoded bytes.
    judge(QUrl(QString::fromUtf8(bytes), QUrl::StrictMode));
    judge(QUrl::fromEncoded(bytes, QUrl::TolerantMode));
    judge(QUrl(fuzzUtf16(data, size), QUrl::TolerantMode));
    return 0;
}
