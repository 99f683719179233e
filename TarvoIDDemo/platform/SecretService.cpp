// SPDX-License-Identifier: MIT
// GLib and libsecret first: their headers use names that Qt's keyword macros would replace.
// The D-Bus-path calls (secret-paths.h) are behind libsecret's "unstable" switch; they have
// kept their form since libsecret 0.18.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include "SecretService.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include <dlfcn.h>

// Only libsecret's Secret Service proxy and its D-Bus-path calls are used here (secret_service_*),
// never the secret_password_* calls: those go through libsecret's backend switch, which can
// pick a local file (SECRET_BACKEND=file, or inside a Flatpak sandbox). The session bus is the
// only way in or out, so nothing is ever written to a file.
//
// Items and collections are handled by their object paths, not through proxies of their own:
// a proxy costs round trips to load its properties and subscribe to its signals, and every
// call here needs a path and at most one property.

using Clock = std::chrono::steady_clock;
using ItemKey = SecretItemStore::ItemKey;

namespace {

// libsecret, and GIO and GObject with it, are loaded when a store is first used, on the thread
// that uses it (a KeychainStore's own), not with the executable: the window's thread never
// maps or relocates them, and the libraries it loads later never search them. GLib itself is
// linked, as Qt's event loop has it loaded anyway. Every libsecret, GIO and GObject function
// called here is one of these.
#define TARVOID_SECRET_CALLS(X) \
    X(g_object_ref) X(g_object_unref) X(g_cancellable_new) X(g_cancellable_cancel) \
    X(g_signal_connect_data) X(g_signal_stop_emission_by_name) \
    X(g_dbus_proxy_get_connection) X(g_dbus_proxy_get_name) X(g_dbus_connection_set_exit_on_close) \
    X(g_dbus_connection_call) X(g_dbus_connection_call_finish) X(g_dbus_error_get_remote_error) \
    X(g_dbus_error_strip_remote_error) \
    X(secret_service_get_type) X(secret_service_open) X(secret_service_open_finish) \
    X(secret_service_search_for_dbus_paths) X(secret_service_search_for_dbus_paths_finish) \
    X(secret_service_get_secret_for_dbus_path) X(secret_service_get_secret_for_dbus_path_finish) \
    X(secret_service_read_alias_dbus_path) X(secret_service_read_alias_dbus_path_finish) \
    X(secret_service_create_item_dbus_path) X(secret_service_create_item_dbus_path_finish) \
    X(secret_service_delete_item_dbus_path) X(secret_service_delete_item_dbus_path_finish) \
    X(secret_service_ensure_session) X(secret_service_ensure_session_finish) X(secret_service_encode_dbus_secret) \
    X(secret_service_prompt_at_dbus_path) X(secret_service_prompt_at_dbus_path_finish) \
    X(secret_value_new) X(secret_value_get) X(secret_value_unref)

/// The library's functions, each with its declared type. All of them or none: a library that
/// cannot be loaded, or lacks one of them, leaves them all null and says why in `error`.
struct Library {
#define TARVOID_DECLARE(name) decltype(&::name) name = nullptr;
    TARVOID_SECRET_CALLS(TARVOID_DECLARE)
#undef TARVOID_DECLARE
    QByteArray error;

