#pragma once
// Encryption of the token cache for the current user, one implementation per platform:
// Windows data protection (data_protector_win.cpp), and elsewhere AES-256-GCM under a random
// key kept in the user's Secret Service keyring (data_protector_linux.cpp).

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace sortwell::graph {

// Data could not be protected or unprotected (wrong user, no key, damaged data, service error).
class ProtectionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The protection service is there but did not give or keep the key: its keyring is locked and
// was not unlocked, there is none and none was made, or it failed. The data itself may be fine;
// asking again would only put the same question to the user again.
class ProtectionRefused : public ProtectionError {
public:
    using ProtectionError::ProtectionError;
};

class DataProtector {
public:
    virtual ~DataProtector() = default;
    // False when this session has no protection service at all (no Secret Service on a bare
    // Linux session); the cache is then kept as plain text readable only by the user.
    virtual bool available() = 0;
    // Throw ProtectionError. Callers hold the cache file's lock, so a key created here is
    // never created twice by two processes at once. Unlocking or creating a keyring asks the
    // user; one protector asks at most once and afterwards throws ProtectionRefused.
    virtual std::string protect(std::string_view data) = 0;
    virtual std::string unprotect(std::string_view data) = 0;
};

// The protector of this platform for the token cache kept in `data_dir` (two data directories
// use different keys).
std::unique_ptr<DataProtector> make_data_protector(const std::filesystem::path& data_dir);
// The platform's own protector, whatever factory is installed.
std::unique_ptr<DataProtector> make_platform_data_protector(const std::filesystem::path& data_dir);

// Replaces the platform protector (tests); an empty function restores it. The protected cache
// makes a file's protector once per run, when it first uses the file.
using DataProtectorFactory = std::function<std::unique_ptr<DataProtector>(const std::filesystem::path&)>;
void set_data_protector_factory(DataProtectorFactory factory);

class ScopedDataProtectorFactory {
public:
    explicit ScopedDataProtectorFactory(DataProtectorFactory factory) { set_data_protector_factory(std::move(factory)); }
    ~ScopedDataProtectorFactory() { set_data_protector_factory({}); }
    ScopedDataProtectorFactory(const ScopedDataProtectorFactory&) = delete;
    ScopedDataProtectorFactory& operator=(const ScopedDataProtectorFactory&) = delete;
};

}  // namespace sortwell::graph
