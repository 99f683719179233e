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
    X(g_dbus_proxy_get_connection) X(g_dbus_proxy_get_name) X(g_dbus_connection_set_exit_on_close) \
    X(g_dbus_connection_call) X(g_dbus_connection_call_finish) X(g_dbus_error_get_remote_error) \
    X(secret_service_get_type) X(secret_service_open) X(secret_service_open_finish) \
    X(secret_service_search_for_dbus_paths) X(secret_service_search_for_dbus_paths_finish) \
    X(secret_service_get_secret_for_dbus_path) X(secret_service_get_secret_for_dbus_path_finish) \
    X(secret_service_read_alias_dbus_path) X(secret_service_read_alias_dbus_path_finish) \
    X(secret_service_create_item_dbus_path) X(secret_service_create_item_dbus_path_finish) \
    X(secret_service_delete_item_dbus_path) X(secret_service_delete_item_dbus_path_finish) \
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
/// deadline passes; Qt's event loop does not run meanwhile.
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
    /// Null when the deadline passed first.
    template <typename Start>
    Owned<GAsyncResult> run(Start &&start)
    {
        if (Clock::now() >= m_deadline)
            return {};
        // Shared with the completion, which may come after an abandoned wait (or never).
        auto pending = std::make_shared<Pending>();
        start(m_cancellable.get(), &complete, new std::shared_ptr<Pending>(pending));
        iterate(*pending, std::chrono::ceil<std::chrono::milliseconds>(m_deadline - Clock::now()));
        if (!pending->result) {
            secret().g_cancellable_cancel(m_cancellable.get());
            iterate(*pending, cancelGrace);
        }
        return std::move(pending->result);
    }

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
};

/// A new proxy of the service on the session bus, without a session yet: libsecret opens one
/// (a key exchange) when a call first moves a secret, and keeps it with the proxy. A load that
/// finds nothing never needs one.
Owned<SecretService> openService(Operation &operation)
{
    const auto opened = operation.run([&](GCancellable *cancellable, GAsyncReadyCallback done, gpointer data) {
        secret().secret_service_open(secret().secret_service_get_type(), nullptr, SECRET_SERVICE_NONE, cancellable, done, data);
    });
    if (!opened)
        return {};
    Owned<SecretService> service(secret().secret_service_open_finish(opened.get(), nullptr));
    if (service) {
        // GIO's shared session-bus connection ends the process when the bus goes away; a
        // vanished keyring is a failed call here, not a reason to quit.
        secret().g_dbus_connection_set_exit_on_close(
            secret().g_dbus_proxy_get_connection(reinterpret_cast<GDBusProxy *>(service.get())), FALSE);
    }
    return service;
}

/// Runs `attempt(service)` with the channel's proxy, opened first when there is none. The
/// attempt gives nothing when the service failed it (an error or the deadline); the proxy is
/// then dropped. A kept proxy may have failed only because it outlived its service: a keyring
/// daemon that was restarted has neither the session nor the bus name owner the proxy knew.
/// So an attempt that failed on a kept proxy is made once more on a new one, within the same
/// deadline; one that failed on a new proxy is not.
template <typename Attempt>
auto withService(Operation &operation, Attempt &&attempt) -> decltype(attempt(nullptr))
{
    Channel &shared = operation.channel();
    for (;;) {
        const bool kept = shared.service != nullptr;
        if (!kept) {
            shared.service = openService(operation).release();
            if (!shared.service)
                return std::nullopt;
        }
        auto outcome = attempt(shared.service);
        if (outcome)
            return outcome;
        unrefObject(std::exchange(shared.service, nullptr));
        if (!kept)
            return outcome;
    }
}

/// The object paths of the items with the key, as the service splits them: the unlocked ones
/// and the locked ones, which are never unlocked here (that would need a prompt).
struct Found {
    Paths unlocked;
    Paths locked;
};

/// Nothing when the search failed.
std::optional<Found> search(Operation &operation, SecretService *service, const ItemKey &key)
{
    const Attributes attributes = attributesFor(key);
    const auto searched = operation.run([&](GCancellable *cancellable, GAsyncReadyCallback done, gpointer data) {
        secret().secret_service_search_for_dbus_paths(service, &itemSchema(), attributes.get(), cancellable, done, data);
    });
    if (!searched)
        return std::nullopt;
    gchar **unlocked = nullptr;
    gchar **locked = nullptr;
    if (!secret().secret_service_search_for_dbus_paths_finish(service, searched.get(), &unlocked, &locked, nullptr))
        return std::nullopt;
    return Found{Paths(unlocked), Paths(locked)};
}

