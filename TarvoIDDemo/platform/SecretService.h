// SPDX-License-Identifier: MIT
#pragma once

#include "KeychainStore.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

/// Generic-password items in the desktop's Secret Service (GNOME Keyring, KWallet, KeePassXC),
/// reached over the session bus through libsecret: the store a KeychainStore keeps its record
/// in. Each item is identified by two string attributes, `service` and `account`, so that
///     secret-tool lookup service <service> account <account>
/// finds it.
///
/// Every call blocks its caller until the service answers or callTimeout passes; it never runs
/// the Qt event loop meanwhile. A service that is missing, locked, failing or silent makes the
/// call fail; nothing ever falls back to a file. No call prompts the user: a locked collection
/// is treated as unavailable, since a prompt could not be answered while the caller is blocked.
///
/// libsecret is loaded by the first call of the process, on the calling thread, not linked:
/// where it cannot be loaded every call fails, as without a service, and stderr says why once.
///
/// The calls of one store share one proxy of the service and its encrypted session, for the
/// store's life, so that a call costs its own requests only. A call that fails on that proxy
/// drops it and, within the same deadline, is tried once more on a new one: a keyring daemon
/// that was restarted knows nothing of the old session. One thread at a time may use a store.
class SecretServiceStore : public SecretItemStore
{
public:
    /// How long one call waits for the service at most (plus a moment to cancel). An answer
    /// normally comes within tens of milliseconds; a keyring that waits for an unlock dialog,
    /// or a hung daemon, never answers.
    static constexpr std::chrono::milliseconds callTimeout{5000};

    SecretServiceStore();
    ~SecretServiceStore() override;
    SecretServiceStore(const SecretServiceStore &) = delete;
    SecretServiceStore &operator=(const SecretServiceStore &) = delete;

    /// The data of the first unlocked item with this key. Nothing when there is none, when the
    /// service cannot be reached or is locked, or when it does not answer in time.
    std::optional<QByteArray> copyMatching(const ItemKey &key) override;

    /// Adds one item with this key, label and data to the default collection. Fails, like an
    /// add of a duplicate key, when an item with the key exists already; fails too when there
    /// is no default collection or it is locked, or when the service does not answer in time.
    bool add(const ItemKey &key, const QString &label, const QByteArray &data);

    /// Makes one item with this key, label and data the only unlocked item with the key, with
    /// no moment in between in which the key has none: the service's CreateItem with its
    /// "replace" flag, which overwrites an item with the same attributes in the default
    /// collection in place; items of the key that it did not overwrite (another writer's, with
    /// attributes of its own) are deleted after it. A service that rejects the flag gets the
    /// two calls instead: delete, then add. Fails when there is no default collection or it is
    /// locked, when an item with the key is locked (as an add beside it does), or when the
    /// service does not answer in time.
    bool replace(const ItemKey &key, const QString &label, const QByteArray &data) override;

    /// Deletes every unlocked item with this key. True when no item with the key is left: the
    /// service carried out the request (whether or not there was an item to delete) and holds
    /// no locked item with the key, which it cannot delete without a prompt.
    bool deleteMatching(const ItemKey &key) override;

    /// The way to the service: a private main context and the kept proxy (SecretService.cpp).
    struct Channel;

private:
    enum class Write { add, replace };
    bool write(const ItemKey &key, const QString &label, const QByteArray &data, Write how);

    std::unique_ptr<Channel> m_channel;
};