    bool loaded() const { return error.isEmpty(); }
};

constexpr const char *libraryName = "libsecret-1.so.0";

Library load()
{
    Library library;
    // Never closed: GLib's types, once registered, cannot be unloaded.
    void *handle = dlopen(libraryName, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        library.error = dlerror();
        return library;
    }
#define TARVOID_RESOLVE(name) \
    library.name = reinterpret_cast<decltype(library.name)>(dlsym(handle, #name)); \
    if (!library.name) { \
        library = Library{}; \
        library.error = QByteArray(libraryName) + " has no " #name; \
        return library; \
    }
    TARVOID_SECRET_CALLS(TARVOID_RESOLVE)
#undef TARVOID_RESOLVE
    return library;
}

/// The library, loaded by the first call of the process. A library that is missing makes every
/// call fail, as a Secret Service that is not running does, and says why on stderr once.
const Library &secret()
{
    static const Library library = [] {
        Library loaded = load();
        if (!loaded.loaded())
            std::fprintf(stderr, "TarvoIDDemo: the Secret Service cannot be used: %s\n", loaded.error.constData());
        return loaded;
    }();
    return library;
}

void unrefObject(gpointer object)
{
    secret().g_object_unref(object);
}

void unrefValue(SecretValue *value)
{
    secret().secret_value_unref(value);
}

} // namespace

/// The way to the service that every call of one store shares: a private main context, on which
/// all its libsecret calls complete, and the service proxy with its encrypted session, kept from
/// one call to the next. Opening them costs a bus connection, several round trips and a key
/// exchange; a call on them costs only its own requests. A proxy that fails a call is dropped
/// and the next one opened afresh.
struct SecretServiceStore::Channel {
    GMainContext *context = g_main_context_new();
    SecretService *service = nullptr;
    /// The default collection's object path as `service` named it (empty: it has none), once
    /// read; the alias is read again with each new proxy.
    std::optional<QByteArray> defaultCollection;
    /// libsecret reports through GError, which is handled here; it also has a few warnings of
    /// its own. They are kept off stderr: the app writes no log lines but its own two.
    guint logHandler = g_log_set_handler(
        "libsecret", GLogLevelFlags(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
        [](const gchar *, GLogLevelFlags, const gchar *, gpointer) {}, nullptr);

    ~Channel()
    {
        // What the proxy leaves to do when it goes runs on its context.
        g_main_context_push_thread_default(context);
        if (service)
            unrefObject(service);
        while (g_main_context_iteration(context, FALSE)) {
        }
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
        g_log_remove_handler("libsecret", logHandler);
    }
};

namespace {

template <auto release>
struct Release {
    template <typename T>
    void operator()(T *pointer) const { release(pointer); }
};
template <typename T>
using Owned = std::unique_ptr<T, Release<unrefObject>>;
using Attributes = std::unique_ptr<GHashTable, Release<g_hash_table_unref>>;
using Value = std::unique_ptr<SecretValue, Release<unrefValue>>;

using Paths = std::unique_ptr<gchar *, Release<g_strfreev>>;
using Text = std::unique_ptr<gchar, Release<g_free>>;
using Properties = std::unique_ptr<GHashTable, Release<g_hash_table_unref>>;
using Variant = std::unique_ptr<GVariant, Release<g_variant_unref>>;

/// After the deadline the pending call is cancelled and given this long to wind down.
constexpr std::chrono::milliseconds cancelGrace{250};

/// The two attributes of every item. The schema name is not matched: an item with the same
/// service and account counts as the same item whoever wrote it (secret-tool store, say).
/// The name below is never looked at for that reason; the items this store writes carry the
/// schema name of their service, schemaName().
const SecretSchema &itemSchema()
{
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "Session";
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return schema;
}

/// The schema name of the items of `service` (the app identifier): "<service>.Session".
QByteArray schemaName(const QString &service)
{
    return (service + QStringLiteral(".Session")).toUtf8();
}

Attributes attributesFor(const ItemKey &key)
{
    Attributes attributes(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    g_hash_table_insert(attributes.get(), g_strdup("service"), g_strdup(key.service.toUtf8().constData()));
    g_hash_table_insert(attributes.get(), g_strdup("account"), g_strdup(key.account.toUtf8().constData()));
    return attributes;
}

using Channel = SecretServiceStore::Channel;

/// One store operation with its deadline. Its libsecret calls run on its channel's context,
/// made the thread's default while the operation lives, so their completions are dispatched
/// there. The caller's thread iterates that context alone until each call completes or the
/// deadline passes; Qt's event loop does not run meanwhile. The operation also keeps why it
/// failed, in the service's words where it gave any.
class Operation
{
public:
    explicit Operation(Channel &channel)
        : m_channel(channel)
        , m_deadline(Clock::now() + SecretServiceStore::callTimeout)
        , m_cancellable(secret().g_cancellable_new())
    {
        g_main_context_push_thread_default(m_channel.context);
        dispatchQueued();
    }
    ~Operation()
    {
        dispatchQueued();
        g_main_context_pop_thread_default(m_channel.context);
    }
    Operation(const Operation &) = delete;
    Operation &operator=(const Operation &) = delete;

    Channel &channel() const { return m_channel; }

    /// Starts one asynchronous call, `start(cancellable, callback, userData)`, and waits for it.
    /// Null when the deadline passed first (the failure then says so).
    template <typename Start>
    Owned<GAsyncResult> run(Start &&start)
    {
        if (Clock::now() >= m_deadline) {
            fail(QStringLiteral("the Secret Service did not answer within %1 ms")
                     .arg(std::chrono::milliseconds(SecretServiceStore::callTimeout).count()));
            return {};
        }
        // Shared with the completion, which may come after an abandoned wait (or never).
        auto pending = std::make_shared<Pending>();
        start(m_cancellable.get(), &complete, new std::shared_ptr<Pending>(pending));
        iterate(*pending, std::chrono::ceil<std::chrono::milliseconds>(m_deadline - Clock::now()));
        if (!pending->result) {
            secret().g_cancellable_cancel(m_cancellable.get());
            iterate(*pending, cancelGrace);
            // The calls after this one need a cancellable that is not cancelled.
            m_cancellable.reset(secret().g_cancellable_new());
            if (!pending->result)
                fail(QStringLiteral("the Secret Service did not answer in time"));
        }
        return std::move(pending->result);
    }

    /// Gives the operation `bound` from now, when that ends later than its deadline: the time
    /// a person has to answer a prompt of the service.
    void extendDeadline(std::chrono::milliseconds bound) { m_deadline = std::max(m_deadline, Clock::now() + bound); }

    /// Notes why the operation failed; the last reason counts.
    void fail(QString reason) { m_failure = std::move(reason); }
    /// Notes the reason of `error` (and frees it); false, for the caller to return.
    bool fail(GError *error, const char *fallback)
    {
        if (error) {
            // The service no longer knows the session the call named, so it cannot decode the
            // secret sent in it: KWallet now and then drops one that another proxy on the same
            // connection closed ("Can't find session …", as org.freedesktop.DBus.Error.
            // UnknownObject). libsecret's own calls hand the error on without its D-Bus name,
            // so the text tells there; the calls made here get it as GDBus gives it, the name
            // in front of the text ("GDBus.Error:<name>: <text>"), which goes first.
            const Text name(secret().g_dbus_error_get_remote_error(error));
            secret().g_dbus_error_strip_remote_error(error);
            if ((name && g_str_equal(name.get(), "org.freedesktop.Secret.Error.NoSession"))
                || (error->message && g_str_has_prefix(error->message, "Can't find session")))
                sessionFailed = true;
        }
        fail(error && error->message ? QString::fromUtf8(error->message) : QString::fromUtf8(fallback));
        if (error)
            g_error_free(error);
        return false;
    }
    const QString &failure() const { return m_failure; }

    /// Set when the encrypted session could not be opened, or a secret sent in it could not be
    /// decoded: a fault of that session, which a new one may not have.
    bool sessionFailed = false;

private:
    struct Pending {
        Owned<GAsyncResult> result;
    };

    static void complete(GObject *, GAsyncResult *result, gpointer data)
    {
        std::unique_ptr<std::shared_ptr<Pending>> pending(static_cast<std::shared_ptr<Pending> *>(data));
        (*pending)->result.reset(static_cast<GAsyncResult *>((secret().g_object_ref)(result)));
    }

    /// What arrived while nobody iterated the context (the service's signals, which keep the
    /// proxy's properties current, and completions of calls abandoned at a deadline), and what
    /// the finished calls left to do (GDBus runs the clean-up of a dropped signal subscription
    /// on its context).
    void dispatchQueued()
    {
        while (g_main_context_iteration(m_channel.context, FALSE)) {
        }
    }

    /// Iterates the context until the call has completed or `timeout` has passed.
    void iterate(const Pending &pending, std::chrono::milliseconds timeout)
    {
        bool expired = false;
        GSource *timer = g_timeout_source_new(guint(std::max<std::chrono::milliseconds::rep>(timeout.count(), 0)));
        g_source_set_callback(
            timer,
            [](gpointer flag) -> gboolean {
                *static_cast<bool *>(flag) = true;
                return G_SOURCE_REMOVE;
            },
            &expired, nullptr);
        g_source_attach(timer, m_channel.context);
        while (!pending.result && !expired)
            g_main_context_iteration(m_channel.context, TRUE);
        g_source_destroy(timer);
        g_source_unref(timer);
    }

    Channel &m_channel;
    Clock::time_point m_deadline;
    Owned<GCancellable> m_cancellable;
    QString m_failure;
};

/// A new proxy of the service on the session bus, without a session yet: one is opened (a key
/// exchange) before a call first moves a secret, and kept with the proxy. A load that finds
/// nothing never needs one.
Owned<SecretService> openService(Operation &operation)
{
    const auto opened = operation.run([&](GCancellable *cancellable, GAsyncReadyCallback done, gpointer data) {
        secret().secret_service_open(secret().secret_service_get_type(), nullptr, SECRET_SERVICE_NONE, cancellable, done, data);
    });
    if (!opened)
        return {};
    GError *error = nullptr;
    Owned<SecretService> service(secret().secret_service_open_finish(opened.get(), &error));
    if (service) {
        // GIO's shared session-bus connection ends the process when the bus goes away; a
        // vanished keyring is a failed call here, not a reason to quit.
        // The service's signals and property changes stop before libsecret's own handlers:
        // its CollectionCreated and CollectionDeleted handler reads the cached Collections,
        // which GDBus drops when the name changes owner, and crashes on its absence (a kept
        // proxy once KeePassXC was restarted). Nothing here reads either.
        secret().g_signal_connect_data(
            service.get(), "g-signal",
            G_CALLBACK(+[](GDBusProxy *proxy, gchar *, gchar *, GVariant *, gpointer) {
                secret().g_signal_stop_emission_by_name(proxy, "g-signal");
            }),
            nullptr, nullptr, GConnectFlags(0));
        secret().g_signal_connect_data(
            service.get(), "g-properties-changed",
            G_CALLBACK(+[](GDBusProxy *proxy, GVariant *, GStrv, gpointer) {
                secret().g_signal_stop_emission_by_name(proxy, "g-properties-changed");
            }),
            nullptr, nullptr, GConnectFlags(0));
        secret().g_dbus_connection_set_exit_on_close(
            secret().g_dbus_proxy_get_connection(reinterpret_cast<GDBusProxy *>(service.get())), FALSE);
    } else {
        operation.fail(error, "the Secret Service cannot be reached");
    }
    return service;
}

/// Opens the proxy's encrypted session unless it has one. False when the service refused it
/// (KWallet now and then refuses a key exchange with "Client public key size is invalid").
bool ensureSession(Operation &operation, SecretService *service)
{
    const auto ensured = operation.run([&](GCancellable *cancellable, GAsyncReadyCallback done, gpointer data) {
        secret().secret_service_ensure_session(service, cancellable, done, data);
    });
    if (!ensured)
        return false;
    GError *error = nullptr;
    if (secret().secret_service_ensure_session_finish(service, ensured.get(), &error))
        return true;
    operation.sessionFailed = true;
    return operation.fail(error, "the Secret Service opened no session");
}

/// Runs `attempt(service)` with the channel's proxy, opened first when there is none. The
/// attempt gives nothing when the service failed it (an error or the deadline); the proxy is
/// then dropped. A kept proxy may have failed only because it outlived its service: a keyring
/// daemon that was restarted has neither the session nor the bus name owner the proxy knew.
/// So an attempt that failed on a kept proxy is made once more on a new one, within the same
/// deadline. One that failed on a new proxy is made once more only when its encrypted session
/// failed (it could not be opened, or a secret in it could not be decoded), on a new proxy and
/// session.
template <typename Attempt>
auto withService(Operation &operation, Attempt &&attempt) -> decltype(attempt(nullptr))
{
    Channel &shared = operation.channel();
    bool sessionRetried = false;
    for (;;) {
        const bool kept = shared.service != nullptr;
        if (!kept) {
            shared.service = openService(operation).release();
            shared.defaultCollection.reset();
            if (!shared.service)
                return std::nullopt;
        }
        operation.sessionFailed = false;
        auto outcome = attempt(shared.service);
        if (outcome)
            return outcome;
        unrefObject(std::exchange(shared.service, nullptr));
        if (kept)
            continue;
        if (!operation.sessionFailed || std::exchange(sessionRetried, true))
            return outcome;
    }
}

/// A method call on the proxy's connection to the object at `path`; its reply, or null when
/// the call failed (the failure noted).
Variant callMethod(Operation &operation, SecretService *service, const char *path, const char *interface,
                   const char *method, GVariant *parameters, const GVariantType *replyType)
{
    auto *proxy = reinterpret_cast<GDBusProxy *>(service);
    GDBusConnection *connection = secret().g_dbus_proxy_get_connection(proxy);
    // Owned here until the call takes it; a call never started must not leak it.
    const Variant arguments(g_variant_ref_sink(parameters));
    const auto called = operation.run([&](GCancellable *cancellable, GAsyncReadyCallback done, gpointer data) {
        secret().g_dbus_connection_call(connection, secret().g_dbus_proxy_get_name(proxy), path, interface, method,
                                        arguments.get(), replyType, G_DBUS_CALL_FLAGS_NONE, -1, cancellable, done, data);
    });
    if (!called)
        return {};
    GError *error = nullptr;
    Variant reply(secret().g_dbus_connection_call_finish(connection, called.get(), &error));
    if (!reply)
        operation.fail(error, "the Secret Service failed the call");
    return reply;
}

/// A property of the object at `path`, read with one call on the proxy's connection.
Variant readProperty(Operation &operation, SecretService *service, const char *path, const char *interface,
                     const char *name)
{
    const Variant reply = callMethod(operation, service, path, "org.freedesktop.DBus.Properties", "Get",
                                     g_variant_new("(ss)", interface, name), G_VARIANT_TYPE("(v)"));
    if (!reply)
        return {};
    GVariant *value = nullptr;
    g_variant_get(reply.get(), "(v)", &value);
    return Variant(value);
}

constexpr std::chrono::milliseconds promptTimeout = SecretServiceStore::promptTimeout;

/// Unlocks the collections or items at `paths` (none: nothing to do). A service that needs no
/// dialog for it (KWallet once its wallet is open) unlocks them at once; one that answers with
/// a prompt gets it run, so that the person sees the service's own dialog, for at most
/// promptTimeout. False when they are not all unlocked: the service refused, or the dialog was
/// dismissed or not answered in time.
bool unlock(Operation &operation, SecretService *service, const std::vector<const char *> &paths)
{
    if (paths.empty())
        return true;
    GVariantBuilder objects;
    g_variant_builder_init(&objects, G_VARIANT_TYPE("ao"));
    for (const char *path : paths)
        g_variant_builder_add(&objects, "o", path);
    const Variant reply = callMethod(operation, service, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                                     "Unlock", g_variant_new("(ao)", &objects), G_VARIANT_TYPE("(aoo)"));
    if (!reply)
        return false;
    Variant unlocked;
    const gchar *prompt = nullptr;
    {
        GVariant *list = nullptr;
        g_variant_get(reply.get(), "(@ao&o)", &list, &prompt);
        unlocked.reset(list);
    }
    if (!g_str_equal(prompt, "/")) {
        operation.extendDeadline(promptTimeout);
        const auto prompted = operation.run([&](GCancellable *cancellable, GAsyncReadyCallback done, gpointer data) {
            secret().secret_service_prompt_at_dbus_path(service, prompt, G_VARIANT_TYPE("ao"), cancellable, done, data);
        });
        if (!prompted)
            return false;
        GError *error = nullptr;
        Variant result(secret().secret_service_prompt_at_dbus_path_finish(service, prompted.get(), &error));
        if (!result)
            return operation.fail(error, "the unlock dialog of the Secret Service was dismissed");
        // Together with the ones unlocked without a dialog.
        GVariantBuilder all;
        g_variant_builder_init(&all, G_VARIANT_TYPE("ao"));
        for (const Variant *list : {&unlocked, &result}) {
            GVariantIter iter;
            g_variant_iter_init(&iter, list->get());
            const gchar *path = nullptr;
            while (g_variant_iter_next(&iter, "&o", &path))
                g_variant_builder_add(&all, "o", path);
        }
        unlocked.reset(g_variant_ref_sink(g_variant_builder_end(&all)));
    }
    for (const char *path : paths) {
        bool found = false;
        GVariantIter iter;
        g_variant_iter_init(&iter, unlocked.get());
        const gchar *done = nullptr;
        while (!found && g_variant_iter_next(&iter, "&o", &done))
            found = g_str_equal(done, path);
        if (!found) {
            // libsecret hands a dismissed prompt's empty result on as it came.
            operation.fail(g_str_equal(prompt, "/")
                               ? QStringLiteral("the Secret Service did not unlock %1").arg(QString::fromUtf8(path))
                               : QStringLiteral("the unlock dialog of the Secret Service was dismissed"));
            return false;
        }
    }
    return true;
}

std::vector<const char *> pathList(const Paths &paths)
{
    std::vector<const char *> list;
    for (gchar **path = paths.get(); path && *path; ++path)
        list.push_back(*path);
    return list;
}

/// The default collection's object path, empty when the service has none; nothing when it
/// failed to say. Read once per proxy.
std::optional<QByteArray> defaultCollection(Operation &operation, SecretService *service)
{
    std::optional<QByteArray> &known = operation.channel().defaultCollection;
    if (known)
        return known;
    const auto aliased = operation.run([&](GCancellable *cancellable, GAsyncReadyCallback done, gpointer data) {
        secret().secret_service_read_alias_dbus_path(service, SECRET_COLLECTION_DEFAULT, cancellable, done, data);
    });
    if (!aliased)
        return std::nullopt;
    GError *error = nullptr;
    const Text collection(secret().secret_service_read_alias_dbus_path_finish(service, aliased.get(), &error));
    if (error) {
        operation.fail(error, "the Secret Service failed to name its default collection");
        return std::nullopt;
    }
    known = collection ? QByteArray(collection.get()) : QByteArray();
    return known;
}

/// Unlocks the default collection where it is locked, before anything searches it: KeePassXC
/// answers a search of a locked database only once a person has unlocked it in its window,
/// which a call's bound would cut short, while an unlock comes with a prompt that has its own.
/// False when it stays locked or the service failed.
bool unlockDefaultCollection(Operation &operation, SecretService *service)
{
    const std::optional<QByteArray> collection = defaultCollection(operation, service);
    if (!collection)
        return false;
    if (collection->isEmpty())
        return true;
    const Variant locked =
        readProperty(operation, service, collection->constData(), "org.freedesktop.Secret.Collection", "Locked");
    if (!locked || !g_variant_is_of_type(locked.get(), G_VARIANT_TYPE_BOOLEAN))
        return false;
    return !g_variant_get_boolean(locked.get()) || unlock(operation, service, {collection->constData()});
}

/// The object paths of the items with the key: the unlocked ones, and then the locked ones
/// once they are unlocked (the service's dialog run where it has one).
struct Found {
    std::vector<const char *> items;
    Paths unlocked;
    Paths locked;
};

/// Nothing when the search failed or a locked item of the key could not be unlocked.
std::optional<Found> search(Operation &operation, SecretService *service, const ItemKey &key)
{
    if (!unlockDefaultCollection(operation, service))
        return std::nullopt;
    const Attributes attributes = attributesFor(key);
    const auto searched = operation.run([&](GCancellable *cancellable, GAsyncReadyCallback done, gpointer data) {
        secret().secret_service_search_for_dbus_paths(service, &itemSchema(), attributes.get(), cancellable, done, data);
    });
    if (!searched)
        return std::nullopt;
    gchar **unlocked = nullptr;
    gchar **locked = nullptr;
    GError *error = nullptr;
    if (!secret().secret_service_search_for_dbus_paths_finish(service, searched.get(), &unlocked, &locked, &error)) {
        operation.fail(error, "the Secret Service failed the search");
        return std::nullopt;
    }
    Found found{{}, Paths(unlocked), Paths(locked)};
    found.items = pathList(found.unlocked);
    const std::vector<const char *> lockedItems = pathList(found.locked);
    if (!unlock(operation, service, lockedItems))
        return std::nullopt;
    found.items.insert(found.items.end(), lockedItems.begin(), lockedItems.end());
    return found;
}

/// The D-Bus properties of a new item: its label and attributes. The attributes include the
/// schema name, as libsecret's own item calls store it (matching ignores it).
Properties itemProperties(const ItemKey &key, const QString &label)
{
    Properties properties(g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, GDestroyNotify(g_variant_unref)));
    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&attributes, "{ss}", "service", key.service.toUtf8().constData());
    g_variant_builder_add(&attributes, "{ss}", "account", key.account.toUtf8().constData());
    g_variant_builder_add(&attributes, "{ss}", "xdg:schema", schemaName(key.service).constData());
    g_hash_table_insert(properties.get(), gpointer("org.freedesktop.Secret.Item.Attributes"),
                        g_variant_ref_sink(g_variant_builder_end(&attributes)));
    g_hash_table_insert(properties.get(), gpointer("org.freedesktop.Secret.Item.Label"),
                        g_variant_ref_sink(g_variant_new_string(label.toUtf8().constData())));
    return properties;
}

/// Creates the item in the default collection, which the search before has unlocked. False
/// when it is not stored: there is no default collection (making one would need a prompt of
/// its own), or the service failed the call.
bool createItem(Operation &operation, SecretService *service, const Properties &properties, const Value &value)
{
    // Unlocked by the search before.
    const std::optional<QByteArray> known = defaultCollection(operation, service);
    if (!known)
        return false;
    if (known->isEmpty()) {
        operation.fail(QStringLiteral("the Secret Service has no default collection"));
        return false;
    }
    const QByteArray collection = *known;
    if (!ensureSession(operation, service))
        return false;

    // The Secret Service has no accessibility classes (readable after first unlock, this
    // device only): the item is readable while its collection is unlocked, which the
    // desktop does at login, and it lives in this user's keyring on this machine.
    const auto created = operation.run([&](GCancellable *cancellable, GAsyncReadyCallback done, gpointer userData) {
        secret().secret_service_create_item_dbus_path(service, collection.constData(), properties.get(), value.get(),
                                                      SECRET_ITEM_CREATE_NONE, cancellable, done, userData);
    });
    if (!created)
        return false;
    GError *error = nullptr;
    const Text item(secret().secret_service_create_item_dbus_path_finish(service, created.get(), &error));
    if (!item)
        return operation.fail(error, "the Secret Service did not create the item");
    return true;
}

/// Replaces the secret of the item at `path`, which keeps its path, label and attributes: the
/// item's SetSecret, with the value encoded for the proxy's session.
bool setSecret(Operation &operation, SecretService *service, const char *path, const Value &value)
{
    if (!ensureSession(operation, service))
        return false;
    GVariant *encoded = secret().secret_service_encode_dbus_secret(service, value.get());
    if (!encoded) {
        operation.sessionFailed = true;
        operation.fail(QStringLiteral("the secret could not be encoded for the Secret Service's session"));
        return false;
    }
    return bool(callMethod(operation, service, path, "org.freedesktop.Secret.Item", "SetSecret",
                           g_variant_new("(@(oayays))", encoded), nullptr));
}

/// Deletes the items at `paths` but the first `keep` of them. False when the service failed.
bool deleteItems(Operation &operation, SecretService *service, const std::vector<const char *> &paths,
                 std::size_t keep = 0)
{
    for (std::size_t i = keep; i < paths.size(); ++i) {
        const auto deleted = operation.run([&](GCancellable *cancellable, GAsyncReadyCallback done, gpointer data) {
            secret().secret_service_delete_item_dbus_path(service, paths[i], cancellable, done, data);
        });
        if (!deleted)
            return false;
        GError *error = nullptr;
        if (!secret().secret_service_delete_item_dbus_path_finish(service, deleted.get(), &error))
            return operation.fail(error, "the Secret Service did not delete the item");
    }
    return true;
}

} // namespace

SecretServiceStore::SecretServiceStore()
    : m_channel(std::make_unique<Channel>())
{
}

SecretServiceStore::~SecretServiceStore() = default;

std::optional<QByteArray> SecretServiceStore::copyMatching(const ItemKey &key)
{
    if (!secret().loaded())
        return std::nullopt;
    Operation operation(*m_channel);
    // Outer nothing: the service failed; inner nothing: it holds no item with the key.
    const auto outcome = withService(operation, [&](SecretService *service) -> std::optional<std::optional<QByteArray>> {
        const std::optional<Found> found = search(operation, service, key);
        if (!found)
            return std::nullopt;
        if (found->items.empty())
            return std::optional<QByteArray>();
        if (!ensureSession(operation, service))
            return std::nullopt;
        const char *path = found->items.front();
        const auto got = operation.run([&](GCancellable *cancellable, GAsyncReadyCallback done, gpointer data) {
            secret().secret_service_get_secret_for_dbus_path(service, path, cancellable, done, data);
        });
        if (!got)
            return std::nullopt;
        GError *error = nullptr;
        const Value value(secret().secret_service_get_secret_for_dbus_path_finish(service, got.get(), &error));
        if (error) {
            operation.fail(error, "the Secret Service did not give the secret");
            return std::nullopt;
        }
        // An unlocked item without a secret: the service's answer could not be decoded in
        // this session (or the item was locked again meanwhile).
        if (!value) {
            operation.sessionFailed = true;
            operation.fail(QStringLiteral("the secret could not be decoded"));
            return std::nullopt;
        }
        gsize length = 0;
        const gchar *bytes = secret().secret_value_get(value.get(), &length);
        return std::optional<QByteArray>(QByteArray(bytes, qsizetype(length)));
    });
    return outcome.value_or(std::nullopt);
}

WriteOutcome SecretServiceStore::add(const ItemKey &key, const QString &label, const QByteArray &data)
{
    return write(key, label, data, Write::add);
}

WriteOutcome SecretServiceStore::replace(const ItemKey &key, const QString &label, const QByteArray &data)
{
    return write(key, label, data, Write::replace);
}

WriteOutcome SecretServiceStore::write(const ItemKey &key, const QString &label, const QByteArray &data, Write how)
{
    if (!secret().loaded())
        return {false, QStringLiteral("libsecret cannot be loaded")};
    Operation operation(*m_channel);
    const Properties properties = itemProperties(key, label);
    const Value value(secret().secret_value_new(data.constData(), gssize(data.size()), "text/plain"));
    // Nothing: the service failed; false: the item is not stored.
    const auto outcome = withService(operation, [&](SecretService *service) -> std::optional<bool> {
        const std::optional<Found> existing = search(operation, service, key);
        if (!existing)
            return std::nullopt;
        if (existing->items.empty())
            return createItem(operation, service, properties, value) ? std::optional(true) : std::nullopt;
        if (how == Write::add) {
            operation.fail(QStringLiteral("an item with the key exists already"));
            return false;
        }
        // The item there gets the new secret in place, so the key always has one; any others
        // of the key (another writer's, with attributes of its own) go after.
        if (!setSecret(operation, service, existing->items.front(), value))
            return std::nullopt;
        if (!deleteItems(operation, service, existing->items, 1))
            return std::nullopt;
        return true;
    });
    const bool stored = outcome.value_or(false);
    return {stored, stored ? QString() : operation.failure()};
}

bool SecretServiceStore::deleteMatching(const ItemKey &key)
{
    if (!secret().loaded())
        return false;
    Operation operation(*m_channel);
    const auto outcome = withService(operation, [&](SecretService *service) -> std::optional<bool> {
        const std::optional<Found> found = search(operation, service, key);
        if (!found)
            return std::nullopt;
        if (!deleteItems(operation, service, found->items))
            return std::nullopt;
        return true;
    });
    return outcome.value_or(false);
}
