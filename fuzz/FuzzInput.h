// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

/// The fuzzer's bytes as a QByteArray, without a copy.
inline QByteArray fuzzBytes(const uint8_t *data, size_t size)
{
    return QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
}

/// The same bytes read as UTF-16 code units, so that lone surrogates and other text that
/// UTF-8 decoding would have replaced reach the code under test.
inline QString fuzzUtf16(const uint8_t *data, size_t size)
{
    return QString(reinterpret_cast<const QChar *>(data), qsizetype(size / 2));
}

/// A property that must hold for every input; the fuzzer records the input that breaks it.
#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);     \
            std::abort();                                                                          \
        }                                                                                          \
    } while (false)

namespace detail {
/// Written by every branch of exploreJSON(), so that the compiler keeps each one.
inline volatile int jsonShape = 0;
} // namespace detail

/// Walks a JSON value with a branch for each kind of value, size and depth. The fuzzer sees
/// the coverage of our code only (Qt is not instrumented), so without these branches (and
/// their hit counts) it could not tell documents of different shapes apart and keep them.
inline void exploreJSON(const QJsonValue &value, int depth = 0)
{
    if (depth == 0)
        detail::jsonShape = 1;
    else if (depth < 3)
        detail::jsonShape = 2;
    else if (depth < 16)
        detail::jsonShape = 3;
    else
        detail::jsonShape = 4;

    switch (value.type()) {
    case QJsonValue::Object: {
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (it.key().isEmpty())
                detail::jsonShape = 5;
            exploreJSON(it.value(), depth + 1);
        }
        return;
    }
    case QJsonValue::Array: {
        const QJsonArray array = value.toArray();
        for (const QJsonValue &element : array)
            exploreJSON(element, depth + 1);
        return;
    }
    case QJsonValue::String: {
        const QString text = value.toString();
        if (text.isEmpty())
            detail::jsonShape = 6;
        for (const QChar c : text) {
            if (c.isSurrogate())
                detail::jsonShape = 7;
            else if (c.unicode() < 0x20)
                detail::jsonShape = 8;
            else if (c.unicode() > 0x7f)
                detail::jsonShape = 9;
            else if (c == QLatin1Char('/'))
                detail::jsonShape = 10;
        }
        return;
    }
    case QJsonValue::Double: {
        const double number = value.toDouble();
        if (number < 0)
            detail::jsonShape = 11;
        if (number > 1e15 || number < -1e15)
            detail::jsonShape = 12;
        else if (number != double(qint64(number)))
            detail::jsonShape = 13;
        return;
    }
    case QJsonValue::Bool:
        detail::jsonShape = 14;
        return;
    case QJsonValue::Null:
        detail::jsonShape = 15;
        return;
    case QJsonValue::Undefined:
        return;
    }
}

/// exploreJSON() of the document the bytes are, if they are one.
inline void exploreJSONBytes(const QByteArray &bytes)
{
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    if (document.isObject())
        exploreJSON(document.object());
    else if (document.isArray())
        exploreJSON(document.array());
}
