// SPDX-License-Identifier: MIT
#pragma once

#include "OIDCTypes.h"
#include "PKCEHelper.h"

#include <QCoro/QCoroTask>

#include <QCoreApplication>
#include <QThread>

#include <optional>
#include <type_traits>
#include <variant>

/// How a task ended: with its value, or with one of the app's errors.
template<typename T>
struct TaskOutcome {
    enum class Kind { value, transportError, httpStatusError, pkceError, jsonDecodingError, otherError };
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    Kind kind = Kind::value;
    /// Set when kind is value.
    std::optional<Value> value;
    /// The error's description (errorDescription(), or what() for other exceptions).
    QString description;
    /// For a TransportError.
    QNetworkReply::NetworkError transportCode = QNetworkReply::NoError;
    bool timedOut = false;
    /// For an HTTPStatusError: its code, and the status when there was one.
    HTTPStatusError::Code httpCode = HTTPStatusError::notHTTPResponse;
    std::optional<int> httpStatus;
    /// For a PKCEError.
    PKCEError::Case pkceCase = PKCEError::Case::invalidClaim;
    /// The task went on on the main thread after its last wait.
    bool resumedOnMainThread = false;

    bool ok() const { return kind == Kind::value; }
};

namespace detail {
template<typename T>
QCoro::Task<TaskOutcome<T>> captureOutcome(QCoro::Task<T> task)
{
    TaskOutcome<T> outcome;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            outcome.value = std::monostate();
        } else {
            outcome.value = co_await std::move(task);
        }
    } catch (const TransportError &e) {
        outcome.kind = TaskOutcome<T>::Kind::transportError;
        outcome.description = e.errorDescription();
        outcome.transportCode = e.code();
        outcome.timedOut = e.timedOut();
    } catch (const HTTPStatusError &e) {
        outcome.kind = TaskOutcome<T>::Kind::httpStatusError;
        outcome.description = e.errorDescription();
        outcome.httpCode = e.code();
        outcome.httpStatus = e.status();
    } catch (const PKCEError &e) {
        outcome.kind = TaskOutcome<T>::Kind::pkceError;
        outcome.description = e.errorDescription();
        outcome.pkceCase = e.kind();
    } catch (const JSONDecodingError &e) {
        outcome.kind = TaskOutcome<T>::Kind::jsonDecodingError;
        outcome.description = e.errorDescription();
    } catch (const std::exception &e) {
        outcome.kind = TaskOutcome<T>::Kind::otherError;
        outcome.description = QString::fromUtf8(e.what());
    }
    outcome.resumedOnMainThread = QThread::currentThread() == QCoreApplication::instance()->thread();
    co_return outcome;
}
} // namespace detail

/// Runs the event loop until `task` ends and says how it ended. (QCoro::waitFor on a task that
/// throws never returns; this one catches the error.)
///
///     const auto outcome = waitForOutcome(http.fetchDiscovery());
///     QVERIFY2(outcome.ok(), qPrintable(outcome.description));
template<typename T>
TaskOutcome<T> waitForOutcome(QCoro::Task<T> task)
{
    return QCoro::waitFor(detail::captureOutcome(std::move(task)));
}
