// SPDX-License-Identifier: MIT
#pragma once

#include "OIDCAuthManager.h"

#include <chrono>

/// A manager environment that keeps the session in memory only (no secret service), with the
/// given transfer time-out for every request. Everything else is the production default.
inline OIDCAuthManager::Environment inMemoryEnvironment(int timeoutMs = 10000)
{
    OIDCAuthManager::Environment env;
    env.loadSession = [] { return QtFuture::makeReadyFuture(std::optional<AuthSession>()); };
    env.saveSession = [](const AuthSession &) { return QtFuture::makeReadyFuture(WriteOutcome{true, {}}); };
    env.clearSession = [] { return QtFuture::makeReadyFuture(true); };
    env.requestTimeoutMs = timeoutMs;
    env.discoveryTimeoutMs = timeoutMs;
    return env;
}

/// The same transfer time-out for every request of an OIDCHTTPClient.
inline OIDCHTTPClient::Timeouts testTimeouts(int timeoutMs = 10000)
{
    return {timeoutMs, timeoutMs};
}

/// Makes `env` keep the session in `stored`, which the caller owns and outlives the manager:
/// a stand-in for the keychain that a test can read and preset.
inline void storeSessionIn(OIDCAuthManager::Environment &env, std::optional<AuthSession> &stored)
{
    env.loadSession = [&stored] { return QtFuture::makeReadyFuture(stored); };
    env.saveSession = [&stored](const AuthSession &s) {
        stored = s;
        return QtFuture::makeReadyFuture(WriteOutcome{true, {}});
    };
    env.clearSession = [&stored] {
        stored.reset();
        return QtFuture::makeReadyFuture(true);
    };
}

/// The system clock as seconds since 1970-01-01 00:00:00 UTC, the manager's default clock.
inline double wallClock()
{
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}
