// SPDX-License-Identifier: MIT
#include "JSONReader.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

// Parses bytes with Qt's JSON parser and reports every rejected input as one exception type, its
// text holding the reason and the offset.
JSONReaderError::JSONReaderError(const QString &message, int offset)
    : OIDCError(domain, notJSON, QStringLiteral("JSON 数据无法读取：%1（位置 %2）").arg(message).arg(offset))
{
}

namespace JSONReader {

QJsonValue read(const QByteArray &bytes)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    // Tested before the document's kind: a failed parse yields a null document, which would
    // otherwise reach the last throw and lose the parser's message and offset.
    if (error.error != QJsonParseError::NoError)
        throw JSONReaderError(error.errorString(), error.offset);
    if (document.isArray())
        return document.array();
    if (document.isObject())
        return document.object();
    // fromJson() only yields objects and arrays; anything else is an empty document.
    throw JSONReaderError(QStringLiteral("no JSON object or array"), 0);
}

} // namespace JSONReader
