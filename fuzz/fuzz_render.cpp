// SPDX-License-Identifier: MIT
// The display texts of a session: the userinfo body as the provider sent it, and JSON values
// (the ID token's claims). A JSON object or array comes out as JSON text again.
#include "FuzzInput.h"
#include "JSONReader.h"
#include "OIDCAuthFlow.h"

#include <QJsonDocument>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes = fuzzBytes(data, size);
    const QString body = OIDCAuthFlow::renderBody(bytes);

    QJsonValue value;
    try {
        value = JSONReader::read(bytes);
    } catch (const JSONReaderError &) {
        return 0;
    }
    exploreJSON(value);
    const QString rendered = OIDCAuthFlow::renderValue(value);
    FUZZ_CHECK(rendered == body);
    QJsonParseError error;
    const QJsonDocument again = QJsonDocument::fromJson(rendered.toUtf8(), &error);
    FUZZ_CHECK(error.error == QJsonParseError::NoError);
    FUZZ_CHECK(again.isObject() || again.isArray());
    return 0;
}
