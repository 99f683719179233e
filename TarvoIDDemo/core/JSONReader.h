// SPDX-License-Identifier: MIT
#pragma once

#include "OIDCErrors.h"

#include <QByteArray>
#include <QJsonValue>
#include <QString>

/// The JSON reader's own error: bytes that are not a JSON object or array.
class JSONReaderError : public OIDCError
{
public:
    static constexpr const char *domain = "JSONReaderErrorDomain";
    enum Code { notJSON = 1 };

    /// `message` is the reader's account of what is wrong; `offset` the byte where it noticed.
    JSONReaderError(const QString &message, int offset);
};

namespace JSONReader {
/// Reads a JSON object or array (a bare value at the top level is an error, as is
/// anything after the value). Throws JSONReaderError.
QJsonValue read(const QByteArray &bytes);
} // namespace JSONReader
