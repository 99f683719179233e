// SPDX-License-Identifier: MIT
#include "KeychainStore.h"

// Placeholder until the secret service layer lands: nothing is stored.
namespace KeychainStore {
std::optional<AuthSession> load()
{
    return std::nullopt;
}
void save(const AuthSession &)
{
}
void clear()
{
}
} // namespace KeychainStore
