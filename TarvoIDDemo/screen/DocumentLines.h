// SPDX-License-Identifier: MIT
#pragma once

#include <QCoro/QCoroTask>

#include <QList>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

/// A document cut into the rows the JSON box shows: one row a line, split at line feeds. A
/// line longer than `maxRowLength` goes on over several rows, so that no row costs more to lay
/// out than a screenful. A large document is shown a few rows at a time from here, instead of
/// as one text item that would lay out every line before the screen could draw again.
///
/// A text longer than `maxWholeLength` is cut on a worker thread, so that cutting it holds no
/// frame: until its rows are in, `ready` is false and the document has no rows.
class DocumentLines : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    /// The whole document.
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    /// How many rows the document takes (an empty document takes one, empty; none while a long
    /// one is being cut).
    Q_PROPERTY(int count READ count NOTIFY rowsChanged)
    /// The row that is widest in columns, a wide (East Asian) character counting as two: what
    /// the box measures for its scrolling width.
    Q_PROPERTY(QString widestRow READ widestRow NOTIFY rowsChanged)
    /// Whether the rows of the text are in.
    Q_PROPERTY(bool ready READ ready NOTIFY rowsChanged)

public:
    /// Up to how many UTF-16 units a row holds.
    static constexpr qsizetype maxRowLength = 4096;
    /// Up to how many UTF-16 units a document is shown as one selectable text; a longer one is
    /// shown row by row.
    static constexpr qsizetype maxWholeLength = 16 * 1024;

    using QObject::QObject;

    QString text() const { return m_text; }
    void setText(const QString &text);
    int count() const { return int(m_starts.size()); }
    bool ready() const { return m_ready; }
    QString widestRow() const { return m_widest < 0 ? QString() : row(m_widest); }

    /// The text of row `index`, without its line feed; empty outside the document.
    Q_INVOKABLE QString row(int index) const;

    /// Puts the whole document on the clipboard.
    Q_INVOKABLE void copy() const;

    /// Where each row of a text starts, and which row is the widest (the first of the widest).
    struct Rows {
        QList<qsizetype> starts{0};
        int widest = 0;
    };
    static Rows cut(const QString &text);

Q_SIGNALS:
    void textChanged();
    void rowsChanged();

private:
    /// Cuts text number `generation` off the main thread and takes its rows, unless another
    /// text has come meanwhile.
    QCoro::Task<> cutLater(QString text, quint64 generation);
    void take(Rows rows);

    QString m_text;
    QList<qsizetype> m_starts{0};
    int m_widest = -1;
    bool m_ready = true;
    /// Counts the texts set, so that a late cut of an earlier one is dropped.
    quint64 m_generation = 0;
};
