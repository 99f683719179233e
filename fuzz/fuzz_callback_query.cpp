// SPDX-License-Identifier: MIT
// The authorization callback URL, read and judged against the attempt's state as the sign-in
// completion does it. A callback is only ever accepted with the attempt's own state, its iss
// only when it is the issuer's, and no error; nothing but the state is judged without it.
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

    const auto iss = std::find_if(items.cbegin(), items.cend(),
                                  [](const OIDCAuthFlow::QueryItem &item) { return item.name == issName; });
    const bool ownState = OIDCAuthFlow::firstValue(items, stateName) == expectedState;
    for (const bool required : {false, true}) {
        // Its iss passes only when it is exactly the issuer, or absent and not required.
        const bool issPasses = iss == items.cend() ? !required : iss->value == expectedIssuer;
        std::optional<OIDCAuthFlow::CallbackCheck> check;
        try {
            check = OIDCAuthFlow::checkCallback(url, expectedState, expectedIssuer, required);
        } catch (const PKCEError &error) {
            // Only a callback with the attempt's state gets as far as its iss.
            FUZZ_CHECK(error.kind() == PKCEError::Case::invalidClaim);
            FUZZ_CHECK(ownState && !issPasses);
            continue;
        }
        FUZZ_CHECK(!ownState || issPasses);
        if (check->code) {
            FUZZ_CHECK(check->rejection.isEmpty());
            FUZZ_CHECK(ownState);
            FUZZ_CHECK(OIDCAuthFlow::firstValue(items, codeName) == check->code);
            FUZZ_CHECK(!OIDCAuthFlow::firstValue(items, errorName));
        } else {
            FUZZ_CHECK(!check->rejection.isEmpty());
        }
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