bool isEmpty(const Paths &paths)
{
    return !paths || !paths.get()[0];
}

/// A property of the object at `path`, read with one call on the proxy's connection.
Variant readProperty(Operation &operation, SecretService *service, const char *path, const char *interface,
                     const char *name)
{
    auto *proxy = reinterpret_cast<GDBusProxy *>(service);
    GDBusConnection *connection = secret().g_dbus_proxy_get_connection(proxy);
    const auto read = operation.run([&](GCancellable *cancellable, GAsyncReadyCallback done, gpointer data) {
        secret().g_dbus_connection_call(connection, secret().g_dbus_proxy_get_name(proxy), path, "org.freedesktop.DBus.Properties",
                               "Get", g_variant_new("(ss)", interface, name), G_VARIANT_TYPE("(v)"),
                               G_DBUS_CALL_FLAGS_NONE, -1, cancellable, done, data);
    });
    if (!read)
        return {};
    const Variant reply(secret().g_dbus_connection_call_finish(connection, read.get(), nullptr));
    if (!reply)
        return {};
    GVariant *value = nullptr;
    g_variant_get(reply.get(), "(v)", &value);
    return Variant(value);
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

/// What became of a CreateItem call.
enum class Created {
    /// The item is stored, at `path`.
    stored,
    /// It is not stored: there is no default collection, or it is locked (either would need a
    /// prompt to mend).
    refused,
    /// The service answered the call with an error of its own that is not the Secret Service's:
    /// how a service that does not take a flag of the call says so.
    rejected,
};

struct Creation {
    Created outcome;
    Text path;
};

/// Creates the item with the key in the default collection, replacing an item with the same
/// attributes there when `flags` say so. Nothing when the service failed (an error of the
/// Secret Service itself, the deadline, a lost connection).
std::optional<Creation> createItem(Operation &operation, SecretService *service, const Properties &properties,
                                   const Value &value, SecretItemCreateFlags flags)
{
    const auto aliased = operation.run([&](GCancellable *cancellable, GAsyncReadyCallback done, gpointer data) {
        secret().secret_service_read_alias_dbus_path(service, SECRET_COLLECTION_DEFAULT, cancellable, done, data);
    });
    if (!aliased)
        return std::nullopt;
    GError *error = nullptr;
    const Text collection(secret().secret_service_read_alias_dbus_path_finish(service, aliased.get(), &error));
    if (error) {
        g_error_free(error);
        return std::nullopt;
    }
    // Creating a missing default collection or unlocking a locked one would both need a
    // prompt; so would an item created in a locked collection.
    if (!collection)
        return Creation{Created::refused, nullptr};
    const Variant locked =
        readProperty(operation, service, collection.get(), "org.freedesktop.Secret.Collection", "Locked");
    if (!locked || !g_variant_is_of_type(locked.get(), G_VARIANT_TYPE_BOOLEAN))
        return std::nullopt;
    if (g_variant_get_boolean(locked.get()))
        return Creation{Created::refused, nullptr};

    // The Secret Service has no accessibility classes (readable after first unlock, this
    // device only): the item is readable while its collection is unlocked, which the
    // desktop does at login, and it lives in this user's keyring on this machine.
    const auto created = operation.run([&](GCancellable *cancellable, GAsyncReadyCallback done, gpointer userData) {
        secret().secret_service_create_item_dbus_path(service, collection.get(), properties.get(), value.get(), flags,
                                             cancellable, done, userData);
    });
    if (!created)
        return std::nullopt;
    Text item(secret().secret_service_create_item_dbus_path_finish(service, created.get(), &error));
    if (item)
        return Creation{Created::stored, std::move(item)};
    // An error named by the service, but not one of the Secret Service's own (no such session
    // or object, locked): the call as made is not one the service takes.
    const Text name(secret().g_dbus_error_get_remote_error(error));
    g_clear_error(&error);
    if (name && !g_str_has_prefix(name.get(), "org.freedesktop.Secret.Error."))
        return Creation{Created::rejected, nullptr};
    return std::nullopt;
}

/// Deletes the items at `paths` but the one at `kept`. False when the service failed.
bool deleteItems(Operation &operation, SecretService *service, const Paths &paths, const char *kept = nullptr)
{
    for (gchar **path = paths.get(); path && *path; ++path) {
        if (kept && g_str_equal(*path, kept))
            continue;
        const auto deleted = operation.run([&](GCancellable *cancellable, GAsyncReadyCallback done, gpointer data) {
            secret().secret_service_delete_item_dbus_path(service, *path, cancellable, done, data);
        });
        if (!deleted || !secret().secret_service_delete_item_dbus_path_finish(service, deleted.get(), nullptr))
            return false;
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
    // Outer nothing: the service failed; inner nothing: it holds no unlocked item with the key.
    const auto outcome = withService(operation, [&](SecretService *service) -> std::optional<std::optional<QByteArray>> {
        const std::optional<Found> found = search(operation, service, key);
        if (!found)
            return std::nullopt;
        for (gchar **path = found->unlocked.get(); path && *path; ++path) {
            const auto got = operation.run([&](GCancellable *cancellable, GAsyncReadyCallback done, gpointer data) {
                secret().secret_service_get_secret_for_dbus_path(service, *path, cancellable, done, data);
            });
            if (!got)
                return std::nullopt;
            GError *error = nullptr;
            const Value value(secret().secret_service_get_secret_for_dbus_path_finish(service, got.get(), &error));
            if (error) {
                g_error_free(error);
                return std::nullopt;
            }
            // No value: the item was locked after all.
            if (!value)
                continue;
            gsize length = 0;
            const gchar *bytes = secret().secret_value_get(value.get(), &length);
            return QByteArray(bytes, qsizetype(length));
        }
        return std::optional<QByteArray>();
    });
    return outcome.value_or(std::nullopt);
}

bool SecretServiceStore::add(const ItemKey &key, const QString &label, const QByteArray &data)
{
    return write(key, label, data, Write::add);
}

bool SecretServiceStore::replace(const ItemKey &key, const QString &label, const QByteArray &data)
{
    return write(key, label, data, Write::replace);
}

bool SecretServiceStore::write(const ItemKey &key, const QString &label, const QByteArray &data, Write how)
{
    if (!secret().loaded())
        return false;
    Operation operation(*m_channel);
    const Properties properties = itemProperties(key, label);
    const Value value(secret().secret_value_new(data.constData(), gssize(data.size()), "text/plain"));
    // Nothing: the service failed; false: it refused to store the item.
    const auto outcome = withService(operation, [&](SecretService *service) -> std::optional<bool> {
        const std::optional<Found> existing = search(operation, service, key);
        if (!existing)
            return std::nullopt;

        // A locked item of the key can be neither replaced nor deleted unprompted: the add
        // below refuses beside it, as it refuses any duplicate.
        if (how == Write::replace && isEmpty(existing->locked)) {
            const std::optional<Creation> replaced =
                createItem(operation, service, properties, value, SECRET_ITEM_CREATE_REPLACE);
            if (!replaced)
                return std::nullopt;
            if (replaced->outcome == Created::refused)
                return false;
            // The items of the key that the new one did not overwrite: another writer's, with
            // attributes of its own, or the old one where the service added beside it in spite
            // of the flag. They go once the new item is in place, so the key always has one.
            if (replaced->outcome == Created::stored) {
                if (!deleteItems(operation, service, existing->unlocked, replaced->path.get()))
                    return std::nullopt;
                return true;
            }
        }

        // An add, or a replace on a service that does not replace: delete, then add. One item
        // per key: an add beside an item that is still there, locked or not, fails as a
        // duplicate.
        if (how == Write::replace && !deleteItems(operation, service, existing->unlocked))
            return std::nullopt;
        if (!isEmpty(existing->locked) || (how == Write::add && !isEmpty(existing->unlocked)))
            return false;
        const std::optional<Creation> created =
            createItem(operation, service, properties, value, SECRET_ITEM_CREATE_NONE);
        if (!created)
            return std::nullopt;
        return created->outcome == Created::stored;
    });
    return outcome.value_or(false);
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
        // Deletes the unlocked items only; a locked item stays, as it cannot be deleted
        // unprompted, and so the key is not gone.
        if (!deleteItems(operation, service, found->unlocked))
            return std::nullopt;
        return isEmpty(found->locked);
    });
    return outcome.value_or(false);
}
