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
/// the Qt event loop meanwhile. A service that is missing, failing or silent makes the call
/// fail; nothing ever falls back to a file. A locked collection or item is unlocked: where the
/// service does that without a dialog (KWallet once its wallet is open) the call goes on at
/// once; where it answers with a prompt, the prompt is run, so that the person sees the
/// service's own dialog, and the call waits for it up to promptTimeout more. A dismissed
/// dialog fails the call. So a call may block for a minute: call it off the main thread.
///
/// libsecret is loaded by the first call of the process, on the calling thread, not linked:
/// where it cannot be loaded every call fails, as without a service, and stderr says why once.
///
/// The calls of one store share one proxy of the service and its encrypted session, for the
/// store's life, so that a call costs its own requests only. A call that fails on that proxy
/// drops it and, within the same deadline, is tried once more on a new one: a keyring daemon
/// that was restarted knows nothing of the old session. A call whose encrypted session failed
/// on a new proxy (the service refused the key exchange, or a secret in it did not decode) is
/// tried once more on another new one. One thread at a time may use a store.
class SecretServiceStore : public SecretItemStore
{
public:
    /// How long one call waits for the service at most (plus a moment to cancel). An answer
    /// normally comes within tens of milliseconds; a keyring that waits for an unlock dialog,
    /// or a hung daemon, never answers.
    static constexpr std::chrono::milliseconds callTimeout{5000};
    /// How long a call waits, on top, for the person to answer the service's unlock dialog.
    static constexpr std::chrono::milliseconds promptTimeout{60000};

    SecretServiceStore();
    ~SecretServiceStore() override;
    SecretServiceStore(const SecretServiceStore &) = delete;
    SecretServiceStore &operator=(const SecretServiceStore &) = delete;

    /// The data of the item with this key (unlocked first where it is locked). Nothing when
    /// there is none, when the service cannot be reached, or keeps it locked, or when it does
    /// not answer in time.
    std::optional<QByteArray> copyMatching(const ItemKey &key) override;

    /// Adds one item with this key, label and data to the default collection. Fails, like an
    /// add of a duplicate key, when an item with the key exists already; fails too when there
    /// is no default collection or it stays locked, or when the service does not answer in time.
    WriteOutcome add(const ItemKey &key, const QString &label, const QByteArray &data);

    /// Makes `data` the secret of the one item with this key. An item that is there gets it
    /// in place (the item's SetSecret), keeping its object path, label and attributes, and
    /// any further items of the key (another writer's) are deleted after; where there is none,
    /// one is created in the default collection with this label. Fails, with the service's
    /// reason, when there is no default collection, when the collection or item stays locked,
    /// or when the service fails or does not answer in time.
    WriteOutcome replace(const ItemKey &key, const QString &label, const QByteArray &data) override;

    /// Deletes every item with this key, unlocking them first where they are locked. True
    /// when no item with the key is left: the service carried out the request (whether or not
    /// there was an item to delete).
    bool deleteMatching(const ItemKey &key) override;

    /// The way to the service: a private main context and the kept proxy (SecretService.cpp).
    struct Channel;

private:
    enum class Write { add, replace };
    WriteOutcome write(const ItemKey &key, const QString &label, const QByteArray &data, Write how);

    std::unique_ptr<Channel> m_channel;
};
