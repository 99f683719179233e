// SPDX-License-Identifier: MIT
#include "DocumentLines.h"

#include "OffThread.h"

#include <QCoro/QCoroFuture>

#include <QClipboard>
#include <QGuiApplication>
#include <QPointer>

#include <utility>

namespace {

/// Columns a UTF-16 unit takes in a monospaced font: two for the wide East Asian blocks (CJK,
/// Hangul, full-width forms), one otherwise (each half of a surrogate pair counts one).
int columns(char16_t unit)
{
    const bool wide = (unit >= 0x1100 && unit <= 0x115F) || (unit >= 0x2E80 && unit <= 0xA4CF)
        || (unit >= 0xAC00 && unit <= 0xD7A3) || (unit >= 0xF900 && unit <= 0xFAFF)
        || (unit >= 0xFE30 && unit <= 0xFE4F) || (unit >= 0xFF00 && unit <= 0xFF60)
        || (unit >= 0xFFE0 && unit <= 0xFFE6);
    return wide ? 2 : 1;
}

} // namespace

DocumentLines::Rows DocumentLines::cut(const QString &text)
{
    Rows rows;
    const char16_t *units = reinterpret_cast<const char16_t *>(text.constData());
    qsizetype start = 0;
    // Units in the current row that take two columns; every other unit but a line feed takes one.
    qsizetype wide = 0;
    qsizetype widestColumns = -1;
    const auto endRow = [&](qsizetype end) {
        if (end - start + wide > widestColumns) {
            widestColumns = end - start + wide;
            rows.widest = int(rows.starts.size() - 1);
        }
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t unit = units[i];
        if (unit == u'\n') {
            endRow(i);
            start = i + 1;
            wide = 0;
            rows.starts.append(start);
            continue;
        }
        if (i - start >= maxRowLength && !QChar::isLowSurrogate(unit)) {
            // A long line goes on in the next row, never between the halves of a pair.
            endRow(i);
            start = i;
            wide = 0;
            rows.starts.append(start);
        }
        // Every wide block starts at U+1100 or above.
        if (unit >= 0x1100)
            wide += columns(unit) - 1;
    }
    endRow(text.size());
    return rows;
}

void DocumentLines::setText(const QString &text)
{
    if (text == m_text)
        return;
    m_text = text;
    const quint64 generation = ++m_generation;
    Q_EMIT textChanged();
    if (m_text.size() <= maxWholeLength) {
        take(cut(m_text));
        return;
    }
    // Cutting 5 M characters takes about 6 ms: on a worker, while the screen draws.
    m_starts.clear();
    m_widest = -1;
    m_ready = false;
    Q_EMIT rowsChanged();
    cutLater(m_text, generation);
}

QCoro::Task<> DocumentLines::cutLater(QString text, quint64 generation)
{
    QPointer<DocumentLines> self(this);
    // Started in a statement of its own: g++ 12 destroys a lambda made inside a co_await
    // expression twice.
    const QFuture<Rows> cutting = OffThread::compute([text = std::move(text)] { return cut(text); });
    Rows rows = co_await cutting;
    if (self && m_generation == generation)
        take(std::move(rows));
}

void DocumentLines::take(Rows rows)
{
    m_starts = std::move(rows.starts);
    m_widest = rows.widest;
    m_ready = true;
    Q_EMIT rowsChanged();
}

QString DocumentLines::row(int index) const
{
    if (index < 0 || index >= m_starts.size())
        return {};
    const qsizetype start = m_starts.at(index);
    qsizetype end = index + 1 < m_starts.size() ? m_starts.at(index + 1) : m_text.size();
    if (end > start && m_text.at(end - 1) == QLatin1Char('\n'))
        --end;
    return m_text.mid(start, end - start);
}

void DocumentLines::copy() const
{
    QGuiApplication::clipboard()->setText(m_text);
}
