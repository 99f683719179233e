// SPDX-License-Identifier: MIT
#pragma once

#include <QDateTime>

/// A point in time as a double count of seconds since 2001-01-01 00:00:00 UTC, the form the
/// session record stores. Kept as that double so a stored value reads back bit for bit.
struct Timestamp {
    /// Seconds since 2001-01-01 00:00:00 UTC, with fraction.
    double secondsSince2001 = 0;

    /// Seconds between 1970-01-01 and 2001-01-01.
    static constexpr double unixOffset = 978307200.0;

    static Timestamp fromUnixSeconds(double unixSeconds) { return {unixSeconds - unixOffset}; }
    double unixSeconds() const { return secondsSince2001 + unixOffset; }
    /// To the millisecond, for display.
    QDateTime toDateTime() const { return QDateTime::fromMSecsSinceEpoch(qint64(unixSeconds() * 1000.0), Qt::UTC); }

    friend bool operator==(const Timestamp &, const Timestamp &) = default;
};
