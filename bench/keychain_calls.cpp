// SPDX-License-Identifier: MIT
// Times the secret store's three operations against the session's keyring (run it inside
// `tests/support/isolated --keyring`), and marks them on the bus so that a bus monitor can count
// each one's messages.
//   bench_keychain_calls [--cycles N]   medians of N save / load / clear cycles
//   bench_keychain_calls --store        saves one session and ends
//   bench_keychain_calls --first        one load as the first call of the process (the start)
// With --json the figures are one JSON object on one line instead (milliseconds, wall time):
// {"save": …, "replacingSave": …, "load": …, "emptyLoad": …, "clear": …}, or {"firstLoad": …,
// "found": true|false}.
//   bench_keychain_calls --marked       save, load, save over it, clear, load of nothing, each
//                                       once, between bus markers (the first save opens the way)
// A marker is a GetNameOwner call for "tarvoid.mark.<what>.begin" (or ".end") on the bus.
#include <gio/gio.h>

#include "AppStartup.h"
#include "KeychainStore.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <vector>

namespace {

AuthSession sampleSession()
{
    return AuthSession{QString(900, QLatin1Char('a')), QString(64, QLatin1Char('r')), QString(1200, QLatin1Char('i')),
                       Timestamp{722592000.5}, QStringLiteral("{\n  \"sub\" : \"user-1\"\n}"),
                       QStringLiteral("{\n  \"sub\" : \"user-1\"\n}")};
}

void mark(const char *what, const char *edge)
{
    GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus)
        return;
    const QByteArray name = QByteArray("tarvoid.mark.") + what + '.' + edge;
    GVariant *reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetNameOwner",
                                                  g_variant_new("(s)", name.constData()), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    if (reply)
        g_variant_unref(reply);
    g_object_unref(bus);
}

/// Wall time and the calling thread's own CPU time of one call.
struct Timing {
    double wallMs;
    double cpuMs;
};

double threadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

Timing timed(const std::function<void()> &call)
{
    QElapsedTimer timer;
    const double cpuStart = threadCpuMs();
    timer.start();
    call();
    return {double(timer.nsecsElapsed()) / 1e6, threadCpuMs() - cpuStart};
}

double median(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    const size_t n = samples.size();
    return n == 0 ? 0 : n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
}

/// The wall time, and the part of it the calling thread spent computing (the rest it waited
/// for the keyring daemon).
void report(const char *what, const std::vector<Timing> &samples)
{
    std::vector<double> wall, cpu;
    for (const Timing &t : samples) {
        wall.push_back(t.wallMs);
        cpu.push_back(t.cpuMs);
    }
    const auto [low, high] = std::minmax_element(wall.begin(), wall.end());
    std::printf("%-22s median %7.2f ms  (min %6.2f, max %6.2f, n %zu); on the calling thread's CPU %6.2f ms\n",
                what, median(wall), *low, *high, samples.size(), median(cpu));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    const AuthSession session = sampleSession();
    // One store, as the app has: its calls share one connection to the service.
    const KeychainStore store = AppStartup::sessionStore();

    if (arguments.contains(QStringLiteral("--store"))) {
        store.save(session);
        return store.load() == session ? 0 : 1;
    }

    const bool json = arguments.contains(QStringLiteral("--json"));
    if (arguments.contains(QStringLiteral("--first"))) {
        bool found = false;
        const Timing t = timed([&] { found = store.load().has_value(); });
        if (json)
            std::printf("{\"firstLoad\": %.3f, \"found\": %s}\n", t.wallMs, found ? "true" : "false");
        else
            std::printf("first load (%s) %.2f ms, on the calling thread's CPU %.2f ms\n",
                        found ? "a session" : "nothing stored", t.wallMs, t.cpuMs);
        return 0;
    }

    if (arguments.contains(QStringLiteral("--marked"))) {
        const std::pair<const char *, std::function<void()>> steps[] = {
            {"first_save", [&] { store.save(session); }},
            {"load", [&] { (void)store.load(); }},
            {"replacing_save", [&] { store.save(session); }},
            {"clear", [&] { store.clear(); }},
            {"empty_load", [&] { (void)store.load(); }},
        };
        for (const auto &[what, call] : steps) {
            mark(what, "begin");
            call();
            mark(what, "end");
        }
        return 0;
    }

    int cycles = 50;
    const qsizetype at = arguments.indexOf(QStringLiteral("--cycles"));
    if (at >= 0 && at + 1 < arguments.size())
        cycles = arguments.at(at + 1).toInt();

    std::vector<Timing> saves, replacingSaves, loads, emptyLoads, clears;
    store.clear();
    for (int i = 0; i < cycles; ++i) {
        emptyLoads.push_back(timed([&] { (void)store.load(); }));
        saves.push_back(timed([&] { store.save(session); }));
        replacingSaves.push_back(timed([&] { store.save(session); }));
        loads.push_back(timed([&] {
            if (store.load() != session)
                std::fputs("load gave something else\n", stderr);
        }));
        clears.push_back(timed([&] { store.clear(); }));
    }
    if (json) {
        const auto wall = [](const std::vector<Timing> &samples) {
            std::vector<double> ms;
            for (const Timing &t : samples)
                ms.push_back(t.wallMs);
            return median(ms);
        };
        std::printf("{\"save\": %.3f, \"replacingSave\": %.3f, \"load\": %.3f, \"emptyLoad\": %.3f, \"clear\": %.3f}\n",
                    wall(saves), wall(replacingSaves), wall(loads), wall(emptyLoads), wall(clears));
        return 0;
    }
    report("save (nothing stored)", saves);
    report("save (replacing one)", replacingSaves);
    report("load (one item)", loads);
    report("load (nothing stored)", emptyLoads);
    report("clear (one item)", clears);
    return 0;
}
