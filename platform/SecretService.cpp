// SPDX-License-Identifier: MIT
// GLib and libsecret first: their headers use names that Qt's keyword macros would replace.
#include <libsecret/secret.h>

#include "SecretService.h"

#include <algorithm>
#include <memory>

// Only libsecret's Secret Service proxies are used here (secret_service_*, secret_collection_*,
// secret_item_*), never the secret_password_* calls: those go through libsecret's backend
// switch, which can pick a local file (SECRET_BACKEND=file, or inside a Flatpak sandbox).
// The session bus is the only way in or out, so nothing is ever written to a file.

namespace SecretServiceItems {
namespace {

template <auto release>
struct Release {
    template <typename T>
    void operator()(T *pointer) const { release(pointer); }
};
template <typename T>
using Owned = std::unique_ptr<T, Release<g_object_unref>>;
using Attributes = std::unique_ptr<GHashTable, Release<g_hash_table_unref>>;
using Value = std::unique_ptr<SecretValue, Release<secret_value_unref>>;

void freeItems(GList *items)
{
    g_list_free_full(items, g_object_unref);
}
using ItemList = std::unique_ptr<GList, Release<freeItems>>;

/// After the deadline the pending call is cancelled and given this long to wind down.
constexpr std::chrono::milliseconds cancelGrace{250};

/// The two attributes of every item. The schema name is not matched: an item with the same
/// service and account counts as the same item whoever wrote it (secret-tool store, say).
const SecretSchema &itemSchema()
{
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "com.tarvoid.demo.Session";
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return schema;
}

Attributes attributesFor(const ItemKey &key)
{
    Attributes attributes(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    g_hash_table_insert(attributes.get(), g_strdup("service"), g_strdup(key.service.toUtf8().constData()));
    g_hash_table_insert(attributes.get(), g_strdup("account"), g_strdup(key.account.toUtf8().constData()));
    return attributes;
}

/// libsecret reports through GError, which is handled here; it also has a few warnings of its
/// own. They are kept off stderr: the app writes no log lines but its own two.
void silenceLibsecret()
{
    static const bool silenced = [] {
        g_log_set_handler("libsecret", GLogLevelFlags(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                          [](const gchar *, GLogLevelFlags, const gchar *, gpointer) {}, nullptr);
        return true;
    }();
    (void)silenced;
}

/// One store operation with its deadline. Its libsecret calls run on a private main context,
/// made the thread's default while the operation lives, so their completions are dispatched
/// there. The caller's thread iterates that context alone until each call completes or the
/// deadline passes; Qt's event loop does not run meanwhile.
class Operation
{
public:
    explicit Operation(Clock::time_point deadline)
        : m_deadline(deadline), m_context(g_main_context_new()), m_cancellable(g_cancellable_new())
    {
        silenceLibsecret();
        g_main_context_push_thread_default(m_context);
    }
    ~Operation()
    {
        // What the finished calls left to do here (GDBus runs the clean-up of a dropped signal
        // subscription on its context), so that it is not left undone in a context nobody runs.
        while (g_main_context_iteration(m_context, FALSE)) {
        }
        g_main_context_pop_thread_default(m_context);
        g_main_context_unref(m_context);
    }
    Operation(const Operation &) = delete;
    Operation &operator=(const Operation &) = delete;

    /// Starts one asynchronous libsecret call, `start(cancellable, callback, userData)`, and
    /// waits for it. Null when the deadline passed first.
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
            g_cancellable_cancel(m_cancellable.get());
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
        (*pending)->result.reset(G_ASYNC_RESULT(g_object_ref(result)));
    }

    /// Iterates the private context until the call has completed or `timeout` has passed.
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
        g_source_attach(timer, m_context);
        while (!pending.result && !expired)
            g_main_context_iteration(m_context, TRUE);
        g_source_destroy(timer);
        g_source_unref(timer);
    }

    Clock::time_point m_deadline;
    GMainContext *m_context;
    Owned<GCancellable> m_cancellable;
};

/// A proxy of the service on the session bus; with `OPEN_SESSION` it can move secrets.
Owned<SecretService> openService(Operation &operation, SecretServiceFlags flags)
{
    const auto opened = operation.run([&](GCancellable *cancellable, GAsyncReadyCallback done, gpointer data) {
        secret_service_open(SECRET_TYPE_SERVICE, nullptr, flags, cancellable, done, data);
    });
    if (!opened)
        return {};
    Owned<SecretService> service(secret_service_open_finish(opened.get(), nullptr));
    if (service) {
        // GIO's shared session-bus connection ends the process when the bus goes away; a
        // vanished keyring is a failed call here, not a reason to quit.
        g_dbus_connection_set_exit_on_close(g_dbus_proxy_get_connection(G_DBUS_PROXY(service.get())), FALSE);
    }
    return service;
}

/// Every item with the key, unlocked and locked alike; with `loadSecrets` the unlocked ones
/// come with their secret. Locked items are never unlocked: that would need a prompt.
/// Nothing when the search failed.
std::optional<ItemList> search(Operation &operation, SecretService *service, const ItemKey &key, bool loadSecrets)
{
    const Attributes attributes = attributesFor(key);
    const auto flags = SecretSearchFlags(SECRET_SEARCH_ALL | (loadSecrets ? SECRET_SEARCH_LOAD_SECRETS : 0));
    const auto searched = operation.run([&](GCancellable *cancellable, GAsyncReadyCallback done, gpointer data) {
        secret_service_search(service, &itemSchema(), attributes.get(), flags, cancellable, done, data);
    });
    if (!searched)
        return std::nullopt;
    GError *error = nullptr;
    ItemList items(secret_service_search_finish(service, searched.get(), &error));
    if (error) {
        g_error_free(error);
        return std::nullopt;
    }
    return items;
}

} // namespace

std::optional<QByteArray> copyMatching(const ItemKey &key, Clock::time_point deadline)
{
    Operation operation(deadline);
    const Owned<SecretService> service = openService(operation, SECRET_SERVICE_OPEN_SESSION);
    if (!service)
        return std::nullopt;
    const std::optional<ItemList> items = search(operation, service.get(), key, true);
    if (!items)
        return std::nullopt;
    for (GList *link = items->get(); link; link = link->next) {
        SecretItem *item = SECRET_ITEM(link->data);
        if (secret_item_get_locked(item))
            continue;
        const Value value(secret_item_get_secret(item));
        if (!value)
            continue;
        gsize length = 0;
        const gchar *bytes = secret_value_get(value.get(), &length);
        return QByteArray(bytes, qsizetype(length));
    }
    return std::nullopt;
}

bool add(const ItemKey &key, const QString &label, const QByteArray &data, Clock::time_point deadline)
{
    Operation operation(deadline);
    const Owned<SecretService> service = openService(operation, SECRET_SERVICE_OPEN_SESSION);
    if (!service)
        return false;

    // One item per key: an add beside an item that is still there fails, as a duplicate.
    const std::optional<ItemList> existing = search(operation, service.get(), key, false);
    if (!existing || existing->get())
        return false;

    const auto aliased = operation.run([&](GCancellable *cancellable, GAsyncReadyCallback done, gpointer data) {
        secret_collection_for_alias(service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable,
                                    done, data);
    });
    if (!aliased)
        return false;
    const Owned<SecretCollection> collection(secret_collection_for_alias_finish(aliased.get(), nullptr));
    // Creating a missing default collection or unlocking a locked one would both need a prompt.
    if (!collection || secret_collection_get_locked(collection.get()))
        return false;

    // The Secret Service has no accessibility classes (readable after first unlock, this device
    // only): the item is readable while its collection is unlocked, which the desktop does at
    // login, and it lives in this user's keyring on this machine.
    const Attributes attributes = attributesFor(key);
    const QByteArray labelText = label.toUtf8();
    const Value value(secret_value_new(data.constData(), gssize(data.size()), "text/plain"));
    const auto created = operation.run([&](GCancellable *cancellable, GAsyncReadyCallback done, gpointer userData) {
        secret_item_create(collection.get(), &itemSchema(), attributes.get(), labelText.constData(), value.get(),
                           SECRET_ITEM_CREATE_NONE, cancellable, done, userData);
    });
    if (!created)
        return false;
    const Owned<SecretItem> item(secret_item_create_finish(created.get(), nullptr));
    return item != nullptr;
}

bool deleteMatching(const ItemKey &key, Clock::time_point deadline)
{
    Operation operation(deadline);
    const Owned<SecretService> service = openService(operation, SECRET_SERVICE_NONE);
    if (!service)
        return false;
    // Deletes the unlocked items only; a locked item stays, as it cannot be deleted unprompted.
    const Attributes attributes = attributesFor(key);
    const auto cleared = operation.run([&](GCancellable *cancellable, GAsyncReadyCallback done, gpointer data) {
        secret_service_clear(service.get(), &itemSchema(), attributes.get(), cancellable, done, data);
    });
    if (!cleared)
        return false;
    GError *error = nullptr;
    secret_service_clear_finish(service.get(), cleared.get(), &error);
    if (error) {
        g_error_free(error);
        return false;
    }
    return true;
}

} // namespace SecretServiceItems
